// The plan limits: the projection over series of snapshots, windows past their reset, the alerts
// once per window, and the readers of what Claude Code's status line and Codex's rollouts hand out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sqlite3.h>

#include <fstream>

#include "util/time.h"
#include "limits/limits.h"
#include "reporting/metrics.h"
#include "support/test_support.h"

namespace {

using namespace kestrova;
using limits::LimitSnapshot;
using limits::LimitView;

constexpr std::int64_t NOW = 1798884000;  // a fixed instant; nothing here depends on the hour
constexpr std::int64_t MIN = 60;

LimitSnapshot snap(std::int64_t ago_minutes, double used, std::optional<std::int64_t> resets_at,
                   const char* window = limits::FIVE_HOUR, const char* tool = "claude") {
    LimitSnapshot s;
    s.tool = tool;
    s.window = window;
    s.used_percent = used;
    s.resets_at = resets_at;
    s.observed_at = NOW - ago_minutes * MIN;
    return s;
}

TEST(LimitProjection, SeriesOfSnapshots) {
    const std::int64_t reset = NOW + 120 * MIN;
    struct Case {
        const char* name;
        std::vector<LimitSnapshot> series;
        double used;
        std::optional<double> pace;          // percent an hour
        std::optional<std::int64_t> full_at;  // nullopt: not before the reset
        bool reset = false;
        bool early = false;
    } cases[] = {
        // 1 % every 3 minutes over the last half hour: 20 % an hour, 60 % left, full in 3 hours,
        // after the reset in 2: it will not fill first.
        {"steady, resets first", {snap(30, 30, reset), snap(15, 35, reset), snap(0, 40, reset)}, 40, 20, std::nullopt},
        // 1 % a minute: 60 % an hour, full in 40 minutes, 80 minutes before the reset.
        {"steady, runs out early", {snap(30, 30, reset), snap(15, 45, reset), snap(0, 60, reset)}, 60, 60, NOW + 40 * MIN,
         false, true},
        // A burst of 20 points ten minutes ago, flat since: the half hour's pace, not the burst's.
        {"bursty", {snap(60, 20, reset), snap(12, 20, reset), snap(10, 40, reset), snap(0, 40, reset)}, 40, 40,
         NOW + 90 * MIN},
        // The half hour starts between two snapshots: use is read between them (10 → 30 over an
        // hour gives 20 at its start), so 10 points in 30 minutes.
        {"between snapshots", {snap(60, 10, reset), snap(0, 30, reset)}, 30, 20, std::nullopt},
        // The old window said 90 %; a new one began 20 minutes ago at 2 % and stands at 12 %.
        // (30 % an hour from the new window's start: 88 points in 176 minutes, before its reset.)
        {"after a reset",
         {snap(300, 70, NOW - 40 * MIN), snap(250, 90, NOW - 40 * MIN), snap(20, 2, NOW + 260 * MIN),
          snap(0, 12, NOW + 260 * MIN)},
         12, 30, NOW + 176 * MIN, false, true},
        // At this pace it fills in 50 minutes, but the window resets in 10.
        {"about to reset", {snap(30, 80, NOW + 10 * MIN), snap(0, 89, NOW + 10 * MIN)}, 89, 18, std::nullopt},
        // Nothing new in the last half hour: no pace at which it fills.
        {"idle", {snap(90, 10, reset), snap(45, 50, reset)}, 50, 0, std::nullopt},
        // One snapshot a minute old says nothing of a pace.
        {"too little history", {snap(1, 42, reset)}, 42, std::nullopt, std::nullopt},
        // Past its reset the window reads as reset, not as the old figure.
        {"past its reset", {snap(30, 95, NOW - MIN)}, 0, std::nullopt, std::nullopt, true},
        // Full already: full since the first snapshot that said so.
        {"full", {snap(20, 90, reset), snap(10, 100, reset), snap(0, 100, reset)}, 100, std::nullopt, NOW - 10 * MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto views = limits::limit_views(c.series, NOW);
        ASSERT_EQ(views.size(), 1u);
        const auto& v = views[0];
        EXPECT_EQ(v.reset, c.reset);
        EXPECT_DOUBLE_EQ(v.used_percent, c.used);
        if (c.pace) {
            ASSERT_TRUE(v.pace_per_hour);
            EXPECT_NEAR(*v.pace_per_hour, *c.pace, 1e-6);
        } else {
            EXPECT_FALSE(v.pace_per_hour);
        }
        ASSERT_EQ(v.full_at.has_value(), c.full_at.has_value());
        if (c.full_at) {
            EXPECT_NEAR(static_cast<double>(*v.full_at), static_cast<double>(*c.full_at), 1.0);
        }
        EXPECT_EQ(v.runs_out_early(), c.early);
        if (c.reset) {
            EXPECT_FALSE(v.resets_at);
        }
    }
}

TEST(LimitProjection, WindowsAndToolsApartInOrder) {
    const auto views = limits::limit_views(
        {snap(0, 17, NOW + 3 * 86400, limits::SEVEN_DAY, "codex"), snap(0, 42, NOW + 3600, limits::FIVE_HOUR, "codex"),
         snap(0, 5, NOW + 86400, limits::SEVEN_DAY), snap(0, 40, NOW + 3600)},
        NOW);
    ASSERT_EQ(views.size(), 4u);
    EXPECT_EQ(views[0].tool + views[0].window, "claudefive_hour");
    EXPECT_EQ(views[1].tool + views[1].window, "claudeseven_day");
    EXPECT_EQ(views[2].tool + views[2].window, "codexfive_hour");
    EXPECT_EQ(views[3].tool + views[3].window, "codexseven_day");
}

TEST(LimitLines, Wording) {
    kestrova::testing::ScopedTz tz("UTC");
    // 2027-01-02 09:20 UTC.
    const std::int64_t at = 1798881600;
    LimitView v;
    v.tool = "claude";
    v.window = limits::FIVE_HOUR;
    v.used_percent = 42;
    v.resets_at = at + 285 * MIN;  // 14:05
    v.full_at = at + 260 * MIN;    // 13:40
    EXPECT_EQ(limits::limit_line(v, at), "Claude 5-hour: 42% \u00B7 resets 14:05 \u00B7 at this pace full at 13:40");
    v.full_at.reset();
    EXPECT_EQ(limits::limit_line(v, at), "Claude 5-hour: 42% \u00B7 resets 14:05");
    LimitView week = v;
    week.window = limits::SEVEN_DAY;
    week.used_percent = 17;
    week.resets_at = at + 3 * 86400;  // Tuesday
    EXPECT_EQ(limits::limit_line(week, at), "Claude week: 17% \u00B7 resets Tue 09:20");
    EXPECT_EQ(limits::short_limits_text({v, week}, at), "5h 42% \u21BB14:05 \u00B7 week 17%");
    LimitView gone = v;
    gone.tool = "codex";
    gone.reset = true;
    EXPECT_EQ(limits::limit_line(gone, at), "Codex 5-hour: reset");
}

TEST(LimitAlerts, EachOncePerWindow) {
    kestrova::testing::TempDir dir;
    const auto state = dir.path() / "limit-alerts.json";
    const std::int64_t reset = NOW + 120 * MIN;
    auto told = [&](std::vector<LimitSnapshot> series, std::int64_t now = NOW) {
        auto views = limits::limit_views(std::move(series), now);
        std::vector<std::string> kinds;
        for (const auto& a : limits::untold_limit_alerts(limits::limit_alerts(views, now), views, state))
            kinds.push_back(a.kind);
        return kinds;
    };
    using K = std::vector<std::string>;
    EXPECT_EQ(told({snap(0, 42, reset)}), K{});
    EXPECT_EQ(told({snap(0, 85, reset)}), K{"80"});
    EXPECT_EQ(told({snap(0, 85, reset)}), K{});  // told once
    EXPECT_EQ(told({snap(0, 90, reset)}), K{});
    EXPECT_EQ(told({snap(0, 100, reset)}), K{"100"});
    // The next window is news again.
    const std::int64_t next = reset + 300 * MIN;
    EXPECT_EQ(told({snap(0, 81, next)}), K{"80"});
    // A projected run-out more than 30 minutes before the reset, once.
    auto fast = std::vector<LimitSnapshot>{snap(30, 10, NOW + 200 * MIN), snap(0, 40, NOW + 200 * MIN)};
    EXPECT_EQ(told(fast), K{"early"});
    EXPECT_EQ(told(fast), K{});
    // Straight to 100 %: one alert, not 80 as well.
    kestrova::testing::TempDir other;
    auto views = limits::limit_views({snap(0, 100, reset, limits::FIVE_HOUR, "codex")}, NOW);
    auto alerts = limits::untold_limit_alerts(limits::limit_alerts(views, NOW), views, other.path() / "s.json");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].kind, "100");
    EXPECT_NE(alerts[0].text.find("Codex's 5-hour limit is used up"), std::string::npos) << alerts[0].text;
}

TEST(LimitSources, ClaudeStatusLineObject) {
    const auto snaps = limits::claude_statusline_snapshots(
        R"({"session_id":"s-1","transcript_path":"/tmp/t.jsonl","cwd":"/w","model":{"id":"m"},)"
        R"("cost":{"total_cost_usd":1.5},"rate_limits":{"five_hour":{"used_percentage":42,"resets_at":1798856359},)"
        R"("seven_day":{"used_percentage":17.5,"resets_at":1799000000}}})",
        NOW);
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[0].window, limits::FIVE_HOUR);
    EXPECT_DOUBLE_EQ(snaps[0].used_percent, 42);
    EXPECT_EQ(snaps[0].resets_at, 1798856359);
    EXPECT_EQ(snaps[0].session_id, "s-1");
    EXPECT_EQ(snaps[0].observed_at, NOW);
    EXPECT_EQ(snaps[1].window, limits::SEVEN_DAY);
    EXPECT_DOUBLE_EQ(snaps[1].used_percent, 17.5);
    // Either window may be missing; an API key gives none; nothing of a broken object.
    EXPECT_EQ(limits::claude_statusline_snapshots(R"({"rate_limits":{"seven_day":{"used_percentage":3}}})", NOW).size(), 1u);
    for (const char* none : {R"({"session_id":"s","cost":{}})", R"({"rate_limits":null})", "{", "",
                             R"({"rate_limits":{"five_hour":{"used_percentage":"42"}}})",
                             R"({"rate_limits":{"five_hour":{"used_percentage":1e308}}})", "[1,2]"})
        EXPECT_TRUE(limits::claude_statusline_snapshots(none, NOW).empty()) << none;
}

TEST(LimitSources, SpoolIsOwnerOnlyAndRoundTrips) {
    kestrova::testing::TempDir dir;
    const auto path = dir.path() / "limits-spool.json";
    auto a = snap(0, 42, NOW + 3600);
    a.session_id = "s-1";
    auto b = snap(0, 17, std::nullopt, limits::SEVEN_DAY);
    ASSERT_TRUE(limits::write_spool(path, {a, b}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(limits::read_spool(path), (std::vector<LimitSnapshot>{a, b}));
    dir.write("limits-spool.json", "{\"snapshots\": [{\"tool\": \"claude\", \"win");
    EXPECT_TRUE(limits::read_spool(path).empty());
    EXPECT_TRUE(limits::read_spool(dir.path() / "missing.json").empty());
    // A data folder not made yet is made this user's alone.
    const auto fresh = dir.path() / "data" / "limits-spool.json";
    ASSERT_TRUE(limits::write_spool(fresh, {a}));
    ASSERT_EQ(::stat(fresh.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(LimitSources, CodexTokenCountLines) {
    // Windows by their length, not their place: here the week comes first.
    const std::string line =
        R"({"timestamp":"2027-01-02T05:34:24.160Z","type":"event_msg","payload":{"type":"token_count","info":null,)"
        R"("rate_limits":{"limit_id":"codex","primary":{"used_percent":17.0,"window_minutes":10080,"resets_at":1799127264},)"
        R"("secondary":{"used_percent":42.5,"window_minutes":300,"resets_at":1798871664},"plan_type":"plus"}}})";
    const auto snaps = limits::codex_line_snapshots(line, "id-1");
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[0].window, limits::SEVEN_DAY);
    EXPECT_DOUBLE_EQ(snaps[0].used_percent, 17);
    EXPECT_EQ(snaps[1].window, limits::FIVE_HOUR);
    EXPECT_DOUBLE_EQ(snaps[1].used_percent, 42.5);
    EXPECT_EQ(snaps[1].resets_at, 1798871664);
    EXPECT_EQ(snaps[1].plan, "plus");
    EXPECT_EQ(snaps[1].observed_at, 1798868064);
    EXPECT_EQ(snaps[1].session_id, "id-1");
    for (const char* none :
         {R"({"timestamp":"2027-01-02T05:34:24Z","type":"event_msg","payload":{"type":"token_count","rate_limits":null}})",
          R"({"timestamp":"2027-01-02T05:34:24Z","type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":null,"secondary":null}}})",
          R"({"timestamp":"2027-01-02T05:34:24Z","type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":5,"window_minutes":60}}}})",
          R"({"timestamp":"2027-01-02T05:34:24Z","type":"response_item","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":5,"window_minutes":300}}}})",
          R"({"timestamp":"2027-01-02T05:34:24Z","type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":5,"window_minutes":300})"})
        EXPECT_TRUE(limits::codex_line_snapshots(none).empty()) << none;
}

TEST(LimitSources, CodexRolloutsReadOnFromWhereTheyStopped) {
    kestrova::testing::TempDir dir;
    const auto file = dir.path() / "2027/01/02/rollout-2027-01-02T05-34-24-01a2d4e4-5748-74b1-bc14-ac91ad4fcf0b.jsonl";
    auto line = [](int used, const char* at) {
        return std::string(R"({"timestamp":")") + at +
               R"(","type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":)" +
               std::to_string(used) + R"(,"window_minutes":300,"resets_at":1798871664},"secondary":null}}})";
    };
    dir.write(file.lexically_relative(dir.path()).string(), line(10, "2027-01-02T05:00:00Z") + "\n");
    limits::CodexRolloutReader reader(dir.path());
    const std::int64_t now = static_cast<std::int64_t>(kestrova::util::to_epoch_seconds(kestrova::util::now()));
    auto first = reader.read_new(now);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].session_id, "01a2d4e4-5748-74b1-bc14-ac91ad4fcf0b");
    EXPECT_TRUE(reader.read_new(now).empty());
    // A line still being written is read once it is whole.
    std::ofstream(file, std::ios::app) << line(20, "2027-01-02T05:10:00Z") + "\n" + line(30, "2027-01-02T05:20:00Z").substr(0, 40);
    auto second = reader.read_new(now);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_DOUBLE_EQ(second[0].used_percent, 20);
    std::ofstream(file, std::ios::app) << line(30, "2027-01-02T05:20:00Z").substr(40) + "\n";
    auto third = reader.read_new(now);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_DOUBLE_EQ(third[0].used_percent, 30);
}

TEST(LimitStore, KeepsChangesAndUpgradesAnOlderDatabase) {
    kestrova::testing::TempDir dir;
    const std::string path = dir.str("k.db");
    {
        // A database of the version before, as an older program left it.
        recording::Store(path).close();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "DROP TABLE limit_snapshots; PRAGMA user_version = 4", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    {
        recording::Store store(path);
        const std::int64_t reset = NOW + 3600;
        EXPECT_EQ(store.add_limit_snapshots({snap(20, 10, reset), snap(10, 10, reset), snap(5, 12, reset),
                                             snap(5, 3, std::nullopt, limits::SEVEN_DAY, "codex")}),
                  3u);  // the repeat of 10 % says nothing new
        auto kept = store.limit_snapshots_since(NOW - 15 * MIN);
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0].tool, "claude");
        EXPECT_DOUBLE_EQ(kept[0].used_percent, 12);
        EXPECT_EQ(kept[1].tool, "codex");
        EXPECT_FALSE(kept[1].resets_at);
        // Three months on, the old history goes with the next change.
        auto later = snap(0, 50, std::nullopt);
        later.observed_at = NOW + recording::LIMIT_HISTORY_SECONDS - 10 * MIN;
        EXPECT_EQ(store.add_limit_snapshots({later}), 1u);
        EXPECT_EQ(store.limit_snapshots_since(0).size(), 3u);  // 10 % (20 min) went; 12 %, 3 % and the new one stay
    }
}

}  // namespace

namespace {

TEST(LimitMetrics, RatioAndResetPerToolAndWindow) {
    recording::Store store(":memory:");
    const auto now = static_cast<std::int64_t>(kestrova::util::to_epoch_seconds(kestrova::util::now()));
    auto at = [&](const char* tool, const char* window, double used, std::int64_t resets_at) {
        LimitSnapshot s;
        s.tool = tool;
        s.window = window;
        s.used_percent = used;
        s.resets_at = resets_at;
        s.observed_at = now - 60;
        return s;
    };
    store.add_limit_snapshots({at("claude", limits::FIVE_HOUR, 42, now + 3600), at("codex", limits::SEVEN_DAY, 95, now - 1)});
    const std::string text = reporting::metrics_text(store, {});
    EXPECT_NE(text.find("# TYPE kestrova_limit_used_ratio gauge"), std::string::npos);
    EXPECT_NE(text.find("kestrova_limit_used_ratio{tool=\"claude\",window=\"five_hour\"} 0.41999999999999998\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("kestrova_limit_resets_at_seconds{tool=\"claude\",window=\"five_hour\"} " + std::to_string(now + 3600) + "\n"),
              std::string::npos)
        << text;
    // Past its reset: empty, and no reset time to count down to.
    EXPECT_NE(text.find("kestrova_limit_used_ratio{tool=\"codex\",window=\"seven_day\"} 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("kestrova_limit_resets_at_seconds{tool=\"codex\""), std::string::npos) << text;
}

}  // namespace

namespace {

TEST(LimitSources, ACurrentReadTakesOnlyTheRolloutsTails) {
    kestrova::testing::TempDir dir;
    std::string text;
    for (int i = 1; i <= 2000; ++i)
        text += R"({"timestamp":"2027-01-02T05:00:00Z","type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":)" +
                std::to_string(i % 100) + R"(,"window_minutes":300,"resets_at":1798871664}}}})" + "\n";
    dir.write("2027/01/02/rollout-x.jsonl", text);
    limits::CodexRolloutReader reader(dir.path());
    reader.first_read_tail(4096);
    const auto snaps = reader.read_new(static_cast<std::int64_t>(kestrova::util::to_epoch_seconds(kestrova::util::now())));
    ASSERT_FALSE(snaps.empty());
    EXPECT_LT(snaps.size(), 40u);
    EXPECT_DOUBLE_EQ(snaps.back().used_percent, 0);  // the 2000th line: 2000 % 100
}

}  // namespace

namespace {

std::string iso(std::int64_t t) {
    char buf[32];
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

TEST(LimitBurn, TokensAMinuteOverTheLastHalfHourFromTheLogs) {
    kestrova::testing::TempDir dir;
    const auto now = static_cast<std::int64_t>(kestrova::util::to_epoch_seconds(kestrova::util::now()));
    auto claude = [&](const char* id, std::int64_t at, int in, int out) {
        return R"({"type":"assistant","timestamp":")" + iso(at) + R"(","message":{"id":")" + id +
               R"(","role":"assistant","usage":{"input_tokens":)" + std::to_string(in) + R"(,"output_tokens":)" +
               std::to_string(out) + R"(,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}}})" + "\n";
    };
    // One message written on two lines counts once; a message of an hour ago not at all.
    dir.write("claude/-home-u-p/a.jsonl", claude("m1", now - 3600, 5000, 5000) + claude("m2", now - 600, 1000, 200) +
                                              claude("m2", now - 600, 1000, 200) + claude("m3", now - 60, 400, 100) +
                                              R"({"type":"user","timestamp":")" + iso(now - 30) + R"(","message":{}})" + "\n");
    auto codex = [&](std::int64_t at, int total, int last) {
        return R"({"timestamp":")" + iso(at) +
               R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":)" +
               std::to_string(total) + R"(},"last_token_usage":{"total_tokens":)" + std::to_string(last) + "}}}}\n";
    };
    // The running total moves 900 in the half hour (a repeated total adds nothing).
    dir.write("codex/2027/01/02/rollout-x.jsonl",
              codex(now - 3000, 10000, 10000) + codex(now - 900, 10600, 600) + codex(now - 800, 10600, 600) +
                  codex(now - 100, 10900, 300));
    const auto burn = limits::recent_burn(dir.str("claude"), dir.str("codex"), now);
    ASSERT_EQ(burn.size(), 2u);
    EXPECT_EQ(burn[0].tool, "claude");
    EXPECT_DOUBLE_EQ(burn[0].tokens_per_minute, (1200.0 + 500.0) / 30);
    EXPECT_EQ(burn[1].tool, "codex");
    EXPECT_DOUBLE_EQ(burn[1].tokens_per_minute, 900.0 / 30);
    EXPECT_TRUE(limits::recent_burn(dir.str("none"), "", now).empty());

    // Asked again (the logs are read once and kept while unchanged): a line written since counts,
    // and lines the half hour has left behind by a later now no longer do.
    std::ofstream(dir.str("claude/-home-u-p/a.jsonl"), std::ios::app) << claude("m4", now - 10, 3000, 0);
    auto again = limits::recent_burn(dir.str("claude"), dir.str("codex"), now);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_DOUBLE_EQ(again[0].tokens_per_minute, (1200.0 + 500.0 + 3000.0) / 30);
    auto later = limits::recent_burn(dir.str("claude"), dir.str("codex"), now + 1300);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_DOUBLE_EQ(later[0].tokens_per_minute, (500.0 + 3000.0) / 30);
    EXPECT_DOUBLE_EQ(later[1].tokens_per_minute, 300.0 / 30);
}

}  // namespace
