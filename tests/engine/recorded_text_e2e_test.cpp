// What `kestrova monitor` records and prints of a process's own text: prompts never, and
// nothing that could forge a line; and settings that would silently record nowhere.
#include "monitor_fixture.h"

using namespace kestrova::testing::e2e;

namespace {

// Every byte the monitor left in its database, the write-ahead log included.
std::string database_bytes(const std::string& db) {
    std::string all;
    for (const char* suffix : {"", "-wal"})
        if (fs::exists(db + suffix)) all += read_file(db + suffix);
    return all;
}

}  // namespace

TEST_F(MonitorTest, PromptThatBeginsWithADashIsNeverRecordedOrPrinted) {
    auto m = monitor();
    auto t = tool("claude", {"-p", "-fix the login bug, password is hunter2"});
    ASSERT_TRUE(eventually([&] { return rows_of(db, t.pid()).size() == 1; })) << read_file(err(1));
    EXPECT_EQ(rows_of(db, t.pid())[0]["command"], "claude -p <redacted>");
    const pid_t pid = t.pid();
    t.kill_now();
    ASSERT_TRUE(eventually([&] { return rows_of(db, pid).at(0)["ended_at"].has_value(); }));
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);

    std::string printed = read_file(out(1)) + read_file(err(1));
    EXPECT_NE(printed.find("session_started  Claude Code  pid " + std::to_string(pid) + "  claude -p <redacted>\n"),
              std::string::npos) << printed;
    std::string stored = database_bytes(db);
    ASSERT_FALSE(stored.empty());
    for (const char* secret : {"hunter2", "login bug", "-fix"}) {
        EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
        EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    }
}

// The program name and the working folder are the process's own text: a newline in either
// must neither forge an event line nor be stored as a line break.
TEST_F(MonitorTest, ControlCharactersInProgramNameAndFolderAreEscaped) {
    const std::string forged = "2026-01-01T00:00:00+00:00  session_started  Fake  pid 1";
    const fs::path folder = tmp.path() / "proj\nect";
    fs::create_directories(folder);
    const fs::path exe = standin("claude");
    auto m = monitor();
    // bash replaces itself with the stand-in, named by an argv[0] of our choosing.
    Child t({"/bin/bash", "-c", "exec -a \"$0\" \"$1\"", "/x/claude\n" + forged, exe.string()}, folder, env());
    ASSERT_TRUE(eventually([&] { return rows_of(db, t.pid()).size() == 1; })) << read_file(err(1));
    Row r = rows_of(db, t.pid())[0];
    EXPECT_EQ(r["command"], "claude\\x0a" + forged);
    EXPECT_EQ(r["repo"], fs::canonical(tmp.path()).string() + "/proj\\x0aect");
    const pid_t pid = t.pid();
    t.kill_now();
    ASSERT_TRUE(eventually([&] { return rows_of(db, pid).at(0)["ended_at"].has_value(); }));
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);

    std::string printed = read_file(out(1));
    std::istringstream lines(printed);
    int events_of_pid = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("2026-01-01T00:00:00", 0), 0u) << "forged line: " << line;
        if (line.find("  Claude Code  pid " + std::to_string(pid) + "  claude\\x0a" + forged) != std::string::npos)
            ++events_of_pid;
    }
    EXPECT_EQ(events_of_pid, 2) << printed;  // its start and its end, each on one line
    std::string stored = database_bytes(db);
    for (const std::string& raw : {"claude\n" + forged, "claude\\n" + forged, std::string("proj\nect"), std::string("proj\\nect")})
        EXPECT_EQ(stored.find(raw), std::string::npos) << raw;
}

// Empty, the database path would open a private temporary database that vanishes at exit and
// put the lock in the current folder, while the monitor looked healthy.
TEST_F(MonitorTest, EmptyDatabasePathIsASettingsError) {
    auto e = env();
    e["KESTROVA_DB_PATH"] = "";
    Child c({KESTROVA_BIN, "monitor"}, tmp.path(), e, out(9), err(9));
    EXPECT_EQ(c.wait(), 2);
    std::string text = read_file(err(9));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("KESTROVA_DB_PATH"), std::string::npos) << text;
    EXPECT_EQ(read_file(out(9)), "");
    EXPECT_FALSE(fs::exists(tmp.path() / "monitor.lock"));
}
