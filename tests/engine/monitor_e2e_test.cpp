// `kestrova monitor` against real processes: stand-in tools started under an assistant's name,
// a temp database, a temp HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/process_table.h"
#include "support/test_support.h"
#include "util/time.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Row = std::map<std::string, std::optional<std::string>>;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

template <typename F>
bool eventually(F&& ok, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return ok();
}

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
        pid_ = fork();
        if (pid_ == 0) {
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

std::vector<Row> rows_of(const std::string& db, pid_t pid) {
    std::vector<Row> rows;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return rows;
    }
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "select * from sessions where pid = ? order by id", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, pid);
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

// The process's creation time as the kernel reports it, in the stamp form of the database.
std::string creation_stamp(pid_t pid) {
    auto stat = kestrova::platform::procfs::parse_stat(read_file("/proc/" + std::to_string(pid) + "/stat"));
    auto btime = kestrova::platform::procfs::parse_boot_time(read_file("/proc/stat"));
    double t = *btime + static_cast<double>(stat->starttime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return kestrova::util::format_iso_utc(kestrova::util::from_epoch_seconds(t));
}

struct MonitorTest : ::testing::Test {
    kestrova::testing::TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path project = tmp.path() / "project";
    fs::path bin = tmp.path() / "bin";
    std::string db = (tmp.path() / "data" / "kestrova.db").string();
    int runs = 0;

    void SetUp() override {
        ASSERT_TRUE(fs::exists(KESTROVA_BIN)) << KESTROVA_BIN;
        fs::create_directories(home);
        fs::create_directories(project);
        fs::create_directories(bin);
    }

    std::map<std::string, std::string> env() const {
        return {{"HOME", home.string()}, {"KESTROVA_DB_PATH", db}, {"KESTROVA_POLL_INTERVAL", "0.2"}};
    }

    Child monitor() {
        ++runs;
        return Child({KESTROVA_BIN, "monitor"}, tmp.path(), env(), out(runs), err(runs));
    }
    fs::path out(int run) const { return tmp.path() / ("monitor" + std::to_string(run) + ".out"); }
    fs::path err(int run) const { return tmp.path() / ("monitor" + std::to_string(run) + ".err"); }

    // The stand-in, copied under the tool's name so the kernel reports that name.
    Child tool(const std::string& name, std::vector<std::string> args) {
        fs::path exe = bin / name;
        if (!fs::exists(exe)) fs::copy_file(KESTROVA_STANDIN_BIN, exe);
        args.insert(args.begin(), exe.string());
        return Child(args, project, env());
    }

    bool locked_by(const Child& m) const {
        return read_file(fs::path(db).parent_path() / "monitor.lock") == std::to_string(m.pid());
    }
};

}  // namespace

TEST_F(MonitorTest, OpensAndClosesARowForARealProcess) {
    auto m = monitor();
    auto t = tool("claude", {"--model", "opus", "fix", "the", "login", "bug"});
    ASSERT_TRUE(eventually([&] { return rows_of(db, t.pid()).size() == 1; })) << read_file(err(1));
    Row r = rows_of(db, t.pid())[0];
    EXPECT_EQ(r["tool"], "Claude Code");
    EXPECT_EQ(r["source"], "cli");
    EXPECT_EQ(r["command"], "claude --model opus <redacted> <redacted> <redacted> <redacted>");
    EXPECT_EQ(r["repo"], fs::canonical(project).string());
    EXPECT_EQ(r["started_at"], creation_stamp(t.pid()));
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
    std::this_thread::sleep_for(1s);  // several polls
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
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(rows_of(db, server.pid()).empty());
    EXPECT_EQ(rows_of(db, control.pid())[0]["command"], "gemini -p <redacted>");
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);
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
