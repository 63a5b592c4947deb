// `kestrova today` on a database the real monitor writes: stand-in tools, the real ccusage from
// packaging/vendor behind a node that notes each run, compact Claude Code logs in a temp HOME.
#include <fcntl.h>
#include <sys/stat.h>

#include "monitor_fixture.h"

#include "recording/store.h"
#include "support/claude_log.h"

using namespace kestrova::testing::e2e;
using kestrova::testing::claude_reply_line;
using kestrova::util::Json;
namespace util = kestrova::util;

namespace {

struct TodayTest : MonitorTest {
    fs::path vendor = tmp.path() / "vendor";
    fs::path runs_file = tmp.path() / "tool-runs";

    void SetUp() override {
        MonitorTest::SetUp();
        price_with_real_ccusage();
        if (HasFatalFailure()) return;
        // The vendor folder's node notes the report it is asked for, then runs the real one.
        fs::create_directories(vendor);
        fs::create_directory_symlink(kestrova::testing::CCUSAGE_VENDOR + "/node_modules", vendor / "node_modules");
        std::ofstream(vendor / "node") << "#!/bin/sh\necho \"$2\" >> '" << runs_file.string() << "'\nexec '"
                                       << fs::canonical(kestrova::testing::CCUSAGE_VENDOR + "/node").string()
                                       << "' \"$@\"\n";
        fs::permissions(vendor / "node", fs::perms::owner_all);
    }

    struct Output {
        int status;
        std::string out, err;
    };

    Output today(const std::vector<std::string>& args, const std::map<std::string, std::string>& more = {}) {
        static int n = 0;
        ++n;
        auto env_today = env();
        for (const auto& [k, v] : more) env_today[k] = v;
        env_today["KESTROVA_VENDOR_DIR"] = vendor.string();
        std::vector<std::string> argv = {KESTROVA_BIN, "today"};
        argv.insert(argv.end(), args.begin(), args.end());
        fs::path o = tmp.path() / ("today" + std::to_string(n) + ".out"), e = tmp.path() / ("today" + std::to_string(n) + ".err");
        Child c(argv, tmp.path(), env_today, o, e);
        int status = c.wait(60s);
        return {status, read_file(o), read_file(e)};
    }

    // Terminal columns of UTF-8 text.
    static std::size_t columns(const std::string& s) {
        return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    }

    Json today_json(const std::vector<std::string>& args = {}) {
        auto r = today(args);
        EXPECT_EQ(r.status, 0) << r.err;
        auto j = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
        return j;
    }

    int runs(const std::string& slug) const {
        std::ifstream in(runs_file);
        int count = 0;
        for (std::string line; std::getline(in, line);) count += line == slug;
        return count;
    }

    fs::path claude_project_dir() const { return kestrova::testing::claude_project_dir(home, project); }

    void write_conversation(const std::string& id, util::TimePoint from, util::TimePoint to, long long scale) {
        std::vector<Json> lines = {
            claude_reply_line(kestrova::testing::claude_timestamp(from), id + "-1", 100 * scale, 40 * scale, 0, 0, id),
            claude_reply_line(kestrova::testing::claude_timestamp(to), id + "-2", 50 * scale, 60 * scale, 0, 0, id),
        };
        fs::create_directories(claude_project_dir());
        std::ofstream(claude_project_dir() / (id + ".jsonl")) << kestrova::testing::jsonl(lines);
    }

    Row only_row(pid_t pid) {
        auto rows = rows_of(db, pid);
        return rows.size() == 1 ? rows[0] : Row{};
    }

    static const Json* row_with_id(const Json& payload, const std::optional<std::string>& id) {
        for (const auto& r : payload["sessions"])
            if (id && r["id"].is_number_integer() && std::to_string(r["id"].get<long long>()) == *id) return &r;
        return nullptr;
    }
};

TEST_F(TodayTest, OpenSessionsAreLiveWithTheirOwnConversationsThenShowStoredFigures) {
    auto m = monitor();
    auto first = tool("claude", {});
    ASSERT_TRUE(eventually([&] { return only_row(first.pid()).size(); })) << read_file(err(1));
    // The second starts clearly later, so its window is the shorter one.
    std::this_thread::sleep_for(1200ms);
    auto second = tool("claude", {});
    const pid_t a = first.pid(), b = second.pid();
    ASSERT_TRUE(eventually([&] { return only_row(b).size(); })) << read_file(err(1));
    auto ta = *util::parse_instant(*only_row(a)["started_at"]);
    auto tb = *util::parse_instant(*only_row(b)["started_at"]);
    ASSERT_LT(ta + 500ms, tb);
    write_conversation("conv-a", ta + 100ms, ta + 400ms, 1);
    write_conversation("conv-b", tb + 100ms, tb + 400ms, 3);
    kestrova::testing::sleep_until_clock(tb + 1500ms);

    Json live = today_json({"--json"});
    EXPECT_EQ(runs("claude"), 1) << "one listing serves both open sessions";
    EXPECT_EQ(live["date"], util::today_local().text());
    ASSERT_EQ(live["sessions"].size(), 2u) << live.dump(2);
    const Json* ra = row_with_id(live, only_row(a)["id"]);
    const Json* rb = row_with_id(live, only_row(b)["id"]);
    ASSERT_TRUE(ra && rb) << live.dump(2);
    for (const Json* r : {ra, rb}) {
        EXPECT_EQ((*r)["is_live"], true);
        EXPECT_EQ((*r)["status"], "live");
        EXPECT_EQ((*r)["tool"], "Claude Code CLI");
        EXPECT_TRUE((*r)["ended_at"].is_null());
    }
    // The newest session asks first and keeps its own conversation from the older one.
    EXPECT_EQ((*rb)["conversation_id"], "conv-b");
    EXPECT_EQ((*ra)["conversation_id"], "conv-a");
    EXPECT_EQ(live["totals"]["session_count"], 2);
    EXPECT_GT(live["totals"]["live_cost_total"].get<double>(), 0.0);
    EXPECT_EQ(live["totals"]["total_cost"].get<double>(), 0.0);
    EXPECT_EQ(live["totals"]["total_tokens"], (*ra)["tokens_total"].get<long long>() + (*rb)["tokens_total"].get<long long>());

    // The newer one ends and is enriched first, so each keeps its own conversation.
    second.kill_now();
    ASSERT_TRUE(eventually([&] { return only_row(b)["enrichment_status"] == "matched"; }, 40s)) << read_file(err(1));
    first.kill_now();
    ASSERT_TRUE(eventually([&] { return only_row(a)["enrichment_status"] == "matched"; }, 40s)) << read_file(err(1));
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);

    fs::remove(runs_file);
    Json closed = today_json({"--json"});
    EXPECT_EQ(runs("claude"), 0) << "closed rows need no listing";
    ASSERT_EQ(closed["sessions"].size(), 2u) << closed.dump(2);
    for (pid_t pid : {a, b}) {
        Row stored = only_row(pid);
        const Json* r = row_with_id(closed, stored["id"]);
        ASSERT_TRUE(r) << closed.dump(2);
        EXPECT_EQ((*r)["is_live"], false);
        EXPECT_EQ((*r)["status"], "matched");
        EXPECT_EQ((*r)["display_status"], "closed");
        EXPECT_EQ(std::to_string((*r)["tokens_total"].get<long long>()), stored["tokens_total"]);
        EXPECT_NEAR((*r)["cost_usd"].get<double>(), std::stod(*stored["cost_usd"]), 1e-12);
        EXPECT_EQ((*r)["conversation_id"], stored["enrichment_external_id"]);
    }
    EXPECT_EQ((*row_with_id(closed, only_row(b)["id"]))["conversation_id"], "conv-b");
    EXPECT_EQ(closed["totals"]["live_cost_total"].get<double>(), 0.0);

    // The text report: the same day, plain (not a terminal), within the 80 columns COLUMNS says;
    // piped without it, every value whole.
    auto text = today({}, {{"COLUMNS", "80"}});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find("\x1b["), std::string::npos);
    EXPECT_NE(text.out.find("Claude Code CLI"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("closed"), std::string::npos) << text.out;
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(columns(line), 80u) << line;
    EXPECT_EQ(today({}).out.find("\u2026"), std::string::npos) << "nothing is cut in a pipe";
}

TEST_F(TodayTest, ANoiseDayIsEmptyUnlessAllIsAsked) {
    {
        kestrova::recording::Store store(db);
        int pid = 4000;
        // Local noon, so the rows are on that date in any zone.
        const auto noon = kestrova::util::local_midnight(*kestrova::util::Day::parse("2026-03-01")) + std::chrono::hours{12};
        for (const char* status : {"lost", "too_short", "duplicate"}) {
            auto id = store.open_session(kestrova::recording::Event(
                "Claude Code", kestrova::recording::EventType::SESSION_STARTED, "cli",
                Json{{"pid", ++pid}, {"repo", "/home/u/proj"}}, kestrova::util::format_iso_utc(noon)));
            store.close_session(id, kestrova::util::format_iso_utc(noon + std::chrono::seconds{30}));
            store.update_enrichment(id, {{"enrichment_status", std::string(status)}});
        }
    }
    Json hidden = today_json({"--json", "--date", "2026-03-01"});
    EXPECT_TRUE(hidden["sessions"].empty()) << hidden.dump(2);
    EXPECT_EQ(hidden["hidden_noise_count"], 3);
    EXPECT_EQ(hidden["totals"]["active_tools"], 0);  // counted before grouping, after the noise is gone
    auto text = today({"--date", "2026-03-01"});
    EXPECT_NE(text.out.find("No sessions recorded for this date"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("3 hidden"), std::string::npos) << text.out;

    Json all = today_json({"--json", "--date", "2026-03-01", "--all"});
    ASSERT_EQ(all["sessions"].size(), 3u) << all.dump(2);
    EXPECT_EQ(all["hidden_noise_count"], 0);
    std::set<std::string> statuses;
    for (const auto& r : all["sessions"]) statuses.insert(r["display_status"]);
    EXPECT_EQ(statuses, (std::set<std::string>{"lost", "too_short", "duplicate"}));

    // The command line refuses a date it cannot read (the dashboard's API keeps its own rule).
    EXPECT_EQ(today({"--json", "--date", "not-a-date"}).status, 2);

    // A database that cannot be opened: one line naming the file.
    std::ofstream(tmp.path() / "junk.db") << std::string(4096, 'x');
    fs::permissions(tmp.path() / "junk.db", fs::perms(0600));  // nothing to narrow, so one line
    extra_env["KESTROVA_DB_PATH"] = (tmp.path() / "junk.db").string();
    auto bad = today({});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
    EXPECT_NE(bad.err.find("junk.db"), std::string::npos) << bad.err;
}

// A Codex token line as Codex writes it: the running total and the turn's own figure.
Json codex_tokens(const std::string& ts, long long in, long long cached, long long out, long long turn_in,
                  long long turn_cached, long long turn_out) {
    auto usage = [](long long i, long long c, long long o) {
        return Json{{"input_tokens", i}, {"cached_input_tokens", c}, {"output_tokens", o}, {"reasoning_output_tokens", 0},
                    {"total_tokens", i + o}};
    };
    return Json{{"timestamp", ts},
                {"type", "event_msg"},
                {"payload", {{"type", "token_count"},
                             {"info", {{"total_token_usage", usage(in, cached, out)},
                                       {"last_token_usage", usage(turn_in, turn_cached, turn_out)},
                                       {"model_context_window", 272000}}}}}};
}

Json codex_meta(const std::string& ts, const std::string& originator, const std::string& cwd) {
    return Json{{"timestamp", ts},
                {"type", "session_meta"},
                {"payload", {{"id", "0199" + ts.substr(0, 10)}, {"timestamp", ts}, {"cwd", cwd}, {"originator", originator},
                             {"cli_version", "0.40.0"}}}};
}

Json codex_context(const std::string& ts, const std::string& cwd) {
    return Json{{"timestamp", ts}, {"type", "turn_context"}, {"payload", {{"cwd", cwd}, {"model", "gpt-5-codex"}}}};
}

// A past day in a zone east of UTC, so the local day and the UTC day differ near midnight.
// Codex process rows are stored for the day; the day is shown per conversation instead, each
// named by its rollout's originator, and a chat resumed from an earlier day counts only that
// day's turns from its first line of the day.
TEST_F(TodayTest, ACodexDayIsShownPerConversation) {
    const std::string day = "2026-03-10";
    extra_env["TZ"] = "Asia/Tokyo";
    {
        kestrova::recording::Store store(db);
        struct Stored {
            const char* tool;
            const char* source;
            int pid;
            const char* start;
            const char* end;
            const char* conversation;
        } stored[] = {
            {"Codex Desktop", "desktop", 5001, "2026-03-10T00:50:00+00:00", "2026-03-10T01:30:00+00:00", "stale-desktop"},
            // The process that ran the CLI chat, with stale figures of its own.
            {"Codex CLI", "cli", 5002, "2026-03-10T02:50:00+00:00", "2026-03-10T03:30:00+00:00",
             "2026/03/10/rollout-2026-03-10T12-00-00-cli"},
            {"Claude Code", "cli", 5003, "2026-03-10T04:00:00+00:00", "2026-03-10T04:30:00+00:00", "claude-conv"},
        };
        for (const auto& s : stored) {
            auto id = store.open_session(kestrova::recording::Event(
                s.tool, kestrova::recording::EventType::SESSION_STARTED, s.source,
                Json{{"pid", s.pid}, {"repo", "/home/u/stored"}, {"terminal", "kitty"}, {"command", std::string(s.tool) + " run"}},
                s.start));
            store.close_session(id, s.end);
            store.update_enrichment(id, {{"enrichment_status", std::string("matched")},
                                         {"enrichment_external_id", std::string(s.conversation)},
                                         {"tokens_input", std::int64_t{900000}},
                                         {"tokens_total", std::int64_t{900000}},
                                         {"cost_usd", 9.0}});
        }
    }

    const std::string desktop_id = "2026/03/10/rollout-2026-03-10T10-00-00-desktop";
    const std::string cli_id = "2026/03/10/rollout-2026-03-10T12-00-00-cli";
    const std::string resumed_id = "2026/03/02/rollout-2026-03-02T14-00-00-resumed";
    const std::string old_id = "2026/03/02/rollout-2026-03-02T15-00-00-old";
    auto write_rollout = [&](const std::string& id, const std::vector<Json>& lines) {
        fs::path file = home / ".codex" / "sessions" / (id + ".jsonl");
        fs::create_directories(file.parent_path());
        std::ofstream(file) << kestrova::testing::jsonl(lines);
        // ccusage passes over a rollout by its modification time: that of its last line.
        auto t = util::parse_instant(lines.back()["timestamp"].get<std::string>());
        ASSERT_TRUE(t);
        auto us = t->time_since_epoch().count();
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = us / 1'000'000;
        times[0].tv_nsec = times[1].tv_nsec = (us % 1'000'000) * 1000;
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    };
    write_rollout(desktop_id, {codex_meta("2026-03-10T01:00:00.000Z", "Codex Desktop", "/home/u/app"),
                               codex_context("2026-03-10T01:00:01.000Z", "/home/u/app"),
                               codex_tokens("2026-03-10T01:00:05.000Z", 10000, 2000, 1000, 10000, 2000, 1000)});
    write_rollout(cli_id, {codex_meta("2026-03-10T03:00:00.000Z", "codex_cli_rs", "/home/u/cli"),
                           codex_context("2026-03-10T03:00:01.000Z", "/home/u/cli"),
                           codex_tokens("2026-03-10T03:00:05.000Z", 5000, 1000, 400, 5000, 1000, 400)});
    // Begun on 2 March; a turn late on the 9th (local); resumed on the 10th from 08:29 local,
    // which is still the 9th in UTC.
    write_rollout(resumed_id, {codex_meta("2026-03-02T05:00:00.000Z", "codex_cli_rs", "/home/u/resumed"),
                               codex_context("2026-03-02T05:00:01.000Z", "/home/u/resumed"),
                               codex_tokens("2026-03-02T05:00:05.000Z", 10000, 2000, 1000, 10000, 2000, 1000),
                               codex_tokens("2026-03-09T14:00:00.000Z", 13000, 4000, 1300, 3000, 2000, 300),
                               codex_context("2026-03-09T23:29:00.000Z", "/home/u/resumed"),
                               codex_tokens("2026-03-09T23:30:00.000Z", 17000, 7000, 1800, 4000, 3000, 500),
                               codex_tokens("2026-03-10T02:00:00.000Z", 19000, 8000, 2000, 2000, 1000, 200)});
    // Finished before the day: not listed.
    write_rollout(old_id, {codex_meta("2026-03-02T06:00:00.000Z", "Codex Desktop", "/home/u/old"),
                           codex_tokens("2026-03-02T06:00:05.000Z", 7000, 0, 700, 7000, 0, 700)});

    Json payload = today_json({"--json", "--date", day});
    ASSERT_EQ(payload["date"], day);
    EXPECT_EQ(runs("codex"), 1) << "the listing comes from the real ccusage";
    std::map<std::string, Json> chats;
    std::vector<std::string> others;
    for (const auto& r : payload["sessions"]) {
        if (r["tool"].get<std::string>().starts_with("Codex")) {
            EXPECT_EQ(r["id"], "conv:" + r["conversation_id"].get<std::string>()) << r.dump(2);
            chats[r["conversation_id"].get<std::string>()] = r;
        } else {
            others.push_back(r["tool"]);
        }
    }
    EXPECT_EQ(others, std::vector<std::string>{"Claude Code CLI"}) << payload.dump(2);
    ASSERT_EQ(chats.size(), 3u) << payload.dump(2);
    ASSERT_TRUE(chats.count(desktop_id) && chats.count(cli_id) && chats.count(resumed_id)) << payload.dump(2);

    // Only the process that ran a chat lends it its terminal and life; a chat no process of the
    // day ran (the resumed one) has the log's span, said to be one.
    struct Want {
        std::string id, tool, repo;
        Json terminal;
        std::string started_at, last;
        long long input, cache_read, output;
        double process_seconds;  // 0: the log's span
    } wants[] = {
        {desktop_id, "Codex Desktop", "/home/u/app", "desktop", "2026-03-10T01:00:00.000Z", "2026-03-10T01:00:05Z", 8000, 2000, 1000, 0},
        {cli_id, "Codex CLI", "/home/u/cli", "kitty", "2026-03-10T03:00:00.000Z", "2026-03-10T03:00:05Z", 4000, 1000, 400, 2400},
        {resumed_id, "Codex CLI", "/home/u/resumed", nullptr, "2026-03-09T23:29:00.000Z", "2026-03-10T02:00:00Z",
         (4000 - 3000) + (2000 - 1000), 3000 + 1000, 500 + 200, 0},
    };
    long long codex_tokens_sum = 0;
    for (const auto& w : wants) {
        SCOPED_TRACE(w.id);
        const Json& r = chats[w.id];
        EXPECT_EQ(r["tool"], w.tool);
        EXPECT_EQ(r["origin"], w.tool == "Codex Desktop" ? "desktop" : "cli");
        EXPECT_EQ(r["repo"], w.repo);
        EXPECT_EQ(r["terminal"], w.terminal);
        EXPECT_EQ(r["started_at"], w.started_at);
        ASSERT_TRUE(r["ended_at"].is_string()) << r.dump(2);
        EXPECT_EQ(util::parse_instant(r["ended_at"].get<std::string>()), util::parse_instant(w.last));
        EXPECT_EQ(r["is_live"], false);
        EXPECT_EQ(r["status"], "matched");
        EXPECT_EQ(r["model"], "gpt-5-codex");
        EXPECT_EQ(r["tokens_input"], w.input);
        EXPECT_EQ(r["tokens_cache_read"], w.cache_read);
        EXPECT_EQ(r["tokens_output"], w.output);
        EXPECT_EQ(r["tokens_total"], w.input + w.cache_read + w.output);
        EXPECT_GT(r["cost_usd"].get<double>(), 0.0);
        const double span = util::to_epoch_seconds(*util::parse_instant(w.last)) -
                            util::to_epoch_seconds(*util::parse_instant(w.started_at));
        EXPECT_NEAR(r["duration_seconds"].get<double>(), w.process_seconds ? w.process_seconds : span, 1.0);
        EXPECT_EQ(r["duration_from_log"], w.process_seconds == 0) << r.dump(2);
        codex_tokens_sum += r["tokens_total"].get<long long>();
    }
    // The stored Codex figures are gone from the totals; the Claude Code row's remain.
    EXPECT_EQ(payload["totals"]["session_count"], 4);
    EXPECT_EQ(payload["totals"]["total_tokens"], codex_tokens_sum + 900000);
}

}  // namespace

// Another account on the machine reads nothing of ours: a data folder left wider by an older
// version is narrowed at the next start (folders 0700, files 0600; the views' links keep the
// assistants' own modes), and what the program writes from then on is owner-only.
// A date the command line cannot read is said, not shown as an empty day; so is any usage error.
TEST_F(TodayTest, DatesAndUsageErrorsAreTold) {
    kestrova::recording::Store(db).close();
    for (const char* bad : {"2026/12/14", "2025-13-45", "tomorrow", "-", "-1x"}) {
        auto r = today({"--date", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.err, std::string("kestrova: today --date must be YYYY-MM-DD, today, yesterday or -N (days back), not '") +
                             bad + "'\n");
        EXPECT_TRUE(r.out.empty()) << bad;
    }
    const std::string yesterday = (kestrova::util::today_local() - 1).text();
    EXPECT_EQ(today_json({"--json", "--date", "yesterday"})["date"], yesterday);
    EXPECT_EQ(today_json({"--json", "--date", "-1"})["date"], yesterday);
    EXPECT_EQ(today_json({"--json", "--date", "today"})["date"], kestrova::util::today_local().text());
    EXPECT_EQ(today({"--no-such-flag"}).status, 2);
    EXPECT_EQ(today({"--date"}).status, 2);
    auto help = today({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--date"), std::string::npos);
}

TEST_F(TodayTest, TheDataFolderIsTheUsersAlone) {
    const fs::path data = fs::path(db).parent_path();
    // A view of a process that still runs (this one), so the program keeps it.
    const std::string own = std::to_string(::getpid()) + ".0";
    const fs::path views = data / "views" / own / "claude-2026-12-01";
    fs::create_directories(views);
    const fs::path log = tmp.path() / "a-log.jsonl";
    std::ofstream(log) << "{}\n";
    fs::permissions(log, fs::perms(0644));
    fs::create_hard_link(log, views / "a-log.jsonl");
    std::ofstream(data / "kestrova.db");
    std::ofstream(data / "kestrova.log") << "an older agent's log\n";
    fs::permissions(data / "kestrova.log", fs::perms(0644));
    // Every other file the agent keeps there, as an older version left them.
    const std::vector<std::string> files{"telemetry-settings.json", "telemetry-token", "budget-alerts.json",
                                         "agent-status.json",       "credentials.json", "ccusage-config.json",
                                         "monitor.lock",            "kestrova.log.1"};
    for (const auto& name : files) {
        std::ofstream(data / name) << "{}\n";
        fs::permissions(data / name, fs::perms(0644));
    }
    for (const auto& [path, mode] : std::vector<std::pair<fs::path, int>>{
             {data, 0755}, {data / "views", 0755}, {data / "views" / own, 0775}, {views, 0755},
             {data / "kestrova.db", 0644}})
        fs::permissions(path, fs::perms(mode));

    auto mode = [](const fs::path& p) { return static_cast<int>(fs::status(p).permissions()) & 0777; };
    // Looking changes nothing: a read command narrows no mode and says nothing.
    auto r = today({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mode(data), 0755);
    EXPECT_EQ(mode(data / "kestrova.log"), 0644);
    // The program that writes there narrows it when it starts.
    const auto started = [&] {
        auto m = monitor();
        const fs::path said = err(MonitorTest::runs);
        EXPECT_TRUE(eventually([&] { return read_file(said).find("watching") != std::string::npos; }, 30s))
            << read_file(said);
        m.signal(SIGTERM);
        EXPECT_EQ(m.wait(30s), 0);
        return read_file(said);
    };
    const std::string first = started();
    EXPECT_EQ(mode(data), 0700);
    for (const fs::path& p : {data / "views", data / "views" / own, views}) EXPECT_EQ(mode(p), 0700) << p;
    EXPECT_EQ(mode(log), 0644) << "the assistant's own file keeps its mode";
    EXPECT_EQ(mode(data / "kestrova.db"), 0600);
    EXPECT_EQ(mode(data / "kestrova.log"), 0600);
    for (const auto& name : files) EXPECT_EQ(mode(data / name), 0600) << name;
    EXPECT_NE(first.find("readable by this user only"), std::string::npos) << first;
    // Nothing to narrow the second time.
    EXPECT_EQ(started().find("readable by this user only"), std::string::npos);

    // A database kept in a folder shared with other files leaves that folder and those files alone.
    const fs::path shared = tmp.path() / "shared";
    fs::create_directories(shared);
    std::ofstream(shared / "notes.txt") << "mine\n";
    fs::permissions(shared, fs::perms(0755));
    fs::permissions(shared / "notes.txt", fs::perms(0644));
    std::ofstream(shared / "usage.db");
    fs::permissions(shared / "usage.db", fs::perms(0644));
    extra_env["KESTROVA_DB_PATH"] = (shared / "usage.db").string();
    started();
    EXPECT_EQ(mode(shared), 0755);
    EXPECT_EQ(mode(shared / "notes.txt"), 0644);
    EXPECT_EQ(mode(shared / "usage.db"), 0600);
}
