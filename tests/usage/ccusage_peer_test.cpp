// Against the real ccusage from packaging/vendor, on small synthetic logs in a temp HOME.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/build_config.h"
#include "detection/detectors/catalogue.h"
#include "support/claude_log.h"
#include "support/tool_logs.h"
#include "support/test_support.h"
#include "usage/ledger.h"
#include "usage/normalize.h"
#include "usage/report_tools.h"
#include "usage/shared_caches.h"
#include "usage/surfaces.h"
#include "usage/usage_slice.h"
#include "support/temp_home_settings.h"

using namespace kestrova;
using namespace kestrova::usage;
using kestrova::testing::ScopedTz;
using kestrova::testing::TempDir;
using util::Json;
using namespace kestrova::util::literals;

namespace {

using kestrova::testing::SONNET;
const std::string& VENDOR = kestrova::testing::CCUSAGE_VENDOR;

// A temp HOME holding the logs, settings pointing at it, and the environment ccusage runs with:
// only this HOME and the time zone, so nothing of the real home folder is read.
struct Peer {
    std::string tz;
    ScopedTz scoped;
    TempDir home;
    config::Settings s;
    config::Environment env;

    explicit Peer(const char* zone)
        : tz(zone),
          scoped(zone),
          s(config::load_settings({{"HOME", home.str()}, {"KESTROVA_VENDOR_DIR", VENDOR}})),
          env({{"HOME", home.str()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"TZ", tz}, {"NO_COLOR", "1"}}) {}

    static bool available() { return kestrova::testing::ccusage_available(); }

    void write(const std::string& rel, const std::vector<Json>& lines) const {
        home.write(rel, kestrova::testing::jsonl(lines));
    }

    std::vector<UsageEntry> fetch(const std::string& slug, const std::string& since, const std::string& until) const {
        return fetch_ccusage_sessions(s, slug, since, until, env);
    }
};

#define REQUIRE_CCUSAGE()                                                                                       \
    if (!Peer::available()) {                                                                                  \
        FAIL() << "ccusage@20.0.24 is not installed in " << VENDOR << " (run scripts/setup); these tests need it"; \
    }

Json block(const std::string& ts, const std::string& msg, long long in, long long out, long long cache_read = 0,
           long long cache_creation = 0) {
    return kestrova::testing::claude_reply_line(ts, msg, in, out, cache_read, cache_creation);
}

Json user(const std::string& ts) {
    return {{"type", "user"}, {"message", {{"role", "user"}, {"content", "go on"}}}, {"sessionId", "conv"}, {"timestamp", ts}};
}

const UsageEntry* find(const std::vector<UsageEntry>& entries, const std::string& id) {
    for (const auto& e : entries)
        if (entry_id(e) == id) return &e;
    return nullptr;
}

void set_mtime(const std::string& path, const std::string& stamp) {
    auto t = util::parse_instant(stamp);
    ASSERT_TRUE(t) << stamp;
    auto us = t->time_since_epoch().count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = us / 1'000'000;
    times[0].tv_nsec = times[1].tv_nsec = (us % 1'000'000) * 1000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void expect_near_rel(double got, double want, const std::string& what) {
    EXPECT_NEAR(got, want, std::max(1e-12, std::abs(want) * 1e-9)) << what;
}

// One conversation over three days, replies written as two content blocks each (the first with a
// partial output count). ccusage treats --until as inclusive and reports only the asked range;
// asked the one-day window as --since D --until D+1, the slice still gives D's own figures.
TEST(CcusagePeer, ThreeDayConversationSlicedToOneDay) {
    REQUIRE_CCUSAGE();
    Peer p("UTC");
    std::vector<Json> lines;
    struct Reply {
        const char* ts;
        const char* id;
        long long in, out, cache_read, cache_creation;
    } replies[] = {
        {"2026-12-19T09:00:00.000Z", "a", 1200, 300, 0, 5000},
        {"2026-12-19T18:00:00.000Z", "b", 800, 100, 5000, 0},
        {"2026-12-20T08:00:00.000Z", "c", 400, 250, 5000, 1000},
        {"2026-12-20T21:00:00.000Z", "d", 300, 120, 6000, 0},
        {"2026-12-21T07:00:00.000Z", "e", 900, 700, 6000, 2000},
    };
    for (const auto& r : replies) {
        lines.push_back(user(r.ts));
        lines.push_back(block(r.ts, r.id, r.in, 1, r.cache_read, r.cache_creation));  // partial output
        lines.push_back(block(r.ts, r.id, r.in, r.out, r.cache_read, r.cache_creation));
    }
    p.write(".claude/projects/-home-u-proj/conv.jsonl", lines);

    // What enrichment asks for one day D: --since D --until D+1.
    auto asked = p.fetch("claude", "2026-12-20", "2026-12-21");
    ASSERT_EQ(asked.size(), 1u);
    const UsageEntry& e = asked[0];
    // Measured: ccusage answers D and D+1 (inclusive until), not the conversation's lifetime.
    EXPECT_EQ(e["inputTokens"], 400 + 300 + 900);
    EXPECT_EQ(e["firstActivity"], "2026-12-20T08:00:00.000Z");
    EXPECT_EQ(e["lastActivity"], "2026-12-21T07:00:00.000Z");

    // ccusage's own figures for D alone.
    auto day = run_npx_json(p.s, {"ccusage", "claude", "session", "--json", "--since", "2026-12-20", "--until", "2026-12-20"}, 30, p.env);
    const Json& only_d = day["sessions"][0];
    ASSERT_EQ(only_d["inputTokens"], 700);

    auto n = normalize_entry(p.s, e, "claude", "2026-12-20", "2026-12-21");
    EXPECT_EQ(n["tokens_input"], 700);
    EXPECT_EQ(n["tokens_output"], 370);
    EXPECT_EQ(n["tokens_cache_read"], 11000);
    EXPECT_EQ(n["tokens_cache_creation"], 1000);
    EXPECT_EQ(n["tokens_total"], only_d["totalTokens"]);
    expect_near_rel(n["cost_usd"].get<double>(), only_d["totalCost"].get<double>(), "cost of the one day");
    EXPECT_EQ(n["models"], SONNET);

    // Keeping the fullest line of each reply makes our lifetime equal ccusage's whole total.
    auto lifetime = p.fetch("claude", "2026-12-01", "2027-01-01");
    auto slice = slice_usage(p.s, "claude", "conv", "2026-12-20", "2026-12-21");
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->lifetime_total, lifetime[0]["totalTokens"]);
    EXPECT_EQ(slice->lifetime.output, lifetime[0]["outputTokens"]);
}

// The worked example across local midnight, in a zone east of UTC, where the local day and the
// UTC day differ: both sides must cut at local midnight.
TEST(CcusagePeer, ConversationStraddlingLocalMidnight) {
    REQUIRE_CCUSAGE();
    Peer p("Asia/Tokyo");
    // 2026-12-19 23:00 and 2026-12-20 00:30 in Tokyo.
    p.write(".claude/projects/-home-u-proj/conv.jsonl",
            {block("2026-12-19T14:00:00.000Z", "y", 1000, 100), block("2026-12-19T15:30:00.000Z", "t", 500, 100)});
    auto entries = p.fetch("claude", "2026-12-20", "2026-12-21");
    ASSERT_EQ(entries.size(), 1u);
    auto n = normalize_entry(p.s, entries[0], "claude", "2026-12-20", "2026-12-21");
    EXPECT_EQ(n["tokens_input"], 500);
    EXPECT_EQ(n["tokens_output"], 100);
    EXPECT_EQ(n["tokens_total"], 600);

    auto whole = p.fetch("claude", "2026-12-19", "2026-12-20");
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0]["totalTokens"], 1700);
    // The worked example's ratio: the window weighs 1,000 of the lifetime's 2,500.
    auto from_lifetime = normalize_entry(p.s, whole[0], "claude", "2026-12-20", "2026-12-21");
    expect_near_rel(from_lifetime["cost_usd"].get<double>(), whole[0]["totalCost"].get<double>() * 1000 / 2500, "2/5 of the lifetime cost");
    expect_near_rel(from_lifetime["cost_usd"].get<double>(), n["cost_usd"].get<double>(), "same cost either way");
}

// A rollout as Codex writes it: the running total and the turn's own figure on each token line.
std::vector<Json> rollout(const std::string& originator, const std::string& cwd, bool resumed_next_day) {
    auto token = [](const std::string& ts, long long in, long long cached, long long out, long long turn_in,
                    long long turn_cached, long long turn_out) {
        Json total = {{"input_tokens", in}, {"cached_input_tokens", cached}, {"output_tokens", out}, {"reasoning_output_tokens", 0},
                      {"total_tokens", in + out}};
        Json last = {{"input_tokens", turn_in}, {"cached_input_tokens", turn_cached}, {"output_tokens", turn_out},
                     {"reasoning_output_tokens", 0}, {"total_tokens", turn_in + turn_out}};
        return Json{{"timestamp", ts},
                    {"type", "event_msg"},
                    {"payload", {{"type", "token_count"}, {"info", {{"total_token_usage", total}, {"last_token_usage", last}, {"model_context_window", 272000}}}}}};
    };
    std::vector<Json> lines = {
        {{"timestamp", "2026-12-19T10:00:00.000Z"},
         {"type", "session_meta"},
         {"payload", {{"id", "0199aaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}, {"timestamp", "2026-12-19T10:00:00.000Z"}, {"cwd", cwd},
                      {"originator", originator}, {"cli_version", "0.40.0"}}}},
        {{"timestamp", "2026-12-19T10:00:01.000Z"}, {"type", "turn_context"}, {"payload", {{"cwd", cwd}, {"model", "gpt-5-codex"}}}},
        token("2026-12-19T10:00:05.000Z", 10000, 2000, 1000, 10000, 2000, 1000),
        token("2026-12-19T10:00:06.000Z", 10000, 2000, 1000, 10000, 2000, 1000),  // the turn written twice
    };
    if (resumed_next_day) lines.push_back(token("2026-12-20T10:00:05.000Z", 14000, 5000, 1500, 4000, 3000, 500));
    return lines;
}

TEST(CcusagePeer, CodexEntriesSurfaceFolderAndSlice) {
    REQUIRE_CCUSAGE();
    Peer p("UTC");
    const std::string rel = "2026/12/19/rollout-2026-12-19T10-00-00-0199aaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    p.write(".codex/sessions/" + rel + ".jsonl", rollout("Codex Desktop", "/home/u/app", true));
    p.write(".codex/sessions/2026/12/19/rollout-cli.jsonl", rollout("codex_cli_rs", "/home/u/cli", false));

    auto entries = p.fetch("codex", "2026-12-19", "2026-12-21");
    ASSERT_EQ(entries.size(), 2u);
    const UsageEntry* desk = find(entries, rel);
    ASSERT_NE(desk, nullptr) << entries[0].dump();
    EXPECT_TRUE(desk->contains("costUSD"));
    EXPECT_TRUE((*desk)["models"].is_object());
    EXPECT_TRUE(desk->contains("lastActivity"));
    EXPECT_FALSE(desk->contains("firstActivity"));

    auto by_tool = detection::detectors_by_tool(detection::make_catalogue(p.s));
    auto for_desktop = filter_codex_by_surface(p.s, entries, by_tool.at("Codex Desktop").get());
    ASSERT_EQ(for_desktop.size(), 1u);
    EXPECT_EQ(entry_id(for_desktop[0]), rel);
    auto for_cli = filter_codex_by_surface(p.s, entries, by_tool.at("Codex CLI").get());
    ASSERT_EQ(for_cli.size(), 1u);
    EXPECT_EQ(entry_id(for_cli[0]), "2026/12/19/rollout-cli");

    // Whole conversation: the tool's figures (ours agree), with the folder from the rollout.
    auto n = normalize_entry(p.s, *desk, "codex", "2026-12-19", "2026-12-21");
    EXPECT_EQ(n["repo"], "/home/u/app");
    EXPECT_EQ(n["models"], "gpt-5-codex");
    EXPECT_EQ(n["tokens_total"], (*desk)["totalTokens"]);
    EXPECT_EQ(n["cost_usd"], (*desk)["costUSD"]);
    auto slice = slice_usage(p.s, "codex", rel, "2026-12-19", "2026-12-21");
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->lifetime.input, (*desk)["inputTokens"]);
    EXPECT_EQ(slice->lifetime.output, (*desk)["outputTokens"]);

    // The second day alone: tokens from the rollout, cost apportioned; ccusage's daily report
    // of that day is the reference.
    auto daily = run_npx_json(p.s, {"ccusage", "codex", "daily", "--json"}, 30, p.env);
    const Json* day20 = nullptr;
    for (const auto& d : daily["daily"])
        if (d["date"] == "2026-12-20") day20 = &d;
    ASSERT_NE(day20, nullptr) << daily.dump();
    auto sliced = normalize_entry(p.s, *desk, "codex", "2026-12-20", "2026-12-21");
    EXPECT_EQ(sliced["tokens_input"], 1000);
    EXPECT_EQ(sliced["tokens_cache_read"], 3000);
    EXPECT_EQ(sliced["tokens_output"], 500);
    EXPECT_EQ(sliced["tokens_input"], (*day20)["inputTokens"]);
    EXPECT_EQ(sliced["tokens_cache_read"], (*day20)["cacheReadTokens"]);
    expect_near_rel(sliced["cost_usd"].get<double>(), (*day20)["costUSD"].get<double>(), "codex one-day cost");
    EXPECT_EQ(codex_rollout_started(p.s, rel), "2026-12-19T10:00:00.000Z");
    EXPECT_EQ(codex_first_activity_in(p.s, rel, "2026-12-20", "2026-12-21"), "2026-12-20T10:00:05.000Z");

    // ccusage 20.0.24 passes over a rollout by its modification time, not the day it is filed
    // under: resumed on a later day (so written then), it is listed for that day; a file last
    // written before --since is left out whatever its lines say.
    const std::string path = p.home.str(".codex/sessions/" + rel + ".jsonl");
    set_mtime(path, "2026-12-20T10:00:05Z");
    EXPECT_NE(find(p.fetch("codex", "2026-12-20", "2026-12-21"), rel), nullptr);
    set_mtime(path, "2026-12-19T23:00:00Z");
    EXPECT_EQ(find(p.fetch("codex", "2026-12-20", "2026-12-21"), rel), nullptr);
}

TEST(CcusagePeer, GeminiEntriesGetTheChatsActivityWindow) {
    REQUIRE_CCUSAGE();
    Peer p("UTC");
    Json chat = {{"sessionId", "gem-1"},
                 {"projectHash", "abc123"},
                 {"startTime", "2026-12-20T10:00:00.000Z"},
                 {"lastUpdated", "2026-12-20T10:05:00.000Z"},
                 {"messages",
                  Json::array({{{"id", "m1"}, {"timestamp", "2026-12-20T10:00:00.000Z"}, {"type", "user"}, {"content", "hi"}},
                               {{"id", "m2"},
                                {"timestamp", "2026-12-20T10:01:00.000Z"},
                                {"type", "gemini"},
                                {"content", "hello"},
                                {"tokens", {{"input", 1000}, {"output", 100}, {"cached", 200}, {"thoughts", 50}, {"tool", 0}, {"total", 1150}}},
                                {"model", "gemini-2.5-pro"}}})}};
    p.home.write(".gemini/tmp/abc123/chats/session-2026-12-20T10-00-gem1.json", chat.dump());
    auto entries = p.fetch("gemini", "2026-12-20", "2026-12-21");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["firstActivity"], "2026-12-20T10:00:00.000Z");
    EXPECT_EQ(entries[0]["lastActivity"], "2026-12-20T10:01:00.000Z");
    auto n = normalize_entry(p.s, entries[0], "gemini", "2026-12-20", "2026-12-21");
    EXPECT_EQ(n["tokens_input"], 800);
    EXPECT_EQ(n["models"], "gemini-2.5-pro");
}

}  // namespace

// The narrow view and the cache give ccusage's own answer over the real folders: old history
// left out of the view, a conversation resumed into a new file, and a Codex rollout filed under
// an earlier day and resumed inside the window. File times are those the logs' last lines imply.
TEST(CcusagePeer, NarrowViewAndCacheGiveTheRealFoldersAnswer) {
    REQUIRE_CCUSAGE();
    Peer p("UTC");
    auto claude = [&](const std::string& rel, const std::vector<Json>& lines) {
        p.write(".claude/projects/-home-u-proj/" + rel, lines);
        set_mtime(p.home.str(".claude/projects/-home-u-proj/" + rel), lines.back()["timestamp"].get<std::string>());
    };
    claude("history.jsonl", {block("2026-11-20T09:00:00.000Z", "h1", 5000, 700)});
    claude("straddle.jsonl", {block("2026-12-09T22:00:00.000Z", "s1", 100, 10), block("2026-12-10T09:00:00.000Z", "s2", 200, 20)});
    claude("first.jsonl", {block("2026-12-09T08:00:00.000Z", "f1", 300, 30)});
    // Resumed into a new file, which repeats the earlier reply before the new ones.
    claude("second.jsonl", {block("2026-12-09T08:00:00.000Z", "f1", 300, 30), block("2026-12-10T11:00:00.000Z", "f2", 400, 40)});

    auto codex = [&](const std::string& rel, const std::vector<Json>& lines) {
        p.write(".codex/sessions/" + rel + ".jsonl", lines);
        set_mtime(p.home.str(".codex/sessions/" + rel + ".jsonl"), lines.back()["timestamp"].get<std::string>());
    };
    auto resumed = rollout("codex_cli_rs", "/home/u/app", true);
    for (auto& line : resumed) {
        // Begun on 5 December, resumed on the 10th.
        auto ts = line["timestamp"].get<std::string>();
        line["timestamp"] = (ts.compare(0, 10, "2026-12-19") == 0 ? "2026-12-05" : "2026-12-10") + ts.substr(10);
    }
    const std::string resumed_id = "2026/12/05/rollout-2026-12-05T10-00-00-resumed";
    codex(resumed_id, resumed);
    auto done = rollout("codex_cli_rs", "/home/u/old", false);
    for (auto& line : done) line["timestamp"] = "2026-12-01" + line["timestamp"].get<std::string>().substr(10);
    codex("2026/12/01/rollout-2026-12-01T10-00-00-done", done);

    // The agent's data folder, where the views go.
    std::filesystem::create_directories(std::filesystem::path(p.s.DB_PATH).parent_path());
    SharedCaches services(p.s);
    for (const auto& [slug, since, until] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"claude", "2026-12-10", "2026-12-11"}, {"claude", "2026-12-09", "2026-12-11"},
             {"codex", "2026-12-10", "2026-12-11"}, {"codex", "2026-12-05", "2026-12-11"}}) {
        SCOPED_TRACE(slug + " " + since);
        auto real = p.fetch(slug, since, until);
        EXPECT_FALSE(real.empty());
        EXPECT_EQ(viewed_ccusage_sessions(services, p.s, slug, since, until, p.env), real);
        EXPECT_EQ(*cached_ccusage_sessions(services, p.s, slug, since, until, Freshness::Exact, p.env), real);
    }
    EXPECT_NE(find(p.fetch("codex", "2026-12-10", "2026-12-11"), resumed_id), nullptr);

    // The views were narrow: the old history is not in them.
    const auto views = services.views().base();
    EXPECT_TRUE(std::filesystem::exists(views / "claude/2026-12-10/r1/projects/-home-u-proj/second.jsonl"));
    EXPECT_FALSE(std::filesystem::exists(views / "claude/2026-12-10/r1/projects/-home-u-proj/history.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(views / "codex/2026-12-10/sessions" / (resumed_id + ".jsonl")));
    EXPECT_FALSE(std::filesystem::exists(views / "codex/2026-12-10/sessions/2026/12/01"));
}

// A conversation over two days and one of a single day, cut into conversation-days: each day's
// sum is ccusage's own daily report of that day, to the token and the cent's millionth.
TEST(CcusagePeer, ConversationDaysAddUpToTheDailyReport) {
    REQUIRE_CCUSAGE();
    Peer p("UTC");
    auto reply = [](const std::string& ts, const std::string& msg, const std::string& conv, long long in, long long out,
                    long long read, long long write) {
        return kestrova::testing::claude_reply_line(ts, msg, in, out, read, write, conv);
    };
    p.write(".claude/projects/-home-u-proj/conv.jsonl",
            {reply("2026-12-19T22:00:00.000Z", "a1", "conv", 1200, 300, 9000, 700),
             reply("2026-12-19T23:10:00.000Z", "a2", "conv", 800, 200, 12000, 300),
             reply("2026-12-20T09:00:00.000Z", "a3", "conv", 400, 900, 15000, 100)});
    p.write(".claude/projects/-home-u-proj/solo.jsonl",
            {reply("2026-12-20T10:00:00.000Z", "s1", "solo", 100, 50, 0, 2000)});
    auto entries = p.fetch("claude", "2026-12-19", "2026-12-21");
    ASSERT_EQ(entries.size(), 2u);
    std::vector<recording::LedgerRow> rows;
    for (const auto& e : entries)
        for (auto& r : conversation_days(p.s, e, "claude", {})) rows.push_back(r);
    ASSERT_EQ(rows.size(), 3u);

    auto daily = run_npx_json(p.s, {"ccusage", "claude", "daily", "--json"}, 30, p.env);
    for (const auto& d : daily["daily"]) {
        const std::string day = d["date"];
        std::int64_t in = 0, out = 0, read = 0, write = 0, total = 0;
        double cost = 0;
        for (const auto& r : rows) {
            if (r.day != day) continue;
            in += r.tokens.input, out += r.tokens.output, read += r.tokens.cache_read;
            write += r.tokens.cache_creation, total += r.tokens.total, cost += r.cost_usd.value_or(0);
            EXPECT_EQ(r.tool, "Claude Code CLI");
            EXPECT_EQ(r.repo, "/home/u/proj");
            EXPECT_EQ(r.priced_by, "ccusage 20.0.24");
        }
        EXPECT_EQ(in, d["inputTokens"]) << day;
        EXPECT_EQ(out, d["outputTokens"]) << day;
        EXPECT_EQ(read, d["cacheReadTokens"]) << day;
        EXPECT_EQ(write, d["cacheCreationTokens"]) << day;
        EXPECT_EQ(total, d["totalTokens"]) << day;
        EXPECT_NEAR(cost, d["totalCost"].get<double>(), 1e-6) << day;
    }
    // The day's first and last reply bound its row.
    auto first_day = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.day == "2026-12-19"; });
    ASSERT_NE(first_day, rows.end());
    EXPECT_EQ(first_day->first_at, "2026-12-19T22:00:00+00:00");
    EXPECT_EQ(first_day->last_at, "2026-12-19T23:10:00+00:00");
    // Days before the floor are left to what the ledger already holds.
    const auto* conv = find(entries, "conv");
    auto later = conversation_days(p.s, *conv, "claude", {}, "2026-12-20");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].day, "2026-12-20");
}

// The sweeper runs the tool only for logs that changed since its last sweep of the day, and a
// conversation whose log is deleted keeps its days.
TEST(CcusagePeer, LedgerSweepsReadOnlyWhatChangedAndKeepDeletedLogs) {
    REQUIRE_CCUSAGE();
    ScopedTz tz("UTC");
    TempDir home;
    // The vendor folder's node notes each run, then runs the real one.
    std::filesystem::create_directories(home.str("vendor"));
    std::filesystem::create_directory_symlink(VENDOR + "/node_modules", home.str("vendor/node_modules"));
    std::ofstream(home.str("vendor/node")) << "#!/bin/sh\necho \"$2\" >> '" << home.str("runs") << "'\nexec '"
                                           << std::filesystem::canonical(VENDOR + "/node").string() << "' \"$@\"\n";
    std::filesystem::permissions(home.str("vendor/node"), std::filesystem::perms::owner_all);
    auto s = config::load_settings({{"HOME", home.str()}, {"KESTROVA_VENDOR_DIR", home.str("vendor")},
                                    {"KESTROVA_DB_PATH", home.str("data/k.db")}, {"KESTROVA_LEDGER_DAYS", "7"}});
    config::Environment env{{"HOME", home.str()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"TZ", "UTC"}};
    auto runs = [&] {
        std::ifstream in(home.str("runs"));
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    auto write = [&](const std::string& conv, const std::vector<Json>& lines) {
        std::ofstream out(home.str(".claude/projects/-home-u-proj/" + conv + ".jsonl"), std::ios::app);
        out << kestrova::testing::jsonl(lines);
    };
    std::filesystem::create_directories(home.str(".claude/projects/-home-u-proj"));
    write("old", {kestrova::testing::claude_reply_line("2026-12-15T10:00:00.000Z", "o1", 100, 10, 0, 0, "old")});
    write("conv", {kestrova::testing::claude_reply_line("2026-12-20T10:00:00.000Z", "c1", 100, 10, 0, 0, "conv")});

    recording::Store store(s.DB_PATH);
    LedgerSweeper sweeper({s, env, nullptr});
    // Only the assistant whose logs are here is read: the other reports cost a look at a folder.
    auto first = sweeper.sweep(store, "2026-12-20");
    EXPECT_EQ(first.swept, std::vector<std::string>{"claude"});
    EXPECT_EQ(first.skipped.size(), LEDGER_TOOLS.size() - 1);
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(store.ledger_completed_day("claude"), "2026-12-20");
    ASSERT_EQ(store.ledger_for_date("2026-12-15"_day).size(), 1u);  // the first sweep reads back 7 days

    auto idle = sweeper.sweep(store, "2026-12-20");
    EXPECT_EQ(idle.skipped.size(), LEDGER_TOOLS.size());
    EXPECT_EQ(runs(), 1) << "nothing changed, nothing run";

    write("conv", {kestrova::testing::claude_reply_line("2026-12-20T11:00:00.000Z", "c2", 200, 20, 0, 0, "conv")});
    auto grown = sweeper.sweep(store, "2026-12-20");
    EXPECT_EQ(grown.swept, std::vector<std::string>{"claude"});
    EXPECT_EQ(runs(), 2);
    auto today = store.ledger_for_date("2026-12-20"_day);
    ASSERT_EQ(today.size(), 1u);
    EXPECT_EQ(today[0].tokens.total, 330);
    EXPECT_EQ(today[0].last_at, "2026-12-20T11:00:00+00:00");

    // The assistant cleans its logs up: the days it held stay as they were.
    std::filesystem::remove(home.str(".claude/projects/-home-u-proj/conv.jsonl"));
    std::filesystem::remove(home.str(".claude/projects/-home-u-proj/old.jsonl"));
    LedgerSweeper restarted({s, env, nullptr});
    restarted.sweep(store, "2026-12-21");
    EXPECT_EQ(store.ledger_for_date("2026-12-20"_day), today);
    EXPECT_EQ(store.ledger_for_date("2026-12-15"_day).size(), 1u);
    EXPECT_EQ(store.ledger_completed_day("claude"), "2026-12-21");
}

namespace {

// A tool whose logs have no reader here is filed a day at a time, west of UTC in the evening
// too: each local day holds what the tool's own daily listing holds, a conversation across
// midnight split at it; unchanged logs cost no run, grown ones are read again.
TEST(CcusagePeer, ToolsWithoutOurReaderAreFiledDayByDay) {
    REQUIRE_CCUSAGE();
    Peer p("America/Los_Angeles");
    auto s = config::load_settings({{"HOME", p.home.str()}, {"KESTROVA_VENDOR_DIR", VENDOR},
                                    {"KESTROVA_DB_PATH", p.home.str("data/k.db")}, {"KESTROVA_LEDGER_DAYS", "7"}});
    const std::string db = p.home.str(".local/share/opencode/opencode.db");
    // 23:30 and 00:30 local, then noon: UTC's date is the 20th for all three.
    kestrova::testing::opencode_messages(db, {{"m1", "ses_a", "2026-12-20T07:30:00Z", 1},
                           {"m2", "ses_a", "2026-12-20T08:30:00Z", 2},
                           {"m3", "ses_b", "2026-12-20T20:00:00Z", 3}});
    recording::Store store(s.DB_PATH);
    LedgerSweeper sweeper({s, p.env, nullptr});
    auto first = sweeper.sweep(store, "2026-12-20");
    EXPECT_EQ(first.swept, std::vector<std::string>{"opencode"});
    EXPECT_TRUE(first.failed.empty());

    auto sum = [&](const std::string& day) {
        std::map<std::string, long long> by;
        for (const auto& r : store.ledger_for_date(util::Day::parse(day).value())) {
            EXPECT_EQ(r.slug, "opencode");
            EXPECT_EQ(r.tool, "OpenCode");
            by[r.conversation_id] += r.tokens.total;
        }
        return by;
    };
    EXPECT_EQ(sum("2026-12-19"), (std::map<std::string, long long>{{"ses_a", 1200}}));
    EXPECT_EQ(sum("2026-12-20"), (std::map<std::string, long long>{{"ses_a", 2400}, {"ses_b", 3600}}));
    for (const char* day : {"2026-12-19", "2026-12-20"}) {
        auto theirs = fetch_ccusage_day_by_agent(s, util::Day::parse(day).value(), p.env);
        ASSERT_TRUE(theirs.count("opencode")) << day;
        long long ours = 0;
        double cost = 0;
        for (const auto& r : store.ledger_for_date(util::Day::parse(day).value())) {
            ours += r.tokens.total;
            cost += r.cost_usd.value_or(0);
        }
        EXPECT_EQ(ours, theirs["opencode"]["totalTokens"].get<long long>()) << day;
        EXPECT_NEAR(cost, theirs["opencode"]["totalCost"].get<double>(), 1e-9) << day;
    }

    auto idle = sweeper.sweep(store, "2026-12-20");
    EXPECT_TRUE(idle.swept.empty());
    EXPECT_EQ(idle.skipped.size(), LEDGER_TOOLS.size());

    kestrova::testing::opencode_messages(db, {{"m4", "ses_b", "2026-12-20T21:00:00Z", 1}});
    auto grown = sweeper.sweep(store, "2026-12-20");
    EXPECT_EQ(grown.swept, std::vector<std::string>{"opencode"});
    EXPECT_EQ(sum("2026-12-20"), (std::map<std::string, long long>{{"ses_a", 2400}, {"ses_b", 4800}}));
    EXPECT_EQ(sum("2026-12-19"), (std::map<std::string, long long>{{"ses_a", 1200}}));
}

}  // namespace

namespace {

// The ledger keeps every report the pinned tool has, each under the catalogue's name of its
// assistant, and the catalogue has an assistant for each.
TEST(CcusagePeer, TheLedgerHasEveryReportOfTheToolAndTheCatalogueEachAssistant) {
    REQUIRE_CCUSAGE();
    Peer p("UTC");
    auto help = run_npx(p.s, {"ccusage", "--help"}, 30, p.env).stdout_text;
    std::vector<std::string> reports;
    bool in_commands = false;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("COMMANDS:", 0) == 0) in_commands = true;
        else if (in_commands && line.empty()) break;
        else if (in_commands) {
            std::istringstream words(line);
            std::string name;
            words >> name;
            // The grouped views are not assistants.
            if (!name.empty() && name != "daily" && name != "monthly" && name != "weekly" && name != "session" &&
                name != "blocks" && name != "statusline")
                reports.push_back(name);
        }
    }
    std::vector<std::string> ours;
    for (const auto& t : LEDGER_TOOLS) ours.emplace_back(t.slug);
    EXPECT_EQ(ours, reports) << help;

    detection::Catalogue catalogue(p.s);
    for (const auto& t : LEDGER_TOOLS) {
        auto d = catalogue.by_tool().find(std::string(t.tool));
        ASSERT_NE(d, catalogue.by_tool().end()) << t.tool;
        EXPECT_EQ(d->second->ccusage_slug(), std::optional<std::string_view>(t.slug)) << t.tool;
    }
}

}  // namespace

namespace {

// A tool that lists a conversation whole (Qwen Code) files it under the day of its last
// activity, less what its earlier days hold: resumed the next day, each day has its own part and
// nothing is counted twice.
TEST(CcusagePeer, AConversationListedWholeIsNeverCountedTwice) {
    REQUIRE_CCUSAGE();
    Peer p("Asia/Kolkata");
    auto s = config::load_settings({{"HOME", p.home.str()}, {"KESTROVA_VENDOR_DIR", VENDOR},
                                    {"KESTROVA_DB_PATH", p.home.str("data/k.db")}, {"KESTROVA_LEDGER_DAYS", "7"}});
    const std::string chat = ".qwen/projects/-p-my-proj/chats/q1.jsonl";
    auto reply = [&](const std::string& uuid, const std::string& at, long long prompt) {
        return kestrova::testing::qwen_reply("q1", uuid, at, "/p/my.proj", prompt, 100);
    };
    // 10:00 local on the 19th (04:30 UTC).
    p.write(chat, {reply("a", "2026-12-19T04:30:00.000Z", 1000)});
    recording::Store store(s.DB_PATH);
    LedgerSweeper first_day({s, p.env, nullptr});
    EXPECT_EQ(first_day.sweep(store, "2026-12-19").swept, std::vector<std::string>{"qwen"});
    auto day_total = [&](const char* day) {
        long long t = 0;
        for (const auto& r : store.ledger_for_date(util::Day::parse(day).value()))
            if (r.slug == "qwen") t += r.tokens.total;
        return t;
    };
    EXPECT_EQ(day_total("2026-12-19"), 1100);

    // Resumed at 00:30 local on the 20th (19:00 UTC of the 19th).
    p.home.write(chat, kestrova::testing::jsonl({reply("a", "2026-12-19T04:30:00.000Z", 1000),
                                                 reply("b", "2026-12-19T19:00:00.000Z", 2000)}));
    LedgerSweeper next_day({s, p.env, nullptr});
    next_day.sweep(store, "2026-12-20");
    EXPECT_EQ(day_total("2026-12-19"), 1100);
    EXPECT_EQ(day_total("2026-12-20"), 2100);
    auto rows = store.ledger_for_date("2026-12-20"_day);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].tool, "Qwen Code");
    EXPECT_EQ(rows[0].conversation_id, "q1");
    // And so the days agree with the tool's own daily report.
    for (const char* day : {"2026-12-19", "2026-12-20"}) {
        auto theirs = fetch_ccusage_day_by_agent(s, util::Day::parse(day).value(), p.env);
        ASSERT_TRUE(theirs.count("qwen")) << day;
        EXPECT_EQ(day_total(day), theirs["qwen"]["totalTokens"].get<long long>()) << day;
    }
}

}  // namespace

namespace {

// The first reading of a history says how far it has come, in bytes of log, from 0 to all of
// them; a later sweep of a small history says nothing. The progress a live process leaves is
// what every view reads; one a process that is gone left is not.
TEST(CcusagePeer, TheFirstSweepSaysHowFarItHasCome) {
    REQUIRE_CCUSAGE();
    ScopedTz tz("UTC");
    TempDir home;
    auto s = config::load_settings({{"HOME", home.str()}, {"KESTROVA_VENDOR_DIR", VENDOR},
                                    {"KESTROVA_DB_PATH", home.str("data/k.db")}, {"KESTROVA_LEDGER_DAYS", "7"}});
    config::Environment env{{"HOME", home.str()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"TZ", "UTC"}};
    std::filesystem::create_directories(home.str(".claude/projects/-home-u-proj"));
    std::uintmax_t bytes = 0;
    for (int i = 0; i < 30; ++i) {
        const std::string conv = "conv" + std::to_string(i);
        const std::string path = home.str(".claude/projects/-home-u-proj/" + conv + ".jsonl");
        std::ofstream(path) << kestrova::testing::jsonl(
            {kestrova::testing::claude_reply_line("2026-12-20T10:00:00.000Z", "m" + std::to_string(i), 100, 10, 0, 0, conv)});
        bytes += std::filesystem::file_size(path);
    }
    recording::Store store(s.DB_PATH);
    LedgerSweeper sweeper({s, env, nullptr});
    std::vector<std::pair<SweepProgress, bool>> told;
    sweeper.on_progress([&](const SweepProgress& p, bool first) { told.emplace_back(p, first); });
    sweeper.sweep(store, "2026-12-20");
    ASSERT_GE(told.size(), 3u);
    EXPECT_EQ(told.front().first.read, 0u);
    for (const auto& [p, first] : told) {
        EXPECT_TRUE(first);
        EXPECT_EQ(p.total, bytes);
    }
    for (std::size_t i = 1; i < told.size(); ++i) EXPECT_GE(told[i].first.read, told[i - 1].first.read);
    EXPECT_EQ(told.back().first.read, bytes);
    EXPECT_GT(told[told.size() / 2].first.percent(), 0);

    told.clear();
    std::ofstream(home.str(".claude/projects/-home-u-proj/conv0.jsonl"), std::ios::app)
        << kestrova::testing::jsonl({kestrova::testing::claude_reply_line("2026-12-20T11:00:00.000Z", "x", 1, 1, 0, 0, "conv0")});
    sweeper.sweep(store, "2026-12-20");
    EXPECT_TRUE(told.empty()) << "a small later sweep is not told";

    const std::string path = sweep_progress_path(s);
    EXPECT_EQ(first_sweep_percent(s), std::nullopt);
    write_sweep_progress(path, {40, 100});
    EXPECT_EQ(first_sweep_percent(s), 40);
    // The same file from a process that has ended.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    std::ofstream(path) << "{\"pid\": " << gone << ", \"read\": 40, \"total\": 100}";
    EXPECT_EQ(first_sweep_percent(s), std::nullopt);
    clear_sweep_progress(path);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
