// `kestrova monitor` against real processes: stand-in tools started under an assistant's name,
// a temp database, a temp HOME.
#include "monitor_fixture.h"
#include "recording/store.h"

#include <sys/stat.h>

using namespace kestrova::testing::e2e;

TEST_F(MonitorTest, OpensAndClosesARowForARealProcess) {
    auto m = monitor();
    auto t = tool("claude", {"--model", "opus", "fix", "the", "login", "bug"});
    ASSERT_TRUE(eventually([&] { return rows_of(db, t.pid()).size() == 1; })) << read_file(err(1));
    Row r = rows_of(db, t.pid())[0];
    EXPECT_EQ(r["tool"], "Claude Code");
    EXPECT_EQ(r["source"], "cli");
    EXPECT_EQ(r["command"], "claude --model opus <redacted> <redacted> <redacted> <redacted>");
    EXPECT_EQ(r["repo"], fs::canonical(project).string());
    EXPECT_NEAR(stamp_seconds(r["started_at"]), creation_time(t.pid()), 0.0025);
    EXPECT_FALSE(r["ended_at"]);
    EXPECT_TRUE(r["terminal"]);
    EXPECT_FALSE(r["tier"]);  // nothing in the temp HOME

    const pid_t tool_pid = t.pid();
    t.kill_now();
    ASSERT_TRUE(eventually([&] { return rows_of(db, tool_pid).at(0)["ended_at"].has_value(); }));
    r = rows_of(db, tool_pid)[0];
    EXPECT_GT(std::stod(*r["duration_seconds"]), 0.0);
    // A run of under a minute is not priced, and no usage tool runs for it.
    ASSERT_TRUE(eventually([&] { return rows_of(db, tool_pid).at(0)["enrichment_status"] == "too_short"; }));

    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);
    std::string printed = read_file(out(1));
    std::string pid = std::to_string(tool_pid);
    EXPECT_NE(printed.find("session_started  Claude Code  pid " + pid + "  claude --model opus <redacted>"), std::string::npos) << printed;
    EXPECT_NE(printed.find("session_ended  Claude Code  pid " + pid), std::string::npos) << printed;
    EXPECT_NE(printed.find("  Claude Code  too_short  tokens -  cost -"), std::string::npos) << printed;
}

// An agent runs for its own user: another account's run of the same tool is not recorded.
TEST_F(MonitorTest, AnotherUsersRunIsNotRecorded) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a tool as another user needs root (CI runs as root)";
    // The stand-in where another user may run it.
    const fs::path shared = fs::path("/tmp") / ("kestrova-standin-" + std::to_string(::getpid()));
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(0755));
    fs::copy_file(KESTROVA_STANDIN_BIN, shared / "claude", fs::copy_options::overwrite_existing);
    fs::permissions(shared / "claude", fs::perms(0755));

    auto m = monitor();
    pid_t other = ::fork();
    if (other == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::chdir("/") != 0) _exit(126);
        ::execl((shared / "claude").c_str(), "claude", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(other, 0);
    auto own = tool("claude", {});
    ASSERT_TRUE(eventually([&] { return rows_of(db, own.pid()).size() == 1; })) << read_file(err(1));
    // Polls that began after the other user's run did have finished, and it has no row.
    ASSERT_TRUE(polls_passed());
    EXPECT_TRUE(rows_of(db, other).empty());
    EXPECT_EQ(read_file(out(1)).find("pid " + std::to_string(other)), std::string::npos) << read_file(out(1));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);
    fs::remove_all(shared);
}

TEST_F(MonitorTest, RestartAdoptsRunningToolsAndLosesExitedOnes) {
    auto m = monitor();
    auto survivor = tool("codex", {"exec", "write tests"});
    auto casualty = tool("aider", {"--model", "sonnet"});
    ASSERT_TRUE(eventually([&] { return rows_of(db, survivor.pid()).size() == 1 && rows_of(db, casualty.pid()).size() == 1; }))
        << read_file(err(1));

    const pid_t survivor_pid = survivor.pid(), casualty_pid = casualty.pid();
    m.kill_now();  // no chance to clean up
    casualty.kill_now();  // exits while nothing watches

    auto m2 = monitor();
    ASSERT_TRUE(eventually([&] { return rows_of(db, casualty_pid).at(0)["enrichment_status"] == "lost"; })) << read_file(err(2));
    EXPECT_TRUE(rows_of(db, casualty_pid)[0]["ended_at"]);
    ASSERT_TRUE(polls_passed());
    auto rows = rows_of(db, survivor.pid());
    ASSERT_EQ(rows.size(), 1u);  // adopted, not opened again
    EXPECT_FALSE(rows[0]["ended_at"]);

    survivor.kill_now();
    ASSERT_TRUE(eventually([&] { return rows_of(db, survivor_pid).at(0)["ended_at"].has_value(); }));
    EXPECT_EQ(rows_of(db, survivor_pid).size(), 1u);
    EXPECT_TRUE(eventually([&] { return rows_of(db, survivor_pid)[0]["enrichment_status"] == "too_short"; }));
    m2.signal(SIGINT);
    EXPECT_EQ(m2.wait(), 0);
}

TEST_F(MonitorTest, SecondMonitorOnTheSameDatabaseRefuses) {
    auto first = monitor();
    ASSERT_TRUE(eventually([&] { return locked_by(first); }));
    auto second = monitor();
    EXPECT_NE(second.wait(), 0);
    EXPECT_EQ(read_file(err(2)), "Detection: running elsewhere\n");
    EXPECT_TRUE(locked_by(first));
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
}

TEST_F(MonitorTest, ServerModeOpensNothing) {
    auto m = monitor();
    auto server = tool("claude", {"mcp", "serve"});
    auto control = tool("gemini", {"-p", "hello"});
    ASSERT_TRUE(eventually([&] { return rows_of(db, control.pid()).size() == 1; })) << read_file(err(1));
    ASSERT_TRUE(polls_passed(1));
    EXPECT_TRUE(rows_of(db, server.pid()).empty());
    EXPECT_EQ(rows_of(db, control.pid())[0]["command"], "gemini -p <redacted>");
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);
}

// Whether the process's main thread holds SIGINT and SIGTERM blocked.
bool stop_signals_blocked(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask & (1ULL << (SIGINT - 1))) && (mask & (1ULL << (SIGTERM - 1)));
    }
    return false;
}

// A stop signal that comes while the monitor is still starting (taking its lock, opening the
// store) waits for the signal thread and ends the run cleanly instead of killing it.
TEST_F(MonitorTest, StopSignalDuringStartUpIsACleanExit) {
    {
        // A FIFO in place of the lock file holds the monitor inside its start-up.
        fs::create_directories(fs::path(db).parent_path());
        const auto fifo = fs::path(db).parent_path() / "monitor.lock";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        auto m = monitor();
        EXPECT_TRUE(eventually([&] { return stop_signals_blocked(m.pid()); }, 5s))
            << "stop signals are not blocked while the lock is being taken";
        m.kill_now();
        fs::remove(fifo);
    }
    // Signalled the moment the signals are held: clean exit.
    auto m = monitor();
    ASSERT_TRUE(eventually([&] { return stop_signals_blocked(m.pid()); }, 5s));
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0) << read_file(err(runs));
}

TEST_F(MonitorTest, BadNumericSettingIsOneLine) {
    auto e = env();
    e["KESTROVA_POLL_INTERVAL"] = "fast";
    Child c({KESTROVA_BIN, "monitor"}, tmp.path(), e, out(9), err(9));
    EXPECT_NE(c.wait(), 0);
    std::string text = read_file(err(9));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("KESTROVA_POLL_INTERVAL"), std::string::npos);
    EXPECT_FALSE(fs::exists(db));
}

// How many sessions have each pricing status.
std::map<std::string, int> statuses(const std::string& db) {
    std::map<std::string, int> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "select enrichment_status, count(*) from sessions group by 1", -1, &st, nullptr) ==
            SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                auto t = sqlite3_column_text(st, 0);
                out[t ? reinterpret_cast<const char*>(t) : "null"] = sqlite3_column_int(st, 1);
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

// A stop with 200 sessions waiting to be priced (the usage tool hangs) still ends within the
// grace, exit 0; the sessions stay pending in the database, and the next start prices them.
TEST_F(MonitorTest, AStopWithTwoHundredQueuedLeavesThemForTheNextStart) {
    const fs::path vendor = tmp.path() / "vendor", runs_file = tmp.path() / "usage-runs";
    fs::create_directories(vendor / "node_modules" / "ccusage");
    std::ofstream(vendor / "node_modules" / "ccusage" / "package.json") << R"({"bin": "index.js"})";
    auto usage_tool = [&](const std::string& then) {
        std::ofstream(vendor / "node") << "#!/bin/sh\necho run >> '" << runs_file.string() << "'\n" << then << "\n";
        fs::permissions(vendor / "node", fs::perms(0755));
    };
    usage_tool("exec sleep 30");
    extra_env["KESTROVA_VENDOR_DIR"] = vendor.string();
    extra_env["KESTROVA_MIN_ENRICH_DURATION"] = "0";  // a session of any length is priced
    {
        // One a day, so that no tool answer serves two of them.
        kestrova::recording::Store store(db);
        for (int i = 0; i < 200; ++i) {
            const auto start = kestrova::util::now() - std::chrono::hours(24 * (i + 1));
            auto id = store.open_session(kestrova::recording::Event(
                "Claude Code", kestrova::recording::EventType::SESSION_STARTED, "cli",
                kestrova::util::Json{{"pid", 100000 + i}, {"repo", "/src/p"}}, kestrova::util::format_iso_utc(start)));
            store.close_session(id, kestrova::util::format_iso_utc(start + std::chrono::minutes(10)));
        }
    }
    ASSERT_EQ(statuses(db), (std::map<std::string, int>{{"pending", 200}}));

    auto m = monitor();
    ASSERT_TRUE(eventually([&] { return read_file(runs_file).size() > 0; }, 20s)) << read_file(err(runs));
    const auto asked = std::chrono::steady_clock::now();
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(15s), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 13.0) << "the grace is 10 s";
    EXPECT_EQ(statuses(db), (std::map<std::string, int>{{"pending", 200}}));

    usage_tool(R"(echo '{"sessions": []}')");
    auto again = monitor();
    EXPECT_TRUE(eventually([&] { return statuses(db) == std::map<std::string, int>{{"no_data", 200}}; }, 60s))
        << ::testing::PrintToString(statuses(db)) << read_file(err(runs));
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(15s), 0);
}

// A stop ends the monitor within its grace whatever the usage tool is doing (here it hangs), and
// a second stop signal ends it at once; what was not priced stays queued in the database.
TEST_F(MonitorTest, AStopEndsWithinTheGraceAndASecondOneAtOnce) {
    // A usage tool that notes each run and then hangs.
    const fs::path vendor = tmp.path() / "vendor", runs_file = tmp.path() / "usage-runs";
    fs::create_directories(vendor / "node_modules" / "ccusage");
    std::ofstream(vendor / "node_modules" / "ccusage" / "package.json") << R"({"bin": "index.js"})";
    std::ofstream(vendor / "node") << "#!/bin/sh\necho run >> '" << runs_file.string() << "'\nexec sleep 120\n";
    fs::permissions(vendor / "node", fs::perms(0755));
    extra_env["KESTROVA_VENDOR_DIR"] = vendor.string();
    extra_env["KESTROVA_MIN_ENRICH_DURATION"] = "1";
    const fs::path logs = home / ".claude" / "projects" / "p";
    fs::create_directories(logs);
    std::ofstream(logs / "c1.jsonl") << R"({"type":"user","sessionId":"c1","timestamp":"2026-12-14T10:00:00.000Z"})" << "\n";
    auto usage_runs = [&] {
        const std::string text = read_file(runs_file);
        return std::count(text.begin(), text.end(), '\n');
    };

    auto m = monitor();
    auto t = tool("claude", {});
    ASSERT_TRUE(eventually([&] { return rows_of(db, t.pid()).size() == 1; })) << read_file(err(1));
    t.kill_now();
    ASSERT_TRUE(eventually([&] { return usage_runs() >= 1; }, 20s)) << read_file(err(1));
    auto asked = std::chrono::steady_clock::now();
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(15s), 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_LT(took, 13.0) << "the grace is 10 s";
    std::cout << "stopped " << took << " s after SIGTERM with the usage tool hanging\n";

    auto again = monitor();
    const auto before = usage_runs();
    ASSERT_TRUE(eventually([&] { return usage_runs() > before; }, 20s)) << read_file(err(2));
    again.signal(SIGTERM);
    // Taken before the next is sent: two pending SIGTERMs would be one.
    ASSERT_TRUE(eventually([&] { return read_file(err(2)).find("stop signal") != std::string::npos; })) << read_file(err(2));
    asked = std::chrono::steady_clock::now();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 3.0);
}
