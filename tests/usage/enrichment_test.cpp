#include "usage/enrichment.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/claude_log.h"
#include "support/test_support.h"

#include <chrono>
#include <fstream>
#include "support/temp_home_settings.h"

using namespace kestrova;
using namespace kestrova::usage;
using recording::SessionRow;
using util::Json;

namespace {

config::Settings test_settings() {
    return config::load_settings({{"HOME", "/nonexistent-home"}, {"KESTROVA_VENDOR_DIR", ""}});
}

Json entry(const char* id, std::optional<const char*> first, std::optional<const char*> last,
           const char* project = nullptr) {
    Json e = {{"sessionId", id}, {"inputTokens", 10}, {"outputTokens", 20}, {"cacheReadTokens", 0},
              {"cacheCreationTokens", 0}, {"totalTokens", 30}, {"totalCost", 0.5}, {"modelsUsed", {"m1"}}};
    if (first) e["firstActivity"] = *first;
    if (last) e["lastActivity"] = *last;
    if (project) e["projectPath"] = project;
    return e;
}

SessionRow session(const char* start, const char* end, const char* repo = nullptr, const char* command = nullptr) {
    return SessionRow::from_pairs({{"id", std::int64_t{1}},
                                   {"tool", std::string("Claude Code")},
                                   {"started_at", std::string(start)},
                                   {"ended_at", std::string(end)},
                                   {"repo", repo ? recording::Value{std::string(repo)} : recording::Value{}},
                                   {"command", command ? recording::Value{std::string(command)} : recording::Value{}}});
}

TEST(Enrichment, ContainmentBeatsNearestEnd) {
    // A long conversation ending later than a short one the process really ran.
    const std::vector<Json> long_and_short = {
        entry("long", "2026-07-15T09:00:00Z", "2026-07-15T10:01:00Z"),
        entry("short", "2026-07-15T10:00:30Z", "2026-07-15T10:01:30Z"),
    };
    const std::string start = "2026-07-15T10:00:00+00:00", end = "2026-07-15T10:02:00+00:00";
    struct Case {
        const char* label;
        std::vector<Json> entries;
        std::string started;
        std::optional<std::string> ended;
        double grace;
        std::optional<size_t> pick;
    } cases[] = {
        {"the contained conversation wins", long_and_short, start, end, 120, 1u},
        {"ties keep the earlier entry; a point 90 s after the end overlaps through the grace",
         {entry("a", std::nullopt, "2026-07-15T10:03:30Z"), entry("b", std::nullopt, "2026-07-15T10:03:30Z")}, start, end, 120,
         0u},
        {"three hours away: nothing", {entry("far", "2026-07-15T13:00:00Z", "2026-07-15T13:30:00Z")}, start, end, 120,
         std::nullopt},
        {"without an end the session is a point at its start", long_and_short, "2026-07-15T10:01:00+00:00", std::nullopt, 0, 0u},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_by_containment(c.entries, c.started, c.ended, c.grace), c.pick) << c.label;
}

TEST(Enrichment, NamedConversation) {
    std::vector<Json> c = {entry("abc", std::nullopt, std::nullopt), entry("def", std::nullopt, std::nullopt)};
    struct Case {
        std::optional<std::string> command;
        std::optional<size_t> pick;
    };
    const Case cases[] = {
        {"claude --resume def", 1u},
        {"claude --resume=abc --model opus", 0u},
        {"claude --resume= --resume def", 1u},
        {"claude --resume <redacted>", std::nullopt},
        {"claude --resume", std::nullopt},
        {"claude --resume zzz", std::nullopt},
        {"claude def", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& k : cases) EXPECT_EQ(named_conversation(k.command, c), k.pick) << k.command.value_or("null");
}

TEST(Enrichment, DateRangeIsOfLocalDates) {
    struct Case {
        const char* zone;
        const char* started;
        std::optional<std::string> ended;
        std::pair<std::string, std::string> range;
    } cases[] = {
        {"UTC", "2026-07-15T23:50:00+00:00", "2026-07-16T00:20:00+00:00", {"2026-07-15", "2026-07-17"}},
        {"UTC", "2026-12-31T10:00:00Z", std::nullopt, {"2026-12-31", "2027-01-01"}},
        // An empty end is no end.
        {"UTC", "2026-07-15T23:50:00-05:00", std::string(), {"2026-07-16", "2026-07-17"}},
        // An evening west of UTC: the UTC date is already tomorrow.
        {"America/Los_Angeles", "2027-01-02T04:00:00+00:00", "2027-01-02T04:01:16+00:00", {"2027-01-01", "2027-01-02"}},
        // Early morning east of UTC: the UTC date is still yesterday.
        {"Asia/Kolkata", "2026-12-31T20:00:00+00:00", "2026-12-31T20:30:00+00:00", {"2027-01-01", "2027-01-02"}},
        {"Pacific/Chatham", "2026-12-31T10:00:00+00:00", "2026-12-31T11:30:00+00:00", {"2026-12-31", "2027-01-02"}},
    };
    for (const auto& c : cases) {
        kestrova::testing::ScopedTz tz(c.zone);
        EXPECT_EQ(date_range(c.started, c.ended), c.range) << c.zone << " " << c.started;
    }
    EXPECT_THROW(date_range("garbage", std::nullopt), std::invalid_argument);
}

TEST(Enrichment, ResolveFiltersThenPicks) {
    auto s = test_settings();
    const char* key = "-home-ada-app";
    const Json claimed_entry = entry("claimed", "2026-07-15T10:00:10Z", "2026-07-15T10:01:00Z", key);
    const std::set<std::string> claimed = {"claimed"};
    const auto row = session("2026-07-15T10:00:00+00:00", "2026-07-15T10:02:00+00:00", "/home/ada/app");
    const auto resumed = session("2026-07-15T10:00:00+00:00", "2026-07-15T10:02:00+00:00", nullptr, "claude --resume named");
    struct Case {
        const char* label;
        std::vector<Json> entries;
        SessionRow session;
        const std::set<std::string>* claimed;
        bool found;
        std::optional<std::string> status;
        std::optional<std::string> id;
        std::optional<long long> tokens_total;
    } cases[] = {
        {"another folder and a claimed conversation are left out",
         {entry("other-folder", "2026-07-15T10:00:10Z", "2026-07-15T10:01:00Z", "-home-ada-elsewhere"), claimed_entry,
          entry("mine", "2026-07-15T10:00:20Z", "2026-07-15T10:00:50Z", key)},
         row, &claimed, true, "matched", "mine", 30},
        {"an absolute folder (Copilot's reader) is compared with the stored folder itself",
         {entry("elsewhere", "2026-07-15T10:00:10Z", "2026-07-15T10:01:00Z", "/home/ada/other"),
          entry("here", "2026-07-15T10:00:20Z", "2026-07-15T10:00:50Z", "/home/ada/app/")},
         row, nullptr, true, std::nullopt, "here", std::nullopt},
        {"the claimed conversation is never chosen, even alone", {claimed_entry}, row, &claimed, false, std::nullopt, std::nullopt, std::nullopt},
        {"a lone entry without activity times is approximate", {entry("g1", std::nullopt, std::nullopt)}, row, nullptr, true,
         "approximate_daily", std::nullopt, std::nullopt},
        {"two entries without activity times are not",
         {entry("g1", std::nullopt, std::nullopt), entry("g2", std::nullopt, std::nullopt)}, row, nullptr, false, std::nullopt, std::nullopt, std::nullopt},
        {"--resume names a conversation with lower containment",
         {entry("contained", "2026-07-15T10:00:20Z", "2026-07-15T10:00:50Z"),
          entry("named", "2026-07-15T08:00:00Z", "2026-07-15T10:01:00Z")},
         resumed, nullptr, true, std::nullopt, "named", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = resolve(s, c.entries, c.session, c.claimed, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(r.has_value(), c.found);
        if (!r || !c.found) continue;
        if (c.status) {
            EXPECT_EQ(r->status, *c.status);
        }
        if (c.id) {
            EXPECT_EQ(r->usage["enrichment_external_id"], *c.id);
        }
        if (c.tokens_total) {
            EXPECT_EQ(r->usage["tokens_total"], *c.tokens_total);
        }
    }
}

// enrich_session on a real store and real files.
struct EnrichOnStore : ::testing::Test {
    kestrova::testing::TempDir home;
    recording::Store store{home.str("k.db")};
    const detection::DetectorMap by_tool = detection::detectors_by_tool(
        detection::make_catalogue(config::load_settings({{"HOME", home.str()}, {"KESTROVA_VENDOR_DIR", ""}})));

    std::int64_t closed_row(const std::string& tool, const std::string& start, const std::string& end) {
        auto id = store.open_session(recording::Event(tool, recording::EventType::SESSION_STARTED, "cli",
                                                      Json{{"pid", 77}, {"repo", "/home/u/proj"}}, start));
        store.close_session(id, end);
        return id;
    }
    std::string status(std::int64_t id) { return store.get_session(id)->text("enrichment_status").value_or("null"); }
};

TEST_F(EnrichOnStore, HangingToolIsKilledAtItsLimit) {
    std::ofstream(home.str("npx")) << "#!/bin/sh\nexec sleep 30\n";
    std::filesystem::permissions(home.str("npx"), std::filesystem::perms::owner_all);
    auto s = config::load_settings({{"HOME", home.str()},
                                    {"KESTROVA_VENDOR_DIR", ""},
                                    {"KESTROVA_NPX_BIN", home.str("npx")},
                                    {"KESTROVA_ENRICHMENT_TIMEOUT", "0.5"}});
    auto id = closed_row("Claude Code", "2026-07-15T10:00:00+00:00", "2026-07-15T10:05:00+00:00");
    auto t0 = std::chrono::steady_clock::now();
    enrich_session({s}, store, by_tool, id);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(status(id), "error");
    EXPECT_TRUE(recording::is_null((*store.get_session(id))["tokens_total"]));
}

TEST_F(EnrichOnStore, UnreadableStartEndsTheRunWithoutAWrite) {
    auto s = config::load_settings({{"HOME", home.str()}, {"KESTROVA_VENDOR_DIR", ""}});
    auto id = store.open_session(recording::Event("Claude Code", recording::EventType::SESSION_STARTED, "cli",
                                                  Json{{"pid", 78}}, "yesterday-ish"));
    EXPECT_THROW(enrich_session({s}, store, by_tool, id), std::invalid_argument);
    EXPECT_EQ(status(id), "pending");
    EXPECT_TRUE(recording::is_null((*store.get_session(id))["enriched_at"]));
}

TEST_F(EnrichOnStore, GarbageLogsGiveNoDataWithTheRealTool) {
    ASSERT_TRUE(kestrova::testing::ccusage_available()) << "ccusage is not installed in packaging/vendor (run scripts/setup)";
    auto s = config::load_settings({{"HOME", home.str()}, {"KESTROVA_VENDOR_DIR", kestrova::testing::CCUSAGE_VENDOR}});
    home.write(".claude/projects/-home-u-proj/a.jsonl", "not json\n{\"type\":\"assistant\",\"message\":7}\n\xff\xfe\n{\"cut");
    home.write(".claude/projects/-home-u-proj/b.jsonl", std::string(5000, '{'));
    home.write(".claude/projects/-home-u-proj/sub/c.jsonl", "[1,2,3]\n");
    auto id = closed_row("Claude Code", "2026-07-15T10:00:00+00:00", "2026-07-15T10:05:00+00:00");
    // The tool reads dates in the zone the program runs in, as it does when it inherits the agent's.
    EnrichmentContext ctx{s, [&] {
                              config::Environment e{{"HOME", home.str()}, {"PATH", "/usr/bin:/bin"}};
                              if (const char* tz = std::getenv("TZ")) e["TZ"] = tz;
                              return e;
                          }()};
    enrich_session(ctx, store, by_tool, id);
    EXPECT_EQ(status(id), "no_data");
}

}  // namespace
