// A realistic day against the real monitor and the real ccusage: two overlapping interactive
// sessions in two folders, one resumed later, one-shot runs too short for a poll, a run made while
// the agent was stopped, a conversation on a model ccusage cannot price, Codex and Gemini
// conversations. After the agent's sweep every view of the day totals what the logs hold.
#include "monitor_fixture.h"

#include "recording/store.h"
#include "support/claude_log.h"
#include "support/tool_logs.h"

using namespace kestrova::testing::e2e;
using kestrova::testing::claude_reply_line;
using kestrova::testing::claude_timestamp;
using kestrova::util::Json;
namespace util = kestrova::util;

namespace {

struct LedgerTest : MonitorTest {
    // The programs run in UTC (below); the test reckons its days in the same zone.
    kestrova::testing::ScopedTz utc{"UTC"};
    fs::path project_b = tmp.path() / "project-b";
    fs::path prices = tmp.path() / "config" / "prices.json";

    void SetUp() override {
        MonitorTest::SetUp();
        price_with_real_ccusage();
        if (HasFatalFailure()) return;
        fs::create_directories(project_b);
        extra_env["KESTROVA_VENDOR_DIR"] = kestrova::testing::CCUSAGE_VENDOR;
        extra_env["KESTROVA_PRICES"] = prices.string();
        extra_env["TZ"] = "UTC";
        extra_env["NO_COLOR"] = "1";
        // A one-shot right after an interactive session in the same folder would otherwise be a
        // candidate for it: a conversation of one reply is a point, and a point counts as wholly
        // contained within the grace.
        extra_env["KESTROVA_ENRICHMENT_OVERLAP_GRACE"] = "0.5";
    }


    Json today_json(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"today", "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        auto j = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
        return j;
    }

    // ccusage's own daily report of `day` for a slug, in the same HOME and time zone.
    Json ccusage_day(const std::string& slug, const std::string& day) {
        const std::string vendor = kestrova::testing::CCUSAGE_VENDOR;
        std::vector<std::string> argv = {vendor + "/node", vendor + "/node_modules/ccusage/src/cli.js", slug, "daily",
                                         "--json", "--since", day, "--until", day, "--offline"};
        if (fs::exists(prices)) {
            argv.push_back("--config");
            argv.push_back((fs::path(db).parent_path() / "ccusage-config.json").string());
        }
        fs::path o = tmp.path() / ("ccusage-" + slug + ".out");
        Child c(argv, tmp.path(), env(), o);
        EXPECT_EQ(c.wait(60s), 0);
        auto j = Json::parse(read_file(o), nullptr, false);
        for (const auto& d : j.value("daily", Json::array()))
            if (d.value("date", "") == day) return d;
        return Json::object();
    }

    fs::path claude_dir(const fs::path& folder) const { return kestrova::testing::claude_project_dir(home, folder); }

    // Appends replies to a Claude Code conversation log, each `step` after the one before.
    void claude_replies(const fs::path& folder, const std::string& id, util::TimePoint at, int count,
                        const std::string& model = kestrova::testing::SONNET) {
        fs::create_directories(claude_dir(folder));
        std::ofstream out(claude_dir(folder) / (id + ".jsonl"), std::ios::app);
        static int msg = 0;
        for (int i = 0; i < count; ++i) {
            Json line = claude_reply_line(claude_timestamp(at + std::chrono::milliseconds(200 * i)),
                                          id + "-" + std::to_string(++msg), 300 + 10 * i, 120, 2000, 400, id,
                                          fs::canonical(folder).string());
            line["message"]["model"] = model;
            out << line.dump() << "\n";
        }
    }

    void codex_rollout(const std::string& rel, util::TimePoint at) {
        auto ts = [&](int s) { return claude_timestamp(at + std::chrono::seconds(s)); };
        auto token = [&](int s, long long in, long long cached, long long out) {
            Json total = {{"input_tokens", in}, {"cached_input_tokens", cached}, {"output_tokens", out},
                          {"reasoning_output_tokens", 0}, {"total_tokens", in + out}};
            return Json{{"timestamp", ts(s)},
                        {"type", "event_msg"},
                        {"payload", {{"type", "token_count"}, {"info", {{"total_token_usage", total}, {"last_token_usage", total}}}}}};
        };
        std::vector<Json> lines = {
            {{"timestamp", ts(0)},
             {"type", "session_meta"},
             {"payload", {{"id", "0199aaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}, {"timestamp", ts(0)}, {"cwd", project.string()},
                          {"originator", "codex_cli_rs"}, {"cli_version", "0.171.0"}}}},
            {{"timestamp", ts(1)}, {"type", "turn_context"}, {"payload", {{"cwd", project.string()}, {"model", "gpt-5-codex"}}}},
            token(2, 10000, 2000, 1000),
            token(3, 16000, 5000, 1600),
        };
        fs::create_directories((home / ".codex/sessions" / rel).parent_path());
        std::ofstream(home / ".codex/sessions" / (rel + ".jsonl")) << kestrova::testing::jsonl(lines);
    }

    void gemini_chat(util::TimePoint at) {
        Json chat = {{"sessionId", "gem-1"},
                     {"projectHash", "abc123"},
                     {"startTime", claude_timestamp(at)},
                     {"lastUpdated", claude_timestamp(at + 5s)},
                     {"messages",
                      Json::array({{{"id", "m1"}, {"timestamp", claude_timestamp(at)}, {"type", "user"}, {"content", "hi"}},
                                   {{"id", "m2"},
                                    {"timestamp", claude_timestamp(at + 2s)},
                                    {"type", "gemini"},
                                    {"content", "hello"},
                                    {"tokens", {{"input", 1000}, {"output", 100}, {"cached", 200}, {"thoughts", 50}, {"tool", 0}, {"total", 1150}}},
                                    {"model", "gemini-2.5-pro"}}})}};
        fs::create_directories(home / ".gemini/tmp/abc123/chats");
        std::ofstream(home / ".gemini/tmp/abc123/chats/session-gem1.json") << chat.dump();
    }

    Row only_row(pid_t pid) {
        auto rows = rows_of(db, pid);
        return rows.size() == 1 ? rows[0] : Row{};
    }

    static const Json* conversation(const Json& payload, const std::string& id) {
        for (const auto& r : payload["sessions"])
            if (r["conversation_id"] == id) return &r;
        return nullptr;
    }
};

TEST_F(LedgerTest, EveryViewOfTheDayTotalsWhatTheLogsHold) {
    const auto now = util::now();
    const util::Day today_day = util::today_local();
    const std::string today = today_day.text();
    // Earlier today, without leaving the day (a run at 00:05 keeps its own day).
    const auto midnight = util::local_midnight(today_day);
    const auto earlier = std::max(now - 20min, midnight + 10s);
    const std::string past_day = (today_day - 3).text();
    const auto past = util::local_midnight(today_day - 3) + 12h;

    // Before the agent runs: an interactive run while it was stopped, a conversation three days
    // ago, a Codex chat and a Gemini chat.
    claude_replies(project_b, "conv-stopped", earlier, 3);
    claude_replies(project, "conv-past", past, 2);
    const std::string codex_rel = "2026/01/01/rollout-today-0199aaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    codex_rollout(codex_rel, earlier + 30s);
    gemini_chat(earlier + 60s);
    // And an OpenCode conversation, whose database only the usage tool reads.
    kestrova::testing::opencode_messages((home / ".local/share/opencode/opencode.db").string(),
                                         {{"oc-1", "ses_oc", claude_timestamp(earlier + 90s), 1},
                                          {"oc-2", "ses_oc", claude_timestamp(earlier + 95s), 2}});

    auto m = monitor();
    // Two overlapping interactive sessions in two folders.
    auto a = tool("claude", {});
    auto b = tool("claude", {}, project_b);
    ASSERT_TRUE(eventually([&] { return only_row(a.pid()).size() && only_row(b.pid()).size(); })) << read_file(err(1));
    claude_replies(project, "conv-a", util::now(), 2);
    claude_replies(project_b, "conv-b", util::now(), 2);
    std::this_thread::sleep_for(1500ms);
    const pid_t pa = a.pid(), pb = b.pid();
    a.kill_now();
    b.kill_now();
    ASSERT_TRUE(eventually([&] { return only_row(pa)["enrichment_status"] == "matched"; }, 40s)) << read_file(err(1));
    ASSERT_TRUE(eventually([&] { return only_row(pb)["enrichment_status"] == "matched"; }, 40s)) << read_file(err(1));
    EXPECT_EQ(only_row(pa)["enrichment_external_id"], "conv-a");
    EXPECT_EQ(only_row(pb)["enrichment_external_id"], "conv-b");
    std::this_thread::sleep_for(1s);
    // One-shot runs of a fraction of a poll, each with its own conversation, one on a model
    // ccusage has no price for.
    for (int i = 0; i < 3; ++i) {
        auto shot = tool("claude", {"-p", "hi"});
        claude_replies(project, "conv-shot-" + std::to_string(i), util::now(), 1,
                       i == 2 ? "claude-zeta-9" : kestrova::testing::SONNET);
        shot.kill_now();
    }
    // conv-a is resumed later by a new process.
    auto resumed = tool("claude", {"--resume", "conv-a"});
    const pid_t pr = resumed.pid();
    ASSERT_TRUE(eventually([&] { return only_row(pr).size(); })) << read_file(err(1));
    claude_replies(project, "conv-a", util::now(), 2);
    std::this_thread::sleep_for(1500ms);
    resumed.kill_now();
    ASSERT_TRUE(eventually([&] { return only_row(pr)["enrichment_status"] == "matched"; }, 40s)) << read_file(err(1));
    EXPECT_EQ(only_row(pr)["enrichment_external_id"], "conv-a");
    m.signal(SIGTERM);
    ASSERT_EQ(m.wait(30s), 0);

    // The agent's next start sweeps the logs it did not see.
    auto m2 = monitor();
    Json day;
    ASSERT_TRUE(eventually([&] {
        day = today_json();
        return conversation(day, "conv-shot-2") && conversation(day, "gem-1") && conversation(day, "conv-stopped") &&
               conversation(day, "ses_oc");
    }, 60s)) << day.dump(2) << read_file(err(2));
    m2.signal(SIGTERM);
    ASSERT_EQ(m2.wait(30s), 0);

    // The one-shots and the stopped-agent run are rows of their own, from the log, with folders.
    for (const std::string id : {"conv-shot-0", "conv-shot-1", "conv-shot-2", "conv-stopped"}) {
        const Json* r = conversation(day, id);
        ASSERT_TRUE(r) << id << day.dump(2);
        EXPECT_EQ((*r)["source"], "log") << id;
        EXPECT_EQ((*r)["status"], "matched") << id;
        EXPECT_EQ((*r)["repo"], fs::canonical(id == "conv-stopped" ? project_b : project).string()) << id;
        EXPECT_GT((*r)["tokens_total"].get<long long>(), 0) << id;
    }
    // The resumed conversation is one row for its two sessions.
    const Json* resumed_row = conversation(day, "conv-a");
    ASSERT_TRUE(resumed_row) << day.dump(2);
    EXPECT_EQ((*resumed_row)["sessions"], 2);
    EXPECT_EQ((*resumed_row)["source"], "cli");
    // The unpriced model is never "$0.00".
    const Json* zeta = conversation(day, "conv-shot-2");
    EXPECT_EQ((*zeta)["unpriced_models"], Json::array({"claude-zeta-9"}));
    EXPECT_EQ(day["totals"]["unpriced_models"], Json::array({"claude-zeta-9"}));

    const Json* oc = conversation(day, "ses_oc");
    EXPECT_EQ((*oc)["tool"], "OpenCode");
    EXPECT_EQ((*oc)["tokens_total"], 3600);
    EXPECT_EQ((*oc)["source"], "log");

    // The day's totals are ccusage's daily figures over the four tools.
    long long tokens = 0;
    double cost = 0;
    for (const char* slug : {"claude", "codex", "gemini", "opencode"}) {
        Json d = ccusage_day(slug, today);
        EXPECT_GT(d.value("totalTokens", 0LL), 0) << slug;
        tokens += d.value("totalTokens", 0LL);
        cost += d.contains("totalCost") ? d.value("totalCost", 0.0) : d.value("costUSD", 0.0);
    }
    EXPECT_EQ(day["totals"]["total_tokens"].get<long long>(), tokens) << day.dump(2);
    EXPECT_NEAR(day["totals"]["total_cost"].get<double>(), cost, 0.00006);
    EXPECT_EQ(day["totals"]["live_cost_total"].get<double>(), 0.0);

    auto check = run({"check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("\nreconciled\n"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("differs"), std::string::npos) << check.out;
    for (const char* slug : {"claude", "codex", "gemini", "opencode"})
        EXPECT_NE(check.out.find(std::string("\n  ") + slug + " "), std::string::npos) << slug << check.out;
    EXPECT_EQ(check.out.find("\n  amp "), std::string::npos) << "a tool with no usage is not listed\n" << check.out;

    // The text view and the status line say the same.
    auto text = run({"today"}, {{"COLUMNS", "80"}});
    EXPECT_NE(text.out.find("unpriced"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("+ unpriced"), std::string::npos) << text.out;
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }), 80) << line;
        if (line.find("claude-zeta") != std::string::npos) {
            EXPECT_EQ(line.find("$0.00"), std::string::npos) << line;
        }
    }
    auto status = run({"status"});
    EXPECT_EQ(status.out.substr(0, status.out.find('\n')), day["totals"]["headline"].get<std::string>()) << status.out;
    EXPECT_NE(text.out.find(day["totals"]["headline"].get<std::string>()), std::string::npos) << text.out;

    // A price for the model: the next sweep prices the conversation and says so.
    fs::create_directories(prices.parent_path());
    std::ofstream(prices) << R"({"claude-zeta-9": {"input": 1, "output": 5, "cache_read": 0.1, "cache_write": 1.25}})";
    auto m3 = monitor();
    Json priced;
    ASSERT_TRUE(eventually([&] {
        priced = today_json();
        const Json* r = conversation(priced, "conv-shot-2");
        return r && (*r)["unpriced_models"].empty() && (*r)["cost_usd"].is_number();
    }, 60s)) << priced.dump(2) << read_file(err(3));
    m3.signal(SIGTERM);
    ASSERT_EQ(m3.wait(30s), 0);
    const Json* now_priced = conversation(priced, "conv-shot-2");
    EXPECT_GT((*now_priced)["cost_usd"].get<double>(), 0.0);
    EXPECT_EQ((*now_priced)["priced_by"], "ccusage 20.0.24 + prices.json");
    EXPECT_EQ((*conversation(priced, "conv-stopped"))["priced_by"], "ccusage 20.0.24");
    EXPECT_TRUE(priced["totals"]["unpriced_models"].empty());
    auto recheck = run({"check"});
    EXPECT_EQ(recheck.status, 0) << recheck.out << recheck.err;
    EXPECT_NE(run({"today"}).out.find("priced with your own prices (prices.json)"), std::string::npos);

    // The assistant deletes an old day's log: that day keeps its figures.
    Json before = today_json({"--date", past_day});
    ASSERT_TRUE(conversation(before, "conv-past")) << before.dump(2);
    fs::remove(claude_dir(project) / "conv-past.jsonl");
    auto past_check = run({"check", "--date", past_day});
    EXPECT_EQ(past_check.status, 1) << past_check.out;  // ccusage no longer sees it
    EXPECT_NE(past_check.out.find("\ndiffers\n"), std::string::npos) << past_check.out;
    Json after = today_json({"--date", past_day});
    EXPECT_EQ(after["totals"], before["totals"]);
    EXPECT_EQ(after["sessions"], before["sessions"]);
}

TEST_F(LedgerTest, CheckRefusesWhatIsNotADate) {
    for (const std::string bad : {"last-week", "2026-13-40", "9999-01-01"}) {
        auto r = run({"check", "--date", bad});
        EXPECT_EQ(r.status, 2) << bad << r.out << r.err;
        EXPECT_NE(r.err.find("kestrova: check --date"), std::string::npos) << r.err;
    }
}

}  // namespace
