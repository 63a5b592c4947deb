// `kestrova monitor` enriching what it records: stand-in tools, the real ccusage from
// packaging/vendor, compact Claude Code logs and Copilot session folders in a temp HOME.
#include "monitor_fixture.h"

#include <openssl/sha.h>

#include "support/claude_log.h"
#include "usage/report_tools.h"

using namespace kestrova::testing::e2e;
using kestrova::testing::claude_reply_line;
using kestrova::util::Json;
namespace util = kestrova::util;

namespace {

// Throws when the row has no such column, as with the empty Row that only_row returns, so wait for
// the row before calling it.
util::TimePoint started_at(const Row& row) { return *util::parse_instant(*row.at("started_at")); }

struct EnrichmentTest : MonitorTest {
    void SetUp() override {
        MonitorTest::SetUp();
        price_with_real_ccusage();
        if (HasFatalFailure()) return;
    }

    fs::path claude_project_dir() const { return kestrova::testing::claude_project_dir(home, project); }

    // A conversation with two replies between `from` and `to`.
    void write_conversation(const std::string& id, util::TimePoint from, util::TimePoint to, long long scale) {
        // The user line shares its stamp with the first reply, so the conversation's activity runs
        // exactly from `from` to `to`. The replies have ids of their own, and `scale` multiplies
        // all their counts.
        std::vector<Json> lines = {
            {{"type", "user"}, {"sessionId", id}, {"timestamp", kestrova::testing::claude_timestamp(from)},
             {"message", {{"role", "user"}, {"content", "go"}}}},
            claude_reply_line(kestrova::testing::claude_timestamp(from), id + "-1", 100 * scale, 40 * scale, 1000 * scale, 200 * scale, id),
            claude_reply_line(kestrova::testing::claude_timestamp(to), id + "-2", 50 * scale, 60 * scale, 0, 0, id),
        };
        fs::create_directories(claude_project_dir());
        // Writing the same id again replaces the file. The stream is a temporary that closes at
        // the end of the statement, so the log is complete before the test goes on.
        std::ofstream(claude_project_dir() / (id + ".jsonl")) << kestrova::testing::jsonl(lines);
    }

    // What ccusage itself reports for one conversation.
    Json ccusage_entry(const std::string& id, util::TimePoint day) {
        // HOME is the temporary one here and in the environment below, so ccusage reads the test's
        // logs and not those of the user running it.
        auto s = kestrova::config::load_settings(
            {{"HOME", home.string()}, {"KESTROVA_VENDOR_DIR", kestrova::testing::CCUSAGE_VENDOR}});
        // The range reaches into the following day, so a conversation that crosses midnight UTC
        // during the test is still covered.
        const auto since = util::utc_date(day);
        auto entries = kestrova::usage::fetch_ccusage_sessions(
            s, "claude", since.text(), (since + 1).text(),
            kestrova::config::Environment{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"}});
        for (const auto& e : entries)
            if (e.value("sessionId", "") == id) return e;
        // A null value when ccusage does not list the conversation; callers check is_object()
        // before they read any figure.
        return nullptr;
    }

    // Two rows for one pid give the same empty Row as none, so a wait on this function runs out
    // instead of accepting a duplicate. Indexing the empty Row yields a null column, which equals
    // no status.
    Row only_row(pid_t pid) {
        auto rows = rows_of(db, pid);
        return rows.size() == 1 ? rows[0] : Row{};
    }

    ::testing::AssertionResult reaches(pid_t pid, const std::string& status, std::chrono::milliseconds limit = 30s) {
        // Reads the row afresh on each try. A column that is still null compares unequal to the
        // wanted status, so no separate check is needed.
        if (eventually([&] { return only_row(pid)["enrichment_status"] == status; }, limit))
            return ::testing::AssertionSuccess();
        // Reads the row once more, so the status printed can be newer than the one that failed the
        // last try.
        return ::testing::AssertionFailure() << "status " << only_row(pid)["enrichment_status"].value_or("null")
                                             << ", wanted " << status;
    }

    // Waits until the tool has run for `seconds` since its creation.
    void let_run(const Row& row, double seconds) {
        // Counts from the recorded start and not from this call, so time already spent waiting for
        // the row or writing logs is part of `seconds`.
        auto until = started_at(row) + std::chrono::duration_cast<util::Micros>(std::chrono::duration<double>(seconds));
        kestrova::testing::sleep_until_clock(until);
    }
};

TEST_F(EnrichmentTest, MatchesItsConversationAndANeighbourGetsNoData) {
    auto m = monitor();
    auto first = tool("claude", {"fix", "the", "bug"});
    auto second = tool("claude", {});
    const pid_t a = first.pid(), b = second.pid();
    ASSERT_TRUE(eventually([&] { return only_row(a).size() && only_row(b).size(); })) << read_file(err(1));
    // Measured from the later start, so the conversation, 300 to 900 ms on, lies inside both runs
    // and its times cannot tell them apart.
    auto t0 = std::max(started_at(only_row(a)), started_at(only_row(b)));
    write_conversation("conv-a", t0 + 300ms, t0 + 900ms, 1);
    // 1.6 s is well past the last reply at 900 ms, so the conversation is over before either tool
    // ends.
    let_run(only_row(a), 1.6);
    let_run(only_row(b), 1.6);
    // Both end at once, so both are enriched at the same moment against one conversation.
    first.kill_now();
    second.kill_now();

    ASSERT_TRUE(eventually([&] {
        auto x = only_row(a)["enrichment_status"], y = only_row(b)["enrichment_status"];
        // Pending is the state before enrichment, so both rows must have moved on from it before
        // they are compared.
        return x && y && *x != "pending" && *y != "pending";
    }, 40s)) << read_file(err(1));
    Row ra = only_row(a), rb = only_row(b);
    // Either process may get the conversation, so the roles are read from the result. If both
    // matched, the loser's check fails; if neither did, the winner's does.
    const Row& winner = ra["enrichment_status"] == "matched" ? ra : rb;
    const Row& loser = ra["enrichment_status"] == "matched" ? rb : ra;
    EXPECT_EQ(winner.at("enrichment_status"), "matched");
    EXPECT_EQ(winner.at("enrichment_source"), "ccusage");
    EXPECT_EQ(winner.at("enrichment_external_id"), "conv-a");
    // A conversation goes to one row; the other must be left without an id or any tokens, not
    // given a copy.
    EXPECT_EQ(loser.at("enrichment_status"), "no_data");
    EXPECT_FALSE(loser.at("enrichment_external_id"));
    EXPECT_FALSE(loser.at("tokens_total"));

    // Asked for after enrichment, but the log has not changed since, so the figures must agree
    // exactly; the cost is compared as a floating-point number.
    Json peer = ccusage_entry("conv-a", t0);
    ASSERT_TRUE(peer.is_object()) << "ccusage does not list conv-a";
    EXPECT_EQ(std::stoll(*winner.at("tokens_total")), peer["totalTokens"].get<long long>());
    EXPECT_EQ(std::stoll(*winner.at("tokens_input")), peer["inputTokens"].get<long long>());
    EXPECT_EQ(std::stoll(*winner.at("tokens_output")), peer["outputTokens"].get<long long>());
    EXPECT_EQ(std::stoll(*winner.at("tokens_cache_read")), peer["cacheReadTokens"].get<long long>());
    EXPECT_NEAR(std::stod(*winner.at("cost_usd")), peer["totalCost"].get<double>(), 1e-9);
    EXPECT_EQ(winner.at("models"), kestrova::testing::SONNET);

    m.signal(SIGTERM);
    // Waiting for the monitor to exit first means its output is complete when it is read.
    EXPECT_EQ(m.wait(), 0);
    auto printed = read_file(out(1));
    EXPECT_NE(printed.find("  Claude Code  matched  tokens " + *winner.at("tokens_total")), std::string::npos) << printed;
    EXPECT_NE(printed.find("  Claude Code  no_data  tokens -  cost -"), std::string::npos) << printed;
}

TEST_F(EnrichmentTest, ResumeNamesTheConversation) {
    auto m = monitor();
    auto t = tool("claude", {"--resume", "conv-named"});
    const pid_t pid = t.pid();
    ASSERT_TRUE(eventually([&] { return only_row(pid).size(); })) << read_file(err(1));
    // The conversation id stays readable in the stored command, unlike prompt words, and the match
    // below depends on it.
    EXPECT_EQ(only_row(pid)["command"], "claude --resume conv-named");
    auto t0 = started_at(only_row(pid));
    // The fresh conversation lies wholly inside the run; the named one mostly before it.
    write_conversation("conv-fresh", t0 + 300ms, t0 + 900ms, 1);
    // Starts three minutes before the process, and just its last reply, 500 ms in, falls inside
    // the run. By time alone conv-fresh fits better, so a match here has to come from the --resume
    // argument.
    write_conversation("conv-named", t0 - 3min, t0 + 500ms, 2);
    let_run(only_row(pid), 1.6);
    t.kill_now();
    ASSERT_TRUE(reaches(pid, "matched", 40s)) << read_file(err(1));
    EXPECT_EQ(only_row(pid)["enrichment_external_id"], "conv-named");
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);
}

TEST_F(EnrichmentTest, UnsupportedAndTooShortRunNoTool) {
    // Every usage tool run leaves its arguments here.
    fs::path marker = tmp.path() / "tool-ran";
    fs::path npx = tmp.path() / "npx";
    // Adds one line of arguments per call and then fails, so the marker counts the calls and no
    // usage data ever comes back.
    std::ofstream(npx) << "#!/bin/sh\necho \"$*\" >> '" << marker.string() << "'\nexit 1\n";
    fs::permissions(npx, fs::perms::owner_all);
    extra_env["KESTROVA_VENDOR_DIR"] = "";
    extra_env["KESTROVA_NPX_BIN"] = npx.string();
    // Both tools are killed as soon as their rows appear, far below 30 seconds.
    extra_env["KESTROVA_MIN_ENRICH_DURATION"] = "30";
    // Claude Code has a log folder here; no other assistant has.
    fs::create_directories(home / ".claude/projects");

    auto m = monitor();
    auto aider = tool("aider", {"--model", "sonnet"});
    auto claude = tool("claude", {});
    const pid_t a = aider.pid(), c = claude.pid();
    ASSERT_TRUE(eventually([&] { return only_row(a).size() && only_row(c).size(); })) << read_file(err(1));
    aider.kill_now();
    claude.kill_now();
    ASSERT_TRUE(reaches(c, "too_short")) << read_file(err(1));
    // Waits for any settled status first, so a wrong one fails the check below at once instead of
    // running into the time limit.
    ASSERT_TRUE(eventually([&] { return only_row(a)["enrichment_status"].has_value() &&
                                        only_row(a)["enrichment_status"] != "pending"; }));
    // Aider's short run is also too short: the duration is checked before the tool.
    EXPECT_EQ(only_row(a)["enrichment_status"], "too_short");
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);
    // The only run is the ledger's first sweep, which reads the last 30 days of the one tool with
    // logs; no enrichment asked for the sessions' own day.
    const std::string floor = (kestrova::util::today_local() - 29).text();
    std::istringstream runs(read_file(marker));
    int ledger_runs = 0;
    for (std::string line; std::getline(runs, line);) {
        // An enrichment call would ask for the session's own day, so a line without the 30-day
        // start gives it away.
        EXPECT_NE(line.find("--since " + floor), std::string::npos) << line;
        ++ledger_runs;
    }
    EXPECT_EQ(ledger_runs, 1) << read_file(marker);

    // A long enough Aider run has no usage source.
    extra_env["KESTROVA_MIN_ENRICH_DURATION"] = "0.5";
    auto m2 = monitor();
    auto aider2 = tool("aider", {});
    const pid_t a2 = aider2.pid();
    ASSERT_TRUE(eventually([&] { return only_row(a2).size(); })) << read_file(err(2));
    let_run(only_row(a2), 1.0);
    aider2.kill_now();
    ASSERT_TRUE(reaches(a2, "unsupported")) << read_file(err(2));
    EXPECT_FALSE(only_row(a2)["enrichment_source"]);
    m2.signal(SIGTERM);
    EXPECT_EQ(m2.wait(), 0);
}

TEST_F(EnrichmentTest, ErrorWhileCcusageIsUnreachableThenMatchedByALaterSweep) {
    extra_env["KESTROVA_VENDOR_DIR"] = "";
    // The folder "missing" is not created, so there is no npx to start. That has to end as
    // "error", which a later sweep retries, and not as "no_data".
    extra_env["KESTROVA_NPX_BIN"] = (tmp.path() / "missing" / "npx").string();
    auto m = monitor();
    auto t = tool("claude", {});
    const pid_t pid = t.pid();
    ASSERT_TRUE(eventually([&] { return only_row(pid).size(); })) << read_file(err(1));
    auto t0 = started_at(only_row(pid));
    write_conversation("conv-late", t0 + 300ms, t0 + 900ms, 1);
    let_run(only_row(pid), 1.6);
    t.kill_now();
    ASSERT_TRUE(reaches(pid, "error")) << read_file(err(1));
    Row r = only_row(pid);
    // A failed lookup must leave no figures, source or id behind that could pass for a result.
    for (const char* col : {"tokens_input", "tokens_output", "tokens_total", "cost_usd", "models", "enrichment_source",
                            "enrichment_external_id"})
        EXPECT_FALSE(r[col]) << col;
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);

    // ccusage is back: the sweep at start-up retries the row.
    extra_env.erase("KESTROVA_VENDOR_DIR");
    extra_env.erase("KESTROVA_NPX_BIN");
    // The tool ended under the first monitor, so this one has just the stored row and the log on
    // disk to match by.
    auto m2 = monitor();
    ASSERT_TRUE(reaches(pid, "matched", 40s)) << read_file(err(2));
    EXPECT_EQ(only_row(pid)["enrichment_external_id"], "conv-late");
    EXPECT_EQ(only_row(pid)["enrichment_source"], "ccusage");
    m2.signal(SIGTERM);
    EXPECT_EQ(m2.wait(), 0);
}

TEST_F(EnrichmentTest, CopilotFromItsOwnSessionFolders) {
    auto m = monitor();
    auto t = tool("copilot", {});
    const pid_t pid = t.pid();
    ASSERT_TRUE(eventually([&] { return only_row(pid).size(); })) << read_file(err(1));
    auto t0 = started_at(only_row(pid));
    fs::path conv = home / ".copilot" / "session-state" / "0b6f6c1e-copilot";
    fs::create_directories(conv);
    // The folder is written in its canonical form, so a symlink in the temporary path does not
    // make it differ from the real folder of the process.
    std::ofstream(conv / "workspace.yaml") << "id: 0b6f6c1e-copilot\ncwd: " << fs::canonical(project).string() << "\n";
    // Offsets count from the recorded start of the process, which places the events at 200 to 800
    // ms, inside a run of 1.6 s.
    auto ts = [&](std::chrono::milliseconds d) { return util::format_iso_utc(t0 + d); };
    // Output tokens add up over all three replies, 10 + 20 + 30 = 60. Messages count distinct
    // request ids, r1 and r2, so two replies to one request make one message.
    std::vector<Json> events = {
        {{"type", "session.start"}, {"timestamp", ts(200ms)}, {"data", {{"selectedModel", "gpt-5"}}}},
        {{"type", "assistant.message"}, {"timestamp", ts(400ms)}, {"data", {{"outputTokens", 10}, {"requestId", "r1"}}}},
        {{"type", "assistant.message"}, {"timestamp", ts(600ms)}, {"data", {{"outputTokens", 20}, {"requestId", "r1"}}}},
        {{"type", "assistant.message"}, {"timestamp", ts(800ms)}, {"data", {{"outputTokens", 30}, {"requestId", "r2"}}}},
    };
    std::ofstream(conv / "events.jsonl") << kestrova::testing::jsonl(events);
    let_run(only_row(pid), 1.6);
    t.kill_now();
    ASSERT_TRUE(reaches(pid, "matched")) << read_file(err(1));
    Row r = only_row(pid);
    EXPECT_EQ(r["enrichment_source"], "local");
    EXPECT_EQ(r["enrichment_external_id"], "0b6f6c1e-copilot");
    EXPECT_EQ(r["tokens_output"], "60");
    // The events carry output tokens alone, so the total equals the output.
    EXPECT_EQ(r["tokens_total"], "60");
    EXPECT_EQ(r["messages"], "2");
    // These folders hold no price, and the cost stays null instead of becoming 0.
    EXPECT_FALSE(r["cost_usd"]);
    EXPECT_EQ(r["models"], "gpt-5");
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);
}

// One conversation run by three processes one after the other: the first, a second that names
// it with --resume, a third that carries on without naming it. Claude Code appends to the same
// file each time.
TEST_F(EnrichmentTest, SequentialProcessesOfOneConversationEachCarryIt) {
    auto m = monitor();
    const std::string id = "conv-resumed";
    // Appends where write_conversation would replace, so the file grows from run to run. The tag
    // gives each run's replies ids of their own, for example conv-resumed-0-1 and
    // conv-resumed-1-1.
    auto append = [&](util::TimePoint from, util::TimePoint to, const std::string& tag, long long scale) {
        fs::create_directories(claude_project_dir());
        std::vector<Json> lines = {
            claude_reply_line(kestrova::testing::claude_timestamp(from), id + tag + "-1", 100 * scale, 40 * scale, 0, 0, id),
            claude_reply_line(kestrova::testing::claude_timestamp(to), id + tag + "-2", 50 * scale, 60 * scale, 0, 0, id),
        };
        std::ofstream(claude_project_dir() / (id + ".jsonl"), std::ios::app) << kestrova::testing::jsonl(lines);
    };
    // Run 1 names the conversation; runs 0 and 2 have to be matched to it by their times and
    // folder.
    const std::vector<std::vector<std::string>> commands = {{}, {"--resume", id}, {}};
    std::vector<pid_t> pids;
    for (size_t i = 0; i < commands.size(); ++i) {
        auto t = tool("claude", commands[i]);
        const pid_t pid = t.pid();
        pids.push_back(pid);
        ASSERT_TRUE(eventually([&] { return only_row(pid).size(); })) << read_file(err(1));
        auto t0 = started_at(only_row(pid));
        // A run adds 100 + 40 + 50 + 60 = 250 tokens times its scale of 1, 2 or 3, so the file
        // holds 250, then 750, then 1500 tokens.
        append(t0 + 300ms, t0 + 900ms, "-" + std::to_string(i), static_cast<long long>(i + 1));
        let_run(only_row(pid), 1.6);
        t.kill_now();
        // The next process starts only once this one's row is closed and enriched.
        ASSERT_TRUE(reaches(pid, "matched", 40s)) << "run " << i << ": " << read_file(err(1)) << read_file(out(1))
                                                  << " started " << only_row(pid)["started_at"].value_or("-")
                                                  << " first ended " << only_row(pids[0])["ended_at"].value_or("-");
    }

    std::vector<Row> rows;
    for (pid_t pid : pids) rows.push_back(only_row(pid));
    long long freshest = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]["enrichment_external_id"], id) << "run " << i;
        // The fullest row is taken as the freshest, because the file only grows. Adding the rows
        // up instead would count the earlier replies again. A row without tokens counts as 0, so
        // it fails the comparison below and does not throw.
        freshest = std::max(freshest, std::stoll(rows[i]["tokens_total"].value_or("0")));
    }
    // Folding the rows of one conversation (its freshest row stands for it) counts the day once.
    Json peer = ccusage_entry(id, started_at(rows[0]));
    ASSERT_TRUE(peer.is_object()) << "ccusage does not list " << id;
    EXPECT_EQ(freshest, peer["totalTokens"].get<long long>());
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);
}

// Two runs of a tool at the same time in two folders, and one conversation in each folder whose
// times alone would give each run the other's. The folder the assistant's own log names decides.
struct FolderTest : EnrichmentTest {
    fs::path folder_a = tmp.path() / "proj_a";
    fs::path folder_b = tmp.path() / "proj_b";

    void SetUp() override {
        EnrichmentTest::SetUp();
        fs::create_directories(folder_a);
        fs::create_directories(folder_b);
        // fs::canonical needs an existing path, so this follows the creation. The result is
        // compared as text with the stored repo, where a symlink in the path would make a
        // difference.
        folder_a = fs::canonical(folder_a);
        folder_b = fs::canonical(folder_b);
        // The usage tool's answer is fixed per slug: a stand-in prints what the test wrote.
        fs::path npx = tmp.path() / "npx";
        // Prints the file named after the third argument: for codex that is ccusage-codex.json.
        // The quotes close around $3 so that the shell expands it while the rest of the path stays
        // literal. Without such a file cat fails, and so does the call.
        std::ofstream(npx) << "#!/bin/sh\ncat '" << tmp.path().string() << "/ccusage-'\"$3\"'.json'\n";
        fs::permissions(npx, fs::perms::owner_all);
        extra_env["KESTROVA_VENDOR_DIR"] = "";
        extra_env["KESTROVA_NPX_BIN"] = npx.string();
    }

    // Has to be called before a tool ends, since enrichment may read the file from then on.
    void answer(const std::string& slug, const Json& sessions) {
        std::ofstream(tmp.path() / ("ccusage-" + slug + ".json")) << Json{{"sessions", sessions}}.dump();
    }

    static std::string stamp(util::TimePoint t) { return util::format_iso_utc(t); }

    // Runs both, lets `write_logs` lay down the conversations from the later start, and ends A
    // well before B, so A's end lies nearest conversation b's last activity.
    void run_both(const std::string& name, const std::function<void(util::TimePoint)>& write_logs) {
        auto m = monitor();
        auto a = tool(name, {}, folder_a);
        auto b = tool(name, {}, folder_b);
        // Kept in members so that expect_own can find the rows after both tools and the monitor
        // are gone.
        pid_a = a.pid();
        pid_b = b.pid();
        ASSERT_TRUE(eventually([&] { return only_row(pid_a).size() && only_row(pid_b).size(); })) << read_file(err(1));
        EXPECT_EQ(only_row(pid_a)["repo"], folder_a.string());
        auto t0 = std::max(started_at(only_row(pid_a)), started_at(only_row(pid_b)));
        write_logs(t0);
        // let_run counts from each tool's own start, so the gap to t0 is added, in microseconds
        // turned into seconds. If A started 0.2 s before t0, it waits for 1.8 s of A's run, which
        // is t0 + 1.6 s.
        let_run(only_row(pid_a), (t0 - started_at(only_row(pid_a))).count() / 1e6 + 1.6);
        a.kill_now();
        // B ends at t0 + 3.4 s. Conversation b is last active at 1.5 s, 0.1 s from A's end, and
        // conversation a at 3.2 s, 0.2 s from B's end. The nearest end would therefore swap the
        // two.
        let_run(only_row(pid_b), (t0 - started_at(only_row(pid_b))).count() / 1e6 + 3.4);
        b.kill_now();
        ASSERT_TRUE(eventually([&] {
            auto x = only_row(pid_a)["enrichment_status"], y = only_row(pid_b)["enrichment_status"];
            return x && y && *x != "pending" && *y != "pending";
        }, 40s)) << read_file(err(1));
        m.signal(SIGTERM);
        EXPECT_EQ(m.wait(), 0);
    }

    // Reads the rows through pid_a and pid_b, so run_both has to come first.
    void expect_own(const std::string& conv_a, const std::string& conv_b) {
        Row ra = only_row(pid_a), rb = only_row(pid_b);
        EXPECT_EQ(ra["enrichment_status"], "matched");
        EXPECT_EQ(ra["enrichment_external_id"], conv_a);
        EXPECT_EQ(ra["repo"], folder_a.string());
        EXPECT_EQ(rb["enrichment_status"], "matched");
        EXPECT_EQ(rb["enrichment_external_id"], conv_b);
        EXPECT_EQ(rb["repo"], folder_b.string());
    }

    pid_t pid_a = -1, pid_b = -1;
};

TEST_F(FolderTest, CodexConversationsStayInTheirFolders) {
    // The id contains slashes, so it is also the path of the log below the sessions folder, and
    // the usage entries must use the same text.
    const std::string conv_a = "2026/07/15/rollout-a", conv_b = "2026/07/15/rollout-b";
    run_both("codex", [&](util::TimePoint t0) {
        for (const auto& [id, folder] : {std::pair{conv_a, folder_a}, std::pair{conv_b, folder_b}}) {
            fs::path file = home / ".codex" / "sessions" / (id + ".jsonl");
            fs::create_directories(file.parent_path());
            // The cwd in this line is what ties the conversation to its folder; both logs carry
            // the same stamp, so their times do not help.
            Json meta = {{"timestamp", stamp(t0)}, {"type", "session_meta"},
                         {"payload", {{"id", id}, {"cwd", folder.string()}, {"originator", "codex_cli_rs"}}}};
            std::ofstream(file) << meta.dump() << "\n";
        }
        // Codex entries carry only a last activity and no folder.
        auto entry = [](const std::string& id, const std::string& last, int tokens) {
            return Json{{"sessionId", id}, {"lastActivity", last}, {"inputTokens", tokens}, {"outputTokens", 10},
                        {"cacheReadTokens", 0}, {"cacheCreationTokens", 0}, {"totalTokens", tokens + 10},
                        {"totalCost", 0.01}, {"models", {{"gpt-5", Json::object()}}}};
        };
        // The last activities are crossed on purpose: a is active until after A has ended, and b
        // stops shortly before that.
        answer("codex", Json::array({entry(conv_a, stamp(t0 + 3200ms), 100), entry(conv_b, stamp(t0 + 1500ms), 200)}));
    });
    expect_own(conv_a, conv_b);
}

// Gives 64 lower-case hex digits, which the Gemini test uses both as a folder name and as the
// projectHash in a chat.
std::string sha256_hex(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    std::string out;
    for (unsigned char c : d) {
        const char* hex = "0123456789abcdef";
        // The high half of the byte goes first: 0x2f gives 2 and then f. The bytes are unsigned,
        // so both indexes stay within 0 to 15.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

TEST_F(FolderTest, GeminiConversationsStayInTheirFolders) {
    const std::string conv_a = "gem-a", conv_b = "gem-b";
    run_both("gemini", [&](util::TimePoint t0) {
        fs::path gemini = home / ".gemini";
        fs::create_directories(gemini);
        // One project's chats sit under a short name from projects.json, the other's under the
        // hash of its folder, as older releases kept them.
        std::ofstream(gemini / "projects.json")
            << Json{{"projects", {{folder_a.string(), "proj-a"}, {folder_b.string(), "proj-b"}}}}.dump();
        // The directory name is passed apart from the folder because the two chats are stored
        // under different kinds of name, while projectHash is the hash of the folder in both.
        auto chat = [&](const std::string& dir, const std::string& id, const fs::path& folder, util::TimePoint last) {
            fs::path file = gemini / "tmp" / dir / "chats" / ("session-" + id + ".json");
            fs::create_directories(file.parent_path());
            Json msg = {{"id", id + "-m"}, {"timestamp", stamp(last)}, {"type", "gemini"}, {"model", "gemini-2.5-pro"},
                        {"tokens", {{"input", 100}, {"output", 10}, {"cached", 0}, {"thoughts", 0}}}};
            std::ofstream(file) << Json{{"sessionId", id}, {"projectHash", sha256_hex(folder.string())},
                                        {"startTime", stamp(last)}, {"lastUpdated", stamp(last)},
                                        {"messages", Json::array({msg})}}
                                       .dump(2);
        };
        // projects.json gives a short name for both folders, yet b's chat lies under the hash, so
        // a lookup by short name alone would miss it.
        chat("proj-a", conv_a, folder_a, t0 + 3200ms);
        chat(sha256_hex(folder_b.string()), conv_b, folder_b, t0 + 1500ms);
        // The two entries differ in nothing but their id and carry no time and no folder, so both
        // have to come from the chat files.
        auto entry = [](const std::string& id) {
            return Json{{"sessionId", id}, {"inputTokens", 100}, {"outputTokens", 10}, {"cacheReadTokens", 0},
                        {"cacheCreationTokens", 0}, {"totalTokens", 110}, {"totalCost", 0.01},
                        {"modelsUsed", {"gemini-2.5-pro"}}};
        };
        answer("gemini", Json::array({entry(conv_a), entry(conv_b)}));
    });
    expect_own(conv_a, conv_b);
}

}  // namespace
