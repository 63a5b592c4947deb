#include "recording/events.h"

namespace kestrova::recording {

Event event_from_row(const SessionRow& row) {
    auto text_of = [&](const char* col) {
        auto t = row.text(col);
        if (!t) throw std::invalid_argument(std::string("raw event without ") + col);
        return *t;
    };
    util::Json metadata = util::Json::object();
    if (row.has("metadata_json")) {
        if (auto mj = row.text("metadata_json"); mj && !mj->empty()) {
            auto parsed = util::parse_json(*mj);
            if (!parsed) throw std::runtime_error("unreadable metadata_json");
            metadata = std::move(*parsed);
        }
    }
    std::optional<int> version;
    if (row.has("schema_version")) {
        if (auto v = row.integer("schema_version")) version = static_cast<int>(*v);
    }
    return Event(text_of("tool"), EventType::from_text(text_of("event")), text_of("source"),
                 std::move(metadata), text_of("timestamp"), version);
}

}  // namespace kestrova::recording
