/*
 * Feeds start and end events to a SessionAggregator and checks the session rows it leaves in a
 * Store. A start opens a row; an end closes one that matches by tool and pid, and only then does
 * handle return an id.
 */
#include "recording/session_aggregator.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace kestrova::recording;
using kestrova::util::Json;

namespace {

Event start(const std::string& tool, std::int64_t pid, const std::string& ts) {
    return Event(tool, EventType::SESSION_STARTED, "cli", Json{{"pid", pid}, {"repo", "/r"}}, ts);
}
// Takes the whole metadata, so that a test can leave the pid out or make it null.
Event end(const std::string& tool, Json meta, const std::string& ts) {
    return Event(tool, EventType::SESSION_ENDED, "cli", std::move(meta), ts);
}

TEST(SessionAggregator, Pairing) {
    kestrova::testing::TempDir dir;
    Store store(dir.str("k.db"));
    SessionAggregator agg(store);

    EXPECT_EQ(agg.handle(start("Claude Code", 100, "2026-07-15T10:00:00+00:00")), std::nullopt);
    // A second start with the same tool and pid opens another row and leaves the first one open.
    EXPECT_EQ(agg.handle(start("Claude Code", 100, "2026-07-15T10:05:00+00:00")), std::nullopt);
    EXPECT_EQ(agg.handle(start("Codex", 100, "2026-07-15T10:01:00+00:00")), std::nullopt);
    ASSERT_EQ(store.get_open_sessions().size(), 3u);

    // Nothing to pair: no change.
    EXPECT_EQ(agg.handle(end("Claude Code", Json{{"pid", 999}}, "2026-07-15T11:00:00+00:00")), std::nullopt);
    EXPECT_EQ(agg.handle(end("Claude Code", Json::object(), "2026-07-15T11:00:00+00:00")), std::nullopt);
    EXPECT_EQ(agg.handle(end("Claude Code", Json{{"pid", nullptr}}, "2026-07-15T11:00:00+00:00")), std::nullopt);
    EXPECT_EQ(store.get_open_sessions().size(), 3u);

    // Two open rows of one pair: only the later one closes.
    auto closed = agg.handle(end("Claude Code", Json{{"pid", 100}}, "2026-07-15T10:06:30.5+00:00"));
    ASSERT_TRUE(closed.has_value());
    auto row = store.get_session(*closed);
    EXPECT_EQ(row->text("started_at"), "2026-07-15T10:05:00+00:00");
    EXPECT_EQ(row->text("ended_at"), "2026-07-15T10:06:30.5+00:00");
    // From 10:05:00 to 10:06:30.5 is 90.5 seconds, so the fraction is kept.
    EXPECT_DOUBLE_EQ(*row->real("duration_seconds"), 90.5);

    auto open = store.get_open_sessions();
    ASSERT_EQ(open.size(), 2u);
    // The Codex row with the same pid was not touched.
    for (const auto& r : open) EXPECT_NE(r.integer("id"), closed);
    // A match on the pid alone could have closed this row.
    EXPECT_EQ(store.find_open_session("Codex", 100)->text("started_at"), "2026-07-15T10:01:00+00:00");
}

}  // namespace
