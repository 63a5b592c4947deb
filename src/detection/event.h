// The one record every detector emits: a session of a tool started or ended.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/json_text.h"

namespace kestrova::detection {

// The layout version written with every event.
inline constexpr int EVENT_SCHEMA_VERSION = 1;

class EventType {
public:
    enum Value { SESSION_STARTED, SESSION_ENDED };
    constexpr EventType(Value v) : v_(v) {}  // NOLINT: used like the enum it wraps
    constexpr Value value() const { return v_; }
    constexpr std::string_view text() const {
        return v_ == SESSION_STARTED ? "session_started" : "session_ended";
    }
    // Throws std::invalid_argument for any other text.
    static EventType from_text(std::string_view text);

    friend constexpr bool operator==(EventType a, EventType b) { return a.v_ == b.v_; }
    friend constexpr bool operator==(EventType a, std::string_view text) { return a.text() == text; }

private:
    Value v_;
};

struct Event {
    std::string tool;
    EventType event;
    std::string source = "cli";
    util::Json metadata = util::Json::object();
    std::string timestamp;  // empty means "now", filled by the constructor
    int schema_version;

    Event(std::string tool, EventType event, std::string source = "cli",
          util::Json metadata = util::Json::object(), std::string timestamp = {},
          std::optional<int> schema_version = std::nullopt);

    // Keys "timestamp", "source", "tool", "event", "metadata", "schema_version", in that order.
    util::Json to_dict() const;
    // to_dict as JSON text with the keys of every object sorted.
    std::string to_json() const;
    // The metadata as stored in raw_events.metadata_json.
    std::string metadata_json() const;
};

}  // namespace kestrova::detection
