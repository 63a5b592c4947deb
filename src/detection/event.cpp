#include "detection/event.h"

#include "util/time.h"

namespace kestrova::detection {

EventType EventType::from_text(std::string_view text) {
    if (text == "session_started") return SESSION_STARTED;
    if (text == "session_ended") return SESSION_ENDED;
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid EventType");
}

Event::Event(std::string tool_, EventType event_, std::string source_, util::Json metadata_,
             std::string timestamp_, std::optional<int> schema_version_)
    : tool(std::move(tool_)),
      event(event_),
      source(std::move(source_)),
      metadata(metadata_.is_null() ? util::Json::object() : std::move(metadata_)),
      timestamp(timestamp_.empty() ? util::utcnow_iso() : std::move(timestamp_)),
      schema_version(schema_version_.value_or(EVENT_SCHEMA_VERSION)) {}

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

}  // namespace kestrova::detection
