/*
 * Runs real child processes through run_subprocess and checks what comes back: exit code, both
 * output streams, start errors and time-outs. Most children are small shell scripts passed to
 * /bin/sh. Where a test is about a process that must die, the script writes a pid to a file,
 * read_pid waits for that file, and eventually_gone checks that the process ended. Time limits in
 * the checks lie far below the children's sleeps, so a wait that lasts as long as the child fails
 * the test.
 */
#include "platform/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.h"

using namespace kestrova::platform;
using kestrova::testing::eventually_gone;
using kestrova::testing::process_gone;
using kestrova::testing::TempDir;

namespace {

const std::string SH = "/bin/sh";

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Tries up to 100 times, 20 ms apart, so about two seconds in all. The shell creates the file
// before echo fills it, so an empty file counts as not ready and is read again.
long read_pid(const std::string& path) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream in(path);
        long pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // No process has pid 0 here, so callers assert that the result is greater than 0 before they
    // use it.
    return 0;
}

TEST(Subprocess, CapturesBothStreamsAndExitCode) {
    auto r = run_subprocess({SH, "-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.stdout_text, "out\n");
    EXPECT_EQ(r.stderr_text, "err");

    auto killed = run_subprocess({SH, "-c", "kill -TERM $$"});
    // A child ended by a signal reports the negated signal number: SIGTERM is 15, hence -15.
    EXPECT_EQ(killed.exit_code, -15);
}

TEST(Subprocess, ArgumentsReachTheChildVerbatimWithoutAShell) {
    std::vector<std::string> tricky = {"$HOME", "a b", "; rm -rf /", "`id`", "'q'", "\"d\"", "*", ""};
    // printf repeats its format for each further argument, so every string gets its own bracketed
    // line, and the empty last one still shows as "[]".
    std::vector<std::string> argv = {"/usr/bin/printf", "[%s]\\n"};
    argv.insert(argv.end(), tricky.begin(), tricky.end());
    auto r = run_subprocess(argv);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    std::string expected;
    for (const auto& t : tricky) expected += "[" + t + "]\n";
    EXPECT_EQ(r.stdout_text, expected);
}

TEST(Subprocess, MissingProgramIsAStartError) {
    EXPECT_THROW(run_subprocess({"/nonexistent/tool", "x"}), SubprocessError);
    EXPECT_THROW(run_subprocess({"kestrova-no-such-program-xyz"}), SubprocessError);
    EXPECT_THROW(run_subprocess({}), SubprocessError);

    TempDir tmp;
    auto plain = tmp.write("not-executable", "#!/bin/sh\necho hi\n");
    // The file exists but was never given an execute bit, and that too counts as a failure to
    // start, not as an exit code.
    EXPECT_THROW(run_subprocess({plain}), SubprocessError);
}

TEST(Subprocess, EnvironmentOverrideReplacesTheWholeEnvironmentAndItsPath) {
    TempDir tmp;
    auto tool = tmp.write("bin/hello-tool", "#!/bin/sh\necho \"hello $GREETING\"\n");
    ::chmod(tool.c_str(), 0755);

    SubprocessOptions opts;
    // The program is looked up in this PATH, not in the test's own, which is why the bare name
    // hello-tool is found.
    opts.environment = Environment{{"PATH", tmp.str("bin") + ":/usr/bin:/bin"}, {"GREETING", "there"}};
    auto r = run_subprocess({"hello-tool"}, opts);
    EXPECT_EQ(r.stdout_text, "hello there\n");

    auto env = run_subprocess({"/usr/bin/env"}, opts);
    // The exact text leaves no room for an inherited variable. It also fixes the order, GREETING
    // before PATH, though they were given the other way round.
    EXPECT_EQ(env.stdout_text, "GREETING=there\nPATH=" + tmp.str("bin") + ":/usr/bin:/bin\n");

    // Our own PATH does not hold the tool.
    EXPECT_THROW(run_subprocess({"hello-tool"}), SubprocessError);
}

TEST(Subprocess, WorkingDirectoryAndStdinFromDevNull) {
    TempDir tmp;
    SubprocessOptions opts;
    opts.working_directory = tmp.str();
    opts.timeout_seconds = 10;
    auto r = run_subprocess({"/bin/pwd"}, opts);
    EXPECT_EQ(r.stdout_text, tmp.str() + "\n");
    // A child that reads standard input gets end of file at once instead of hanging.
    auto cat = run_subprocess({"/bin/cat"}, opts);
    EXPECT_EQ(cat.exit_code, 0);
    EXPECT_EQ(cat.stdout_text, "");
}

TEST(Subprocess, InputReachesStandardInputOnlyAndIsBounded) {
    SubprocessOptions o;
    o.input = std::string("line one\nsecret two");
    // After the script, "sh" becomes $0 and only "arg" lands in $*, so the last line of output
    // would reveal any input that leaked into the arguments.
    auto r = run_subprocess({SH, "-c", "cat; echo; echo \"$*\"", "sh", "arg"}, o);
    EXPECT_EQ(r.stdout_text, "line one\nsecret two\narg\n");
    o.input = std::string("");  // an empty input is an immediate end of file
    EXPECT_EQ(run_subprocess({SH, "-c", "cat"}, o).stdout_text, "");
    // 64 * 1024 + 1 is 65537 bytes; this much input is refused with an error, not cut short.
    o.input = std::string(64 * 1024 + 1, 'x');
    EXPECT_THROW(run_subprocess({SH, "-c", "cat"}, o), SubprocessError);
}

TEST(Subprocess, LargeOutputOnBothStreamsDoesNotDeadlock) {
    SubprocessOptions opts;
    opts.timeout_seconds = 30;
    // Each stream gets far more than a pipe holds, and standard output is written again after
    // standard error. Reading one stream to its end before the other would leave the child blocked
    // on a full pipe.
    auto r = run_subprocess({SH, "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; head -c 1000 /dev/zero"}, opts);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text.size(), 3001000u);
    EXPECT_EQ(r.stderr_text.size(), 2000000u);
    EXPECT_FALSE(r.stdout_truncated);

    opts.max_output_bytes = 1000;
    // The child still exits with 0 after 500000 bytes, so output past the limit is read and
    // dropped. The limit is per stream: standard error arrives whole although standard output was
    // cut.
    auto cut = run_subprocess({SH, "-c", "head -c 500000 /dev/zero; echo tail >&2"}, opts);
    EXPECT_EQ(cut.exit_code, 0);
    EXPECT_EQ(cut.stdout_text.size(), 1000u);
    EXPECT_TRUE(cut.stdout_truncated);
    EXPECT_EQ(cut.stderr_text, "tail\n");
}

// The argument after the script becomes $0, which is how the shell learns where to write the pid
// of its background sleep.
TEST(Subprocess, TimeoutKillsTheChildAndEverythingItStarted) {
    TempDir tmp;
    auto pidfile = tmp.str("grandchild.pid");
    SubprocessOptions opts;
    opts.timeout_seconds = 0.5;
    auto start = std::chrono::steady_clock::now();
    // The grandchild holds the output pipe too, so only killing the group ends the wait.
    EXPECT_THROW(run_subprocess({SH, "-c", "sleep 300 & echo $! > \"$0\"; sleep 300", pidfile}, opts), SubprocessTimeout);
    EXPECT_LT(seconds_since(start), 5.0);
    long grandchild = read_pid(pidfile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(eventually_gone(grandchild)) << "pid " << grandchild << " survived the time-out";
}

TEST(Subprocess, ChildThatExitsLeavingABackgroundJobReturnsPromptly) {
    TempDir tmp;
    auto pidfile = tmp.str("bg.pid");
    SubprocessOptions opts;
    opts.timeout_seconds = 20;
    auto start = std::chrono::steady_clock::now();
    auto r = run_subprocess({SH, "-c", "sleep 300 & echo $! > \"$0\"; echo done", pidfile}, opts);
    // The background sleep inherits the output pipe, so waiting for end of file would last until
    // the 20 second time-out. Five seconds rules that out.
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "done\n");
    long bg = read_pid(pidfile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(eventually_gone(bg)) << "background job " << bg << " was left running";
}

// A runner killed outright (SIGKILL, so it cleans nothing up) takes its child with it: the
// child itself, and through the signal it gets, whatever a launcher child started in turn.
TEST(Subprocess, ChildDiesWithTheProcessThatRanIt) {
    struct Case {
        const char* name;
        const char* script;  // writes the pid that must die to "$0"
    };
    // In the first case exec keeps the shell's pid, so the recorded $$ is the sleep itself. In the
    // second the shell must get a signal it can catch, since its TERM trap is what kills the job.
    const Case cases[] = {
        {"direct child", "echo $$ > \"$0\"; exec sleep 300"},
        {"launcher's child", "trap 'kill $job; exit 1' TERM; sleep 300 & job=$!; echo $job > \"$0\"; wait"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        auto pidfile = tmp.str("child.pid");
        pid_t runner = fork();
        ASSERT_GE(runner, 0);
        if (runner == 0) {
            try {
                run_subprocess({SH, "-c", c.script, pidfile});
            } catch (...) {
            }
            // _exit skips destructors and test teardown, so the forked copy doesn't remove the
            // temporary folder that the parent still uses.
            _exit(0);
        }
        // The pid is read before the runner is killed, so the child is known to have started. The
        // check on it waits until after the kill, so a failure leaves no runner behind.
        long victim = read_pid(pidfile);
        ::kill(runner, SIGKILL);
        ::waitpid(runner, nullptr, 0);
        ASSERT_GT(victim, 0) << c.name;
        EXPECT_TRUE(eventually_gone(victim)) << c.name << ": pid " << victim << " outlived the process that ran it";
        // Cleans up after a failed check, so that a survivor does not sleep on for five minutes.
        if (!process_gone(victim)) ::kill(static_cast<pid_t>(victim), SIGKILL);
    }
}

TEST(Subprocess, FindExecutable) {
    TempDir tmp;
    auto tool = tmp.write("a/tool", "#!/bin/sh\n");
    ::chmod(tool.c_str(), 0755);
    tmp.write("b/tool", "not executable");
    // The file in b comes first but is not executable, so the search passes over it and goes on to
    // a.
    EXPECT_EQ(find_executable("tool", tmp.str("b") + ":" + tmp.str("a")), tool);
    EXPECT_EQ(find_executable("tool", tmp.str("b")), std::nullopt);
    // A name that already holds a path is returned as it is, without a search path.
    EXPECT_EQ(find_executable(tool), tool);
    EXPECT_EQ(find_executable(""), std::nullopt);
    EXPECT_EQ(find_executable("sh", std::string("/bin")), "/bin/sh");
}

}  // namespace
