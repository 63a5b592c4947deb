/*
 * Checks how an Event is filled with defaults, written out and rebuilt from a database row. Two
 * output forms differ in key order: to_dict keeps a fixed field order, while to_json sorts the
 * keys at every level. event_from_row goes the other way, from the columns of a SessionRow back to
 * an Event.
 */
#include "recording/events.h"

#include <gtest/gtest.h>

#include "util/time.h"

using namespace kestrova::recording;
using kestrova::util::Json;

namespace {

TEST(Event, DefaultsAndDictOrder) {
    Event e("Claude Code", EventType::SESSION_STARTED);
    EXPECT_EQ(e.source, "cli");
    EXPECT_TRUE(e.metadata.is_object() && e.metadata.empty());
    EXPECT_EQ(e.schema_version, 1);
    // No timestamp was given, so the constructor must have supplied one that parses.
    EXPECT_TRUE(kestrova::util::parse_iso(e.timestamp).has_value()) << e.timestamp;

    auto d = e.to_dict();
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    // The keys are compared in iteration order, so Json has to keep the order in which to_dict
    // inserts them.
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "source", "tool", "event", "metadata", "schema_version"}));
    EXPECT_EQ(d["event"], "session_started");
}

TEST(Event, JsonSortsEveryLevelAndEscapes) {
    Json meta = Json::object();
    meta["repo"] = "/home/ada/caf\xc3\xa9";
    meta["pid"] = 4242;
    meta["nested"] = Json::object({{"z", 1}, {"a", "\xf0\x9f\x98\x80"}});
    Event e("Codex", EventType::SESSION_ENDED, "cli", meta, "2026-07-15T10:02:31.500000+00:00");
    EXPECT_EQ(e.to_json(),
              R"({"event": "session_ended", "metadata": {"nested": {"a": "\ud83d\ude00", "z": 1}, "pid": 4242, )"
              R"("repo": "/home/ada/caf\u00e9"}, "schema_version": 1, "source": "cli", )"
              R"("timestamp": "2026-07-15T10:02:31.500000+00:00", "tool": "Codex"})");
}

TEST(Event, FromRow) {
    auto row = SessionRow::from_pairs({{"id", std::int64_t{3}},
                                       {"timestamp", std::string("2026-07-15T10:00:00+00:00")},
                                       {"source", std::string("desktop")},
                                       {"tool", std::string("Codex")},
                                       {"event", std::string("session_ended")},
                                       {"metadata_json", std::string(R"({"pid": 9, "repo": null})")},
                                       {"schema_version", std::int64_t{7}}});
    auto e = event_from_row(row);
    EXPECT_EQ(e.tool, "Codex");
    EXPECT_EQ(e.source, "desktop");
    EXPECT_EQ(e.event, EventType::SESSION_ENDED);
    // The event compares equal to its stored name as well as to the constant.
    EXPECT_EQ(e.event, std::string_view("session_ended"));
    EXPECT_EQ(e.metadata["pid"], 9);
    EXPECT_EQ(e.schema_version, 7);
    EXPECT_EQ(e.timestamp, "2026-07-15T10:00:00+00:00");

    // No metadata column and no version: an empty map and the current version.
    auto bare = event_from_row(SessionRow::from_pairs({{"timestamp", std::string("2026-07-15T10:00:00+00:00")},
                                                        {"source", std::string("cli")},
                                                        {"tool", std::string("Aider")},
                                                        {"event", std::string("session_started")}}));
    EXPECT_TRUE(bare.metadata.empty());
    EXPECT_EQ(bare.schema_version, 1);

    // The four columns that sufficed for the bare row are present, but session_paused is not a
    // known event name.
    auto bad = SessionRow::from_pairs({{"timestamp", std::string("t")},
                                       {"source", std::string("cli")},
                                       {"tool", std::string("Aider")},
                                       {"event", std::string("session_paused")}});
    EXPECT_THROW(event_from_row(bad), std::invalid_argument);
}

}  // namespace
