#include "recording/events.h"

#include "config/settings.h"
#include "util/time.h"

namespace kestrova::recording {

EventType EventType::from_text(std::string_view text) {
    if (text == "session_started") return SESSION_STARTED;
    if (text == "session_ended") return SESSION_ENDED;
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid EventType");
}

int event_schema_version() {
    try {
        return config::settings().EVENT_SCHEMA_VERSION;
    } catch (const config::SettingsError&) {
        return 1;
    }
}

Event::Event(std::string tool_, EventType event_, std::string source_, util::Json metadata_,
             std::string timestamp_, std::optional<int> schema_version_)
    : tool(std::move(tool_)),
      event(event_),
      source(std::move(source_)),
      metadata(metadata_.is_null() ? util::Json::object() : std::move(metadata_)),
      timestamp(timestamp_.empty() ? util::utcnow_iso() : std::move(timestamp_)),
      schema_version(schema_version_ ? *schema_version_ : event_schema_version()) {}

util::Json Event::to_dict() const {
    util::Json d = util::Json::object();
    d["timestamp"] = timestamp;
    d["source"] = source;
    d["tool"] = tool;
    d["event"] = std::string(event.text());
    d["metadata"] = metadata;
    d["schema_version"] = schema_version;
    return d;
}

std::string Event::to_json() const { return util::json_text(to_dict(), util::KeyOrder::Sorted); }

std::string Event::metadata_json() const { return util::json_text(metadata, util::KeyOrder::Sorted); }

Event Event::from_row(const SessionRow& row) {
    auto text_of = [&](const char* col) {
        auto t = row.text(col);
        if (!t) throw std::invalid_argument(std::string("raw event without ") + col);
        return *t;
    };
    util::Json metadata = util::Json::object();
    if (row.has("metadata_json")) {
        if (auto mj = row.text("metadata_json"); mj && !mj->empty()) metadata = util::Json::parse(*mj);
    }
    std::optional<int> version;
    if (row.has("schema_version")) {
        if (auto v = row.integer("schema_version")) version = static_cast<int>(*v);
    }
    return Event(text_of("tool"), EventType::from_text(text_of("event")), text_of("source"),
                 std::move(metadata), text_of("timestamp"), version);
}

}  // namespace kestrova::recording
