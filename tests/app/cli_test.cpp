// The real kestrova on bad command lines, help and read commands: what it says, where, and its
// exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;
using kestrova::testing::read_file;
using kestrova::testing::TempDir;

namespace {

// What one finished run left behind. The defaults describe a run that has no exit status to give.
struct Output {
    int status = -1;
    std::string out, err;
};

// kestrova ARGS with HOME in `home` and nothing else of this environment but PATH and `more`;
// with `stop_after`, sent SIGTERM after that long.
Output kestrova(const std::vector<std::string>& args, const TempDir& home,
                const std::map<std::string, std::string>& more = {},
                std::optional<std::chrono::milliseconds> stop_after = std::nullopt) {
    // The counter gives each call in this process its own pair of files, so runs that share one
    // home never read each other's output. The files lie beside the home and not in it, because
    // tests below require the home itself to stay empty: for a home /tmp/x the first call writes
    // /tmp/x.out1 and /tmp/x.out1.err.
    static int n = 0;
    const std::string tag = std::to_string(++n);
    const fs::path out = fs::path(home.str()).parent_path() / (home.path().filename().string() + ".out" + tag);
    const fs::path err = fs::path(out.string() + ".err");
    std::map<std::string, std::string> env = {{"HOME", home.str()},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"TZ", "UTC"},
                                              {"KESTROVA_TELEMETRY_PORT", "0"},
                                              {"KESTROVA_DASHBOARD_PORT", "0"}};
    // Assigning through the index lets the caller's value replace a default of the same name, HOME
    // included, and adds the names that are new.
    for (const auto& [k, v] : more) env[k] = v;
    std::vector<std::string> env_text, argv_text = {KESTROVA_BIN};
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These arrays hold pointers into argv_text and env_text, so both must be complete by now and
    // stay unchanged until the exec. Building them before the fork also leaves the child with
    // nothing but system calls to make.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    // execve finds the end of each array by its null pointer.
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Plain files take any amount of output without a reader, so the parent can simply sleep
        // or wait; a full pipe would block the child.
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    // The time counts from the fork, so it includes the program's start. If the child ends early
    // it stays a zombie until waitpid below, so its pid cannot have passed to another process when
    // the signal is sent.
    if (stop_after) {
        std::this_thread::sleep_for(*stop_after);
        ::kill(pid, SIGTERM);
    }
    ::waitpid(pid, &status, 0);
    // The files are read only after waitpid, when the child can write no more. A child ended by a
    // signal gives -1, one whose exec failed gives 127, so expecting 0 after SIGTERM means the
    // program handled the signal and exited by itself.
    Output r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
    fs::remove(out);
    fs::remove(err);
    return r;
}

// Names a case in failure traces: {"report", "--by"} becomes "report --by".
std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Mistakes on the command line: named with the values refused and the nearest word, on
// standard error, status 2, nothing on standard output.
TEST(CommandLine, MistakesAreNamedWithWhatWasMeant) {
    TempDir home;
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    // Each text need only be the start of the first error line. The future-date case relies on
    // this: it stops at "(today is " because what follows changes daily.
    const std::vector<Case> cases = {
        {{"todya"}, "kestrova: unknown command 'todya'. Did you mean 'today'?"},
        {{"reprot", "--by", "tool"}, "kestrova: unknown command 'reprot'. Did you mean 'report'?"},
        {{"today", "--dat", "2026-12-01"}, "kestrova: unknown option '--dat' for 'today'. Did you mean '--date'?"},
        {{"report", "--kind"}, "kestrova: unknown option '--kind' for 'report'. Did you mean '--kinds'?"},
        {{"--no-such-flag"}, "kestrova: unknown option '--no-such-flag'."},
        {{"account", "paer"}, "kestrova: unknown command 'paer' for 'account'. Did you mean 'pair'?"},
        {{"account"}, "kestrova: account needs a command: pair, status, sync or unpair"},
        {{"today", "extra"}, "kestrova: unexpected argument 'extra' for 'today'. See 'kestrova today --help'."},
        {{"autostart"}, "kestrova: autostart needs ACTION: on, off or status"},
        {{"autostart", "of"}, "kestrova: autostart ACTION must be on, off or status, not 'of'. Did you mean 'off'?"},
        {{"telemetry", "stauts"},
         "kestrova: telemetry ACTION must be on, off or status, not 'stauts'. Did you mean 'status'?"},
        {{"report", "--by", "rpeo"},
         "kestrova: --by must be day, tool, repo, model or branch, not 'rpeo'. Did you mean 'repo'?"},
        {{"report", "--from", "2027-01-02", "--to", "2026-12-01"}, "kestrova: --from 2027-01-02 is after --to 2026-12-01"},
        {{"report", "--csv", "--json"}, "kestrova: --csv and --json cannot be given together"},
        {{"today", "--date", "tomorrow"},
         "kestrova: today --date must be YYYY-MM-DD, today, yesterday or -N (days back), not 'tomorrow'"},
        {{"today", "--date"},
         "kestrova: --date needs a value: The local date: YYYY-MM-DD, today, yesterday or -N days back (default: today)"},
        {{"today", "--watch", "0"}, "kestrova: --watch takes seconds from 0.5 to 3600, not '0'"},
        {{"today", "--watch", "--json"}, "kestrova: --watch draws the table; it cannot be given with --json"},
        {{"check", "--date", "2099-01-01"},
         "kestrova: check --date 2099-01-01: that day has not happened yet (today is "},
        {{"help", "todya"}, "kestrova: no command 'todya'. Did you mean 'today'?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const auto r = kestrova(c.args, home);
        EXPECT_EQ(r.status, 2) << r.err;
        // The first substr cuts at the newline, the second at the expected length, so longer lines
        // pass and shorter ones fail.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')).substr(0, c.first_line.size()), c.first_line) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // One home serves all the cases, so a single check at the end covers every run above.
    EXPECT_TRUE(fs::is_empty(home.path())) << "a mistake makes nothing";
}

// Every command explains itself with an example, as `help CMD` and as `CMD --help`, wrapped to
// the terminal's width.
TEST(CommandLine, EveryCommandHasHelpWithAnExample) {
    TempDir home;
    const auto top = kestrova({"help"}, home, {{"COLUMNS", "60"}});
    ASSERT_EQ(top.status, 0) << top.err;
    std::vector<std::string> commands;
    // True from the "Commands:" heading to the next blank line. Between them, a line indented by
    // exactly two spaces starts a command and deeper ones are skipped as continuations: in "
    // today  ..." the next space is at 7, so substr(2, 5) gives "today".
    bool in_commands = false;
    std::istringstream lines(top.out);
    for (std::string line; std::getline(lines, line);) {
        // size() counts bytes, so a character of several bytes counts as more than one column
        // here.
        EXPECT_LE(line.size(), 60u) << line;
        if (line == "Commands:") in_commands = true;
        else if (line.empty()) in_commands = false;
        else if (in_commands && line.rfind("  ", 0) == 0 && line[2] != ' ') commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    // Without this floor, a changed heading or indent would leave the list empty and the loop
    // below would pass without testing anything.
    ASSERT_GE(commands.size(), 10u) << top.out;
    for (const auto& c : commands) {
        SCOPED_TRACE(c);
        const auto help = kestrova({"help", c}, home);
        const auto flag = kestrova({c, "--help"}, home);
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_EQ(flag.status, 0) << flag.err;
        EXPECT_EQ(help.out, flag.out);
        EXPECT_EQ(help.out.rfind("Usage: kestrova " + c, 0), 0u) << help.out;
        // The newline and two spaces demand an indented example line; the usage line at the top
        // cannot satisfy this.
        EXPECT_NE(help.out.find("\n  kestrova " + c), std::string::npos) << "no example\n" << help.out;
    }
    EXPECT_EQ(kestrova({"help", "account", "pair"}, home).out.rfind("Usage: kestrova account pair", 0), 0u);
    EXPECT_TRUE(fs::is_empty(home.path()));
}

// Read commands leave no trace: a data folder that exists keeps its modes and gets no views, and
// nothing is logged. A database named on purpose that is not there is "nothing there" (1) for
// each of them.
TEST(CommandLine, ReadCommandsWriteNothing) {
    TempDir home;
    const fs::path data = home.path() / ".kestrova";
    fs::create_directories(data);
    // Set explicitly so the umask has no say. The read bit for others is the one checked after
    // each run, and tightening the folder to its owner would clear it.
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(home.path() / ".claude/projects/p");
    home.write(".claude/projects/p/c.jsonl", "{}\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"today"}, {"report", "--by", "tool"}, {"status"},
                                               {"today", "--json"}}) {
        SCOPED_TRACE(joined(args));
        const auto r = kestrova(args, home);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The message is evaluated only on failure, when the folder has an entry, so dereferencing
        // the iterator is valid there.
        EXPECT_TRUE(fs::is_empty(data)) << "made " << fs::directory_iterator(data)->path();
        EXPECT_EQ(fs::status(data).permissions() & fs::perms::others_read, fs::perms::others_read);
    }
    // The parent folder is absent too, so the check below also catches a command that creates only
    // the folder.
    const std::string typo = (home.path() / "typo/k.db").string();
    for (const char* command : {"today", "report", "status"}) {
        SCOPED_TRACE(command);
        const auto r = kestrova({command}, home, {{"KESTROVA_DB_PATH", typo}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("kestrova: no database at " + typo + "\n"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(home.path() / "typo"));
    }
}

// A mistake in the user's own file is said once, with the file, the line and the column.
TEST(CommandLine, ABrokenPricesFileIsPlaced) {
    TempDir home;
    // The text breaks off after the 5 in column 15 of its third line, so the end is reported at
    // 3:16.
    const std::string prices = home.write(".config/kestrova/prices.json",
                                          "{\n  \"claude-zeta-9\": {\"input\": 1,\n    \"output\": 5");
    const auto r = kestrova({"today"}, home);
    EXPECT_EQ(r.status, 0) << r.err;
    // Comparing the whole of standard error also proves the warning appears once; the command
    // still succeeds.
    EXPECT_EQ(r.err, "kestrova: warning: " + prices +
                         ":3:16: the file ends before its JSON does; not a JSON object of models (its prices are not used)\n");
    // Overwrites the same file, so the path in prices still holds. The second of the two commas is
    // column 19.
    home.write(".config/kestrova/prices.json", "{\"m\": {\"input\": 1,, \"output\": 2}}");
    const auto comma = kestrova({"today"}, home);
    EXPECT_NE(comma.err.find(prices + ":1:19: not valid JSON here"), std::string::npos) << comma.err;
}

// today --watch draws the day again and again (one drawing after another when not a terminal),
// each with the filters; the foreground dashboard says its stop under its own name.
TEST(CommandLine, WatchRedrawsAndStopsAreOwned) {
    using namespace std::chrono_literals;
    TempDir home;
    // At one drawing per half second, 1.7 seconds has room for four, at about 0, 0.5, 1.0 and 1.5;
    // asking for three leaves slack for a slow start.
    const auto watched = kestrova({"today", "--watch", "0.5", "--tool", "codex"}, home, {{"COLUMNS", "80"}}, 1700ms);
    std::size_t drawings = 0;
    // Counts the headings: the step past each match keeps find from returning the same one again.
    for (std::size_t at = 0; (at = watched.out.find("Kestrova - ", at)) != std::string::npos; ++at) ++drawings;
    EXPECT_GE(drawings, 3u) << watched.out;
    EXPECT_EQ(watched.out.find("\x1b["), std::string::npos) << "no terminal, no cursor moves";
    EXPECT_EQ(watched.err, "");

    const auto served = kestrova({"dashboard", "--no-browser", "--port", "0"}, home, {}, 1500ms);
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(served.err.find("agent:"), std::string::npos) << served.err;
    EXPECT_NE(served.err.find("INFO dashboard: stop signal"), std::string::npos) << served.err;
}

}  // namespace
