#include <gtest/gtest.h>

#include <map>

#include "detection/detectors/catalogue.h"
#include "support/test_support.h"
#include "util/time.h"
#include "support/temp_home_settings.h"

using namespace kestrova::detection;
using V = std::vector<std::string>;

namespace {

constexpr double T0 = 1781000000.25;  // a creation time

ProcessInfo p(long pid, long ppid, std::string name, V argv, double created = T0, std::optional<std::string> cwd = "/work/app") {
    return ProcessInfo(pid, ppid, std::move(name), std::nullopt, std::move(argv), created, std::move(cwd));
}

std::vector<std::pair<std::string, long>> kinds(const std::vector<Event>& events) {
    std::vector<std::pair<std::string, long>> out;
    for (const auto& e : events) out.emplace_back(std::string(e.event.text()), e.metadata.at("pid").get<long>());
    return out;
}

using K = std::vector<std::pair<std::string, long>>;

struct ClaudeDetectorTest : ::testing::Test {
    kestrova::testing::TempHome home;
    ClaudeCodeDetector d{std::make_shared<const kestrova::config::Settings>(home.s)};
    void SetUp() override { d.start(); }
};

}  // namespace

TEST_F(ClaudeDetectorTest, StartsWithMetadataAndEndsWithTheSameMap) {
    home.tmp.write(".claude.json", R"({"oauthAccount": {"organizationType": "claude_max", "emailAddress": "a@b.c"}})");
    Snapshot s1({p(1, 0, "init", {"/sbin/init"}), p(50, 1, "tmux", {"tmux"}), p(60, 50, "bash", {"bash"}),
                 p(100, 60, "claude", {"/usr/bin/claude", "--model", "opus", "fix", "the", "bug"})});
    auto events = d.emit(s1);
    ASSERT_EQ(kinds(events), (K{{"session_started", 100}}));
    const Event& e = events[0];
    EXPECT_EQ(e.tool, "Claude Code");
    EXPECT_EQ(e.source, "cli");
    EXPECT_EQ(e.timestamp, kestrova::util::format_iso_utc(kestrova::util::from_epoch_seconds(T0)));
    EXPECT_EQ(e.metadata.dump(), R"J({"pid":100,"ppid":60,"repo":"/work/app","command":"claude --model opus <redacted> <redacted> <redacted>","terminal":"unknown","tier":"subscription (max)"})J");

    EXPECT_TRUE(d.emit(s1).empty());  // still running: nothing new

    Snapshot s2({p(1, 0, "init", {"/sbin/init"})});
    auto ended = d.emit(s2);
    ASSERT_EQ(kinds(ended), (K{{"session_ended", 100}}));
    EXPECT_EQ(ended[0].metadata, e.metadata);
    EXPECT_NE(ended[0].timestamp, e.timestamp);  // the time the exit was seen
}

TEST_F(ClaudeDetectorTest, FoldsChainsIntoTheirTopProcess) {
    // A launcher and the tool it starts; a tool, its shell, and a second tool under that shell;
    // two tabs; and a process the agent itself started.
    Snapshot s({p(10, 1, "node", {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"}),
                p(11, 10, "claude", {"claude"}),
                p(20, 1, "claude", {"claude"}), p(21, 20, "bash", {"bash"}), p(22, 21, "claude", {"claude", "-p", "x"}),
                p(30, 5, "claude", {"claude"}),
                p(40, own_pid(), "claude", {"claude", "--print", "usage"})});
    auto events = d.emit(s);
    EXPECT_EQ(kinds(events), (K{{"session_started", 10}, {"session_started", 20}, {"session_started", 22}, {"session_started", 30}}));
    EXPECT_EQ(events[0].metadata["command"], "node <redacted>");

    // The parent stops matching: the child becomes a top process of its own.
    Snapshot s2({p(10, 1, "node", {"node", "server.js"}), p(11, 10, "claude", {"claude"}), p(20, 1, "claude", {"claude"}),
                 p(21, 20, "bash", {"bash"}), p(22, 21, "claude", {"claude", "-p", "x"}), p(30, 5, "claude", {"claude"})});
    EXPECT_EQ(kinds(d.emit(s2)), (K{{"session_started", 11}, {"session_ended", 10}}));  // starts before ends
}

TEST_F(ClaudeDetectorTest, AdoptionAndRestart) {
    Snapshot running({p(100, 60, "claude", {"claude"})});
    kestrova::util::Json adopted = {{"pid", 100}, {"ppid", 60}, {"repo", "/r"}, {"command", "claude"}, {"terminal", "tmux"}};
    d.adopt(100, adopted);
    d.adopt(200, {{"pid", 200}, {"ppid", 1}, {"repo", nullptr}, {"command", "claude"}, {"terminal", "unknown"}});
    auto events = d.emit(running);  // 100 still runs: nothing; 200 is gone: ended with the adopted map
    ASSERT_EQ(kinds(events), (K{{"session_ended", 200}}));
    EXPECT_FALSE(events[0].metadata.contains("tier"));
    EXPECT_EQ(kinds(d.emit(Snapshot{})), (K{{"session_ended", 100}}));
    EXPECT_EQ(d.emit(Snapshot{}).size(), 0u);

    // stop keeps tracking and emit still reports; start forgets and reports everything as new.
    d.emit(running);
    d.stop();
    EXPECT_FALSE(d.health());
    EXPECT_EQ(kinds(d.emit(Snapshot{})), (K{{"session_ended", 100}}));
    d.emit(running);
    d.start();
    EXPECT_TRUE(d.health());
    EXPECT_EQ(kinds(d.emit(running)), (K{{"session_started", 100}}));
}

// A program name or folder can hold any byte: a newline in either would forge a line of
// output and be stored as is. Matching still sees the raw values.
TEST_F(ClaudeDetectorTest, ControlCharactersAreEscapedInEveryEmittedMap) {
    Snapshot s({p(100, 60, "claude", {"/x/claude\n2026-01-01T00:00:00+00:00  session_started  Fake  pid 1", "--model", "a\tb"},
                  T0, "/src/a\x1b[2Jb\x7f")});
    auto started = d.emit(s);
    ASSERT_EQ(kinds(started), (K{{"session_started", 100}}));
    EXPECT_EQ(started[0].metadata["command"], "claude\\x0a2026-01-01T00:00:00+00:00  session_started  Fake  pid 1 --model a\\x09b");
    EXPECT_EQ(started[0].metadata["repo"], "/src/a\\x1b[2Jb\\x7f");

    // A map handed over at adoption (a row stored before escaping existed) is escaped too.
    d.adopt(200, {{"pid", 200}, {"ppid", 1}, {"repo", "/r\r\n"}, {"command", "claude\nx"}, {"terminal", "unknown"}});
    auto ended = d.emit(Snapshot{});
    ASSERT_EQ(kinds(ended), (K{{"session_ended", 100}, {"session_ended", 200}}));
    EXPECT_EQ(ended[0].metadata, started[0].metadata);
    EXPECT_EQ(ended[1].metadata["repo"], "/r\\x0d\\x0a");
    EXPECT_EQ(ended[1].metadata["command"], "claude\\x0ax");
}

TEST_F(ClaudeDetectorTest, PidReusedBetweenTicksKeepsTheOldSession) {
    d.emit(Snapshot({p(100, 60, "claude", {"claude", "--resume", "a"})}));
    auto events = d.emit(Snapshot({p(100, 61, "claude", {"claude", "--resume", "b"}, T0 + 100)}));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(d.tracked().at(100).metadata["command"], "claude --resume a");
}

TEST_F(ClaudeDetectorTest, UnknownCreationTimeAndFolder) {
    auto before = kestrova::util::now();
    auto events = d.emit(Snapshot({p(100, 60, "claude", {"claude"}, 0.0, std::nullopt)}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_GE(*kestrova::util::parse_instant(events[0].timestamp), before - std::chrono::seconds(1));
    EXPECT_TRUE(events[0].metadata["repo"].is_null());
    EXPECT_TRUE(events[0].metadata["tier"].is_null());
}

TEST(ProcessSnapshotter, ReusesUnchangedRecordsAndReadsCwdOnDemand) {
    ProcessSnapshotter snapshotter;
    auto a = snapshotter.take();
    auto b = snapshotter.take();
    const ProcessInfo* me_a = a.find(getpid());
    const ProcessInfo* me_b = b.find(getpid());
    ASSERT_TRUE(me_a && me_b);
    EXPECT_EQ(&me_a->match_keys(), &me_b->match_keys());  // worked out once
    EXPECT_EQ(me_b->cwd(), std::filesystem::current_path().string());
    EXPECT_TRUE(a.contains(getppid()));  // not only this process: its parent too
    for (auto it = b.begin(); it + 1 != b.end(); ++it) EXPECT_LT(it->pid(), (it + 1)->pid());
}

TEST(SnapshotType, LaterRecordWinsAndLookupsWork) {
    Snapshot s({p(5, 1, "b", {}), p(3, 1, "a", {}), p(5, 1, "c", {})});
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s.find(5)->name(), "c");
    EXPECT_EQ(s.begin()->pid(), 3);
    EXPECT_FALSE(s.contains(4));
}

// How the real assistants run on Linux: each gives exactly one session, for its top process.
TEST(RealAssistantShapes, OneSessionEachForTheTopProcess) {
    kestrova::testing::TempHome home;
    auto list = make_catalogue(home.s);
    Snapshot s({
        // Claude Code 2.1: a native claude.exe, started through a link named claude or directly.
        ProcessInfo(100, 10, "claude", "/home/a/.local/share/claude/versions/2.1.3/claude.exe", V{"claude"}, T0),
        ProcessInfo(101, 10, "claude.exe", "/home/a/.local/share/claude/versions/2.1.3/claude.exe",
                    V{"/home/a/.local/share/claude/versions/2.1.3/claude.exe", "--resume", "x"}, T0),
        // Codex: node running the npm launcher, with the native codex as its child.
        ProcessInfo(200, 10, "node", "/usr/bin/node", V{"node", "/tmp/n/node_modules/.bin/codex"}, T0),
        ProcessInfo(201, 200, "codex", "/tmp/n/node_modules/@openai/codex-linux-x64/vendor/codex/codex",
                    V{"/tmp/n/node_modules/@openai/codex-linux-x64/vendor/codex/codex"}, T0),
        // Gemini CLI: node re-spawning itself with a bigger heap.
        ProcessInfo(300, 10, "node", "/usr/bin/node", V{"node", "/tmp/n/node_modules/.bin/gemini"}, T0),
        ProcessInfo(301, 300, "node", "/usr/bin/node",
                    V{"/usr/bin/node", "--max-old-space-size=8192", "/tmp/n/node_modules/.bin/gemini"}, T0),
        // An older Claude Code under node that set process.title.
        ProcessInfo(400, 10, "claude", "/usr/bin/node", V{"claude"}, T0),
    });
    std::map<std::string, std::vector<long>> sessions;
    for (auto& d : list) {
        d->start();
        for (const auto& e : d->emit(s)) sessions[e.tool].push_back(e.metadata["pid"].get<long>());
    }
    EXPECT_EQ(sessions, (std::map<std::string, std::vector<long>>{
                            {"Claude Code", {100, 101, 400}}, {"Codex CLI", {200}}, {"Gemini CLI", {300}}}));
}
