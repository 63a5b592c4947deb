// `kestrova today` on a database the real monitor writes: stand-in tools, the real ccusage from
// packaging/vendor behind a node that notes each run, compact Claude Code logs in a temp HOME.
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
        ASSERT_TRUE(kestrova::testing::ccusage_available())
            << "ccusage@20.0.24 is not installed in " << kestrova::testing::CCUSAGE_VENDOR << " (run scripts/setup)";
        extra_env["KESTROVA_MIN_ENRICH_DURATION"] = "1";
        extra_env["CLAUDE_CONFIG_DIR"] = (home / ".claude").string();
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

    Output today(const std::vector<std::string>& args) {
        static int n = 0;
        ++n;
        auto env_today = env();
        env_today["KESTROVA_VENDOR_DIR"] = vendor.string();
        std::vector<std::string> argv = {KESTROVA_BIN, "today"};
        argv.insert(argv.end(), args.begin(), args.end());
        fs::path o = tmp.path() / ("today" + std::to_string(n) + ".out"), e = tmp.path() / ("today" + std::to_string(n) + ".err");
        Child c(argv, tmp.path(), env_today, o, e);
        int status = c.wait(60s);
        return {status, read_file(o), read_file(e)};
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

    fs::path claude_project_dir() const {
        std::string key = fs::canonical(project).string();
        for (char& c : key)
            if (c == '/' || c == '_') c = '-';
        return home / ".claude" / "projects" / key;
    }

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
    std::this_thread::sleep_until(std::chrono::system_clock::time_point((tb + 1500ms).time_since_epoch()));

    Json live = today_json({"--json"});
    EXPECT_EQ(runs("claude"), 1) << "one listing serves both open sessions";
    EXPECT_EQ(live["date"], util::today_local());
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

    // The text report: the same day, plain (not a terminal), within 80 columns.
    auto text = today({});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find("\x1b["), std::string::npos);
    EXPECT_NE(text.out.find("Claude Code CLI"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("closed"), std::string::npos) << text.out;
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST_F(TodayTest, ANoiseDayIsEmptyUnlessAllIsAsked) {
    {
        kestrova::recording::Store store(db);
        int pid = 4000;
        for (const char* status : {"lost", "too_short", "duplicate"}) {
            auto id = store.open_session(kestrova::recording::Event(
                "Claude Code", kestrova::recording::EventType::SESSION_STARTED, "cli",
                Json{{"pid", ++pid}, {"repo", "/home/u/proj"}}, "2026-03-01T12:00:00+00:00"));
            store.close_session(id, "2026-03-01T12:00:30+00:00");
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

    Json not_a_date = today_json({"--json", "--date", "not-a-date"});
    EXPECT_EQ(not_a_date["date"], "not-a-date");
    EXPECT_TRUE(not_a_date["sessions"].empty());
    EXPECT_EQ(not_a_date["hidden_noise_count"], 0);

    // A database that cannot be opened: one line naming the file.
    std::ofstream(tmp.path() / "junk.db") << std::string(4096, 'x');
    extra_env["KESTROVA_DB_PATH"] = (tmp.path() / "junk.db").string();
    auto bad = today({});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
    EXPECT_NE(bad.err.find("junk.db"), std::string::npos) << bad.err;
}

}  // namespace
