// Running the real `kestrova monitor` against real processes: stand-in tools started under an
// assistant's name, a temp database, a temp HOME.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/process_table.h"
#include "support/claude_log.h"
#include "support/test_support.h"
#include "util/time.h"

extern char** environ;

namespace kestrova::testing::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Row = std::map<std::string, std::optional<std::string>>;

using kestrova::testing::eventually;
using kestrova::testing::read_file;

class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const fs::path& cwd, const std::map<std::string, std::string>& env_over,
          const fs::path& out = "/dev/null", const fs::path& err = "/dev/null") {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            if (!env_over.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
        }
        for (const auto& [k, v] : env_over) env.push_back(k + "=" + v);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            kestrova::testing::die_with_parent(parent);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char*> a, en;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            for (const auto& s : env) en.push_back(const_cast<char*>(s.c_str()));
            en.push_back(nullptr);
            execve(a[0], a.data(), en.data());
            _exit(127);
        }
    }
    ~Child() { kill_now(); }
    Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
    Child& operator=(Child&& o) noexcept {
        std::swap(pid_, o.pid_);
        std::swap(status_, o.status_);
        return *this;
    }

    pid_t pid() const { return pid_; }
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // The exit status, or -1 when it did not exit in time (it is then killed).
    int wait(std::chrono::milliseconds limit = 10s) {
        if (pid_ <= 0) return status_;
        bool done = eventually([&] {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        }, limit);
        if (!done) kill_now();
        pid_ = -1;
        return done ? status_ : -1;
    }
    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The session rows of one process, or of every process when `pid` is negative.
inline std::vector<Row> rows_of(const std::string& db, pid_t pid) {
    std::vector<Row> rows;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return rows;
    }
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    const char* sql = pid < 0 ? "select * from sessions order by id" : "select * from sessions where pid = ? order by id";
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK) {
        if (pid >= 0) sqlite3_bind_int64(st, 1, pid);
        while (sqlite3_step(st) == SQLITE_ROW) {
            Row r;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                auto t = sqlite3_column_text(st, i);
                r[sqlite3_column_name(st, i)] = t ? std::optional<std::string>(reinterpret_cast<const char*>(t)) : std::nullopt;
            }
            rows.push_back(std::move(r));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return rows;
}

// The process's creation time as the kernel reports it, turned into seconds since the epoch
// with this machine's clocks: what the monitor stamps its session with, give or take the
// millisecond to which each run rounds the boot instant.
inline double creation_time(pid_t pid) {
    auto stat = kestrova::platform::procfs::parse_stat(read_file("/proc/" + std::to_string(pid) + "/stat"));
    return *kestrova::platform::clock_boot_instant() + kestrova::util::clock_start_shift_seconds() +
           static_cast<double>(stat->starttime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double stamp_seconds(const std::optional<std::string>& stamp) {
    auto t = stamp ? kestrova::util::parse_instant(*stamp) : std::nullopt;
    return t ? kestrova::util::to_epoch_seconds(*t) : 0.0;
}

struct MonitorTest : ::testing::Test {
    kestrova::testing::TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path project = tmp.path() / "project";
    fs::path bin = tmp.path() / "bin";
    std::string db = (tmp.path() / "data" / "kestrova.db").string();
    int runs = 0;
    int commands = 0;

    void SetUp() override {
        ASSERT_TRUE(fs::exists(KESTROVA_BIN)) << KESTROVA_BIN;
        fs::create_directories(home);
        fs::create_directories(project);
        fs::create_directories(bin);
    }

    // Further variables for the monitor and the tools it watches.
    std::map<std::string, std::string> extra_env;

    // For tests that price sessions with the real ccusage on Claude logs under the temp HOME.
    void price_with_real_ccusage() {
        ASSERT_TRUE(kestrova::testing::ccusage_available())
            << "ccusage@20.0.24 is not installed in " << kestrova::testing::CCUSAGE_VENDOR << " (run scripts/setup)";
        extra_env["KESTROVA_MIN_ENRICH_DURATION"] = "1";
        extra_env["CLAUDE_CONFIG_DIR"] = (home / ".claude").string();
    }

    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> e = {
            {"HOME", home.string()}, {"KESTROVA_DB_PATH", db}, {"KESTROVA_POLL_INTERVAL", "0.2"}};
        for (const auto& [k, v] : extra_env) e[k] = v;
        return e;
    }

    struct Output {
        int status;
        std::string out, err;
    };
    // `kestrova ARGS` in this test's environment, with `more` on top.
    Output run(const std::vector<std::string>& args, const std::map<std::string, std::string>& more = {}) {
        ++commands;
        std::vector<std::string> argv = {KESTROVA_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        auto e = env();
        for (const auto& [k, v] : more) e[k] = v;
        const std::string n = std::to_string(commands);
        fs::path o = tmp.path() / ("cmd" + n + ".out"), er = tmp.path() / ("cmd" + n + ".err");
        Child c(argv, tmp.path(), e, o, er);
        int status = c.wait(120s);
        return {status, read_file(o), read_file(er)};
    }

    Child monitor() {
        ++runs;
        return Child({KESTROVA_BIN, "monitor"}, tmp.path(), env(), out(runs), err(runs));
    }
    fs::path out(int run) const { return tmp.path() / ("monitor" + std::to_string(run) + ".out"); }
    fs::path err(int run) const { return tmp.path() / ("monitor" + std::to_string(run) + ".err"); }

    // The stand-in, copied under the tool's name so the kernel reports that name.
    fs::path standin(const std::string& name) const {
        fs::path exe = bin / name;
        if (!fs::exists(exe)) fs::copy_file(KESTROVA_STANDIN_BIN, exe);
        return exe;
    }
    // The stand-in run as `name` with `args`, in the project folder unless told.
    Child tool(const std::string& name, std::vector<std::string> args, const std::optional<fs::path>& cwd = std::nullopt) {
        args.insert(args.begin(), standin(name).string());
        return Child(args, cwd.value_or(project), env());
    }

    // Waits until `polls` whole polls have run since the call: each time a fresh stand-in is
    // started and its row awaited. A poll records what it sees together, so once the row of a
    // process started after X was seen is there, the poll that saw X has finished; a negative
    // assertion made after this waited on the polls themselves, not on a guess of their time.
    ::testing::AssertionResult polls_passed(int polls = 2) {
        for (int i = 0; i < polls; ++i) {
            Child probe = tool("aider", {"--probe"});
            const pid_t pid = probe.pid();
            if (!eventually([&] { return rows_of(db, pid).size() == 1; }, 15s))
                return ::testing::AssertionFailure() << "the probe " << pid << " was never recorded";
            probe.kill_now();
        }
        return ::testing::AssertionSuccess();
    }

    bool locked_by(const Child& m) const {
        return read_file(fs::path(db).parent_path() / "monitor.lock") == std::to_string(m.pid());
    }
};

}  // namespace kestrova::testing::e2e
