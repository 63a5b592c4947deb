#include "platform/process_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "util/time.h"
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_support.h"

using namespace kestrova::platform;
using kestrova::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A /proc/<pid>/stat line with the fields the reader uses; the rest are plausible filler.
std::string stat_line(long pid, const std::string& comm, long ppid, unsigned long long starttime, char state = 'S',
                      unsigned long long start_code = 0) {
    std::string s = std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid);
    // fields 5..21
    for (int f = 5; f <= 21; ++f) s += " 0";
    s += " " + std::to_string(starttime);  // 22
    for (int f = 23; f <= 25; ++f) s += " 0";
    s += " " + std::to_string(start_code);  // 26
    for (int f = 27; f <= 52; ++f) s += " 0";
    return s + "\n";
}

std::optional<ProcessEntry> entry_of(const std::vector<ProcessEntry>& list, long pid) {
    for (const auto& e : list)
        if (e.pid == pid) return e;
    return std::nullopt;
}

// Rewrites a file in place (same inode), as the kernel's files behave under a kept descriptor.
void overwrite(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

struct Fixture {
    TempDir dir;
    Fixture() { dir.write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"); }
    fs::path add(long pid, const std::string& comm, long ppid, unsigned long long start, const std::string* cmdline,
                 std::optional<std::string> exe = std::nullopt, std::optional<std::string> cwd = std::nullopt) {
        auto p = dir.path() / std::to_string(pid);
        fs::create_directories(p);
        overwrite(p / "stat", stat_line(pid, comm, ppid, start));
        if (cmdline) overwrite(p / "cmdline", *cmdline);
        if (exe) fs::create_symlink(*exe, p / "exe");
        if (cwd) fs::create_symlink(*cwd, p / "cwd");
        return p;
    }
};

}  // namespace

TEST(ProcStatParse, FieldsAfterTheLastParenthesis) {
    struct Case {
        std::string text;
        std::string comm;
        long long ppid;
        unsigned long long start;
    } cases[] = {
        {stat_line(42, "claude", 7, 1234), "claude", 7, 1234},
        {stat_line(43, "my (odd) name) x", 1, 99), "my (odd) name) x", 1, 99},
        {stat_line(44, "", 2, 5, 'Z'), "", 2, 5},
        {stat_line(45, "kworker/u4:1-events_unbound", 2, 7, 'I'), "kworker/u4:1-events_unbound", 2, 7},
    };
    for (const auto& c : cases) {
        auto f = procfs::parse_stat(c.text);
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(f->comm, c.comm);
        EXPECT_EQ(f->ppid, c.ppid);
        EXPECT_EQ(f->starttime, c.start);
    }
    EXPECT_EQ(procfs::parse_stat(stat_line(44, "z", 2, 5, 'Z'))->state, 'Z');
    for (std::string bad : {"", "42 claude S 1", "42 (claude) S", "42 (claude) S x 0 0", "42 (claude"})
        EXPECT_FALSE(procfs::parse_stat(bad)) << bad;
}

TEST(ProcCmdlineParse, SplitsOnNulAndDropsTrailingPadding) {
    using V = std::vector<std::string>;
    struct Case {
        std::string raw;
        V want;
    } cases[] = {
        {std::string("node\0/usr/bin/codex\0", 20), V{"node", "/usr/bin/codex"}},
        // A node program that set process.title: the title and a run of NUL bytes.
        {std::string("claude\0\0\0\0\0\0\0\0\0\0", 16), V{"claude"}},
        {std::string("prog\0\0x\0", 8), V{"prog", "", "x"}},
        {"", V{}},
        {std::string("\0\0", 2), V{}},
        {"sshd: ada@pts/0", V{"sshd: ada@pts/0"}},
        {std::string("a\xff\0b\0", 5), V{"a\xEF\xBF\xBD", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(procfs::parse_cmdline(c.raw), c.want);
}

TEST(ProcName, WidenedFromTheFirstArgumentOnlyWhenCut) {
    using V = std::vector<std::string>;
    EXPECT_EQ(procfs::full_name("kestrova-probe-", V{"/opt/x/kestrova-probe-title"}), "kestrova-probe-title");
    EXPECT_EQ(procfs::full_name("kestrova-probe-", V{"/opt/x/other-name-entirely"}), "kestrova-probe-");
    EXPECT_EQ(procfs::full_name("kestrova-probe-", V{}), "kestrova-probe-");
    EXPECT_EQ(procfs::full_name("claude", V{"/usr/bin/claude.exe"}), "claude");
    EXPECT_EQ(procfs::full_name("abc\xff", V{}), "abc\xEF\xBF\xBD");
}

TEST(ProcBootTime, ReadFromTheBtimeLine) {
    EXPECT_EQ(procfs::parse_boot_time("cpu 1 2\nbtime 1700000000\nctxt 5\n"), 1700000000.0);
    EXPECT_FALSE(procfs::parse_boot_time("cpu 1 2\n"));
    EXPECT_FALSE(procfs::parse_boot_time("btime soon\n"));
}

TEST(ProcessTableFixture, ReadsEveryProcessWithSubstitutes) {
    Fixture fx;
    std::string cmd42("node\0/opt/codex/bin/codex\0--model\0o3\0", 36);
    std::string init_cmd("/sbin/init\0", 11), empty;
    fx.add(1, "init", 0, 1, &init_cmd);
    fx.add(42, "node", 1, 250, &cmd42, "/usr/bin/node", "/home/ada/src/app");
    fx.add(43, "zombie", 42, 300, &empty);  // a zombie: stat, and arguments that read as empty
    fs::create_directories(fx.dir.path() / "44");  // no stat at all: no record
    fx.add(45, "claude", 1, 310, nullptr);  // exited between its stat and its arguments: no record
    fs::create_directories(fx.dir.path() / "self");
    fs::create_directories(fx.dir.path() / "sys");

    ProcessTable table(fx.dir.str(), 1700000000.25);
    auto list = table.list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].pid, 1);
    EXPECT_EQ(list[1].pid, 42);
    EXPECT_EQ(list[2].pid, 43);

    const auto& p = list[1];
    EXPECT_EQ(p.ppid, 1);
    EXPECT_EQ(p.image->name, "node");
    EXPECT_EQ(p.image->exe, "/usr/bin/node");
    EXPECT_EQ(p.image->cmdline, (std::vector<std::string>{"node", "/opt/codex/bin/codex", "--model", "o3"}));
    double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_DOUBLE_EQ(p.create_time, 1700000000.25 + 250 / hz);
    EXPECT_EQ(p.handle->cwd(), "/home/ada/src/app");

    const auto& z = list[2];
    EXPECT_EQ(z.image->name, "zombie");
    EXPECT_FALSE(z.image->exe);
    EXPECT_TRUE(z.image->cmdline.empty());
    EXPECT_FALSE(z.handle->cwd());
}

// Every field must be current on every poll; only what provably did not change is kept.
void check_follows_changes(const std::string& label) {
    SCOPED_TRACE(label);
    Fixture fx;
    std::string cmd("tool\0--flag\0", 12);
    auto p42 = fx.add(42, "tool", 1, 250, &cmd, "/usr/bin/tool", "/a");
    std::string other("other\0", 6);
    auto p50 = fx.add(50, "other", 1, 260, &other, "/usr/bin/other");

    ProcessTable table(fx.dir.str());
    auto first = table.list();
    auto before = *entry_of(first, 42);
    auto other_before = *entry_of(first, 50);
    auto reads = table.counters().images_read;

    // Nothing changed: the same image object, nothing re-read.
    auto same = table.list();
    EXPECT_EQ(entry_of(same, 42)->image, before.image);
    EXPECT_EQ(table.counters().images_read, reads);

    // The parent changed (reparenting): taken at once, the image kept.
    overwrite(p42 / "stat", stat_line(42, "tool", 7, 250));
    auto reparented = table.list();
    EXPECT_EQ(entry_of(reparented, 42)->ppid, 7);
    EXPECT_EQ(entry_of(reparented, 42)->image, before.image);

    // A retitle renames the process and rewrites its arguments: both read again.
    overwrite(p42 / "cmdline", std::string("retitled\0\0\0\0", 12));
    overwrite(p42 / "stat", stat_line(42, "retitled", 7, 250));
    auto retitled = table.list();
    EXPECT_EQ(entry_of(retitled, 42)->image->name, "retitled");
    EXPECT_EQ(entry_of(retitled, 42)->image->cmdline, (std::vector<std::string>{"retitled"}));
    EXPECT_EQ(entry_of(retitled, 50)->image, other_before.image);

    // An exec: new name and executable.
    fs::remove(p42 / "exe");
    fs::create_symlink("/usr/bin/node", p42 / "exe");
    overwrite(p42 / "stat", stat_line(42, "node", 7, 250));
    auto execed = table.list();
    EXPECT_EQ(entry_of(execed, 42)->image->name, "node");
    EXPECT_EQ(entry_of(execed, 42)->image->exe, "/usr/bin/node");

    // An exec under the same name and arguments still moves the program's memory layout.
    fs::remove(p42 / "exe");
    fs::create_symlink("/opt/node22/bin/node", p42 / "exe");
    overwrite(p42 / "stat", stat_line(42, "node", 7, 250, 'S', 0x5000));
    EXPECT_EQ(entry_of(table.list(), 42)->image->exe, "/opt/node22/bin/node");

    // The working folder is read when asked, so a "cd" after the poll is seen.
    fs::remove(p42 / "cwd");
    fs::create_symlink("/b", p42 / "cwd");
    EXPECT_EQ(before.handle->cwd(), "/b");

    // The pid now names another process (another start time): everything read afresh.
    fs::remove(p42 / "exe");
    fs::create_symlink("/usr/bin/reborn", p42 / "exe");
    overwrite(p42 / "stat", stat_line(42, "node", 9, 999, 'S', 0x5000));
    auto reused = *entry_of(table.list(), 42);
    EXPECT_EQ(reused.image->exe, "/usr/bin/reborn");
    EXPECT_EQ(reused.ppid, 9);
    EXPECT_NE(reused.create_time, before.create_time);

    // Renamed, then gone before its arguments could be read again: left out.
    fs::remove(p50 / "cmdline");
    overwrite(p50 / "stat", stat_line(50, "renamed", 1, 260));
    EXPECT_FALSE(entry_of(table.list(), 50));

    // Gone from the listing: gone from the table.
    fs::remove_all(p50);
    auto after = table.list();
    EXPECT_FALSE(entry_of(after, 50));
    EXPECT_TRUE(entry_of(after, 42));
}

TEST(ProcessTableFixture, FollowsChangesWithKeptDescriptors) { check_follows_changes("descriptors kept"); }

TEST(ProcessTableFixture, FollowsChangesWithoutKeptDescriptors) {
    // With too few descriptors to keep any, every read goes by path and must be as current.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    check_follows_changes("descriptors not kept");
    setrlimit(RLIMIT_NOFILE, &old);
}

// Running short of descriptors half-way through keeping a process must not drop it from the
// listing (a dropped process would end its session and open a second one a poll later).
TEST(ProcessTableFixture, KeepsListingWhenDescriptorsRunOut) {
    Fixture fx;
    std::string cmd("tool\0", 5);
    fx.add(42, "tool", 1, 250, &cmd, "/usr/bin/tool");
    ProcessTable table(fx.dir.str());
    // Leave exactly two descriptors free: one for the kept root the first listing makes (the
    // folder listing's own borrows one and gives it back), one for the process's folder, none
    // for its stat.
    // A low limit keeps the filling quick whatever the machine allows; stdin may be closed, so
    // the copies are of a descriptor of our own.
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    rlimit low = old_limit;
    low.rlim_cur = std::min<rlim_t>(old_limit.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{old_limit};
    int source = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    std::vector<int> taken{source};
    for (int fd; (fd = dup(source)) >= 0;) taken.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_GE(taken.size(), 2u);
    close(taken.back());
    taken.pop_back();
    close(taken.back());
    taken.pop_back();
    auto list = table.list();
    for (int fd : taken) close(fd);
    auto e = entry_of(list, 42);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->image->name, "tool");
    EXPECT_EQ(e->image->exe, "/usr/bin/tool");
    EXPECT_EQ(entry_of(table.list(), 42)->ppid, 1);
}

TEST(ProcessTableFixture, MissingRootFails) {
    TempDir dir;
    ProcessTable table(dir.str("absent"));
    EXPECT_THROW(table.list(), std::system_error);
}

TEST(ProcessTableLive, ReadsThisProcess) {
    ProcessTable table;
    auto list = table.list();
    ASSERT_GT(list.size(), 1u);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
    auto me = entry_of(list, getpid());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->ppid, getppid());
    EXPECT_EQ(me->image->exe, fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(me->image->name, fs::path(*me->image->exe).filename().string().substr(0, me->image->name.size()));
    EXPECT_FALSE(me->image->cmdline.empty());
    EXPECT_EQ(me->handle->cwd(), fs::current_path().string());
    double now = kestrova::util::to_epoch_seconds(kestrova::util::now());
    EXPECT_LE(me->create_time, now + 1.0);
    EXPECT_GT(me->create_time, now - 3600.0);
}

// "btime" is whole seconds: creation times made from it are up to a second early.
TEST(ProcessTableLive, CreationTimeIsWithinMillisecondsOfTheSpawn) {
    // On the program's clock, which a test build may run shifted.
    auto now = [] { return kestrova::util::to_epoch_seconds(kestrova::util::now()); };
    ProcessTable table;
    const double before = now();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) pause();
    }
    kestrova::testing::ChildGuard guard(child);
    const double after = now();
    auto e = entry_of(table.list(), child);
    guard.stop();
    ASSERT_TRUE(e);
    // The kernel counts in 10 ms ticks, rounded down; the boot instant is rounded to 1 ms.
    EXPECT_GE(e->create_time, before - 0.02);
    EXPECT_LE(e->create_time, after + 0.02);
}

TEST(ProcessTableLive, BootInstantIsStableAndAgreesWithBtime) {
    auto a = clock_boot_instant();
    ASSERT_TRUE(a);
    std::ifstream in("/proc/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto btime = procfs::parse_boot_time(text);
    ASSERT_TRUE(btime);
    EXPECT_GE(*a, *btime - 0.001);  // the kernel's btime is the same instant, cut to the second
    EXPECT_LT(*a, *btime + 1.001);
    for (int i = 0; i < 100; ++i) EXPECT_NEAR(*clock_boot_instant(), *a, 0.0015);
    EXPECT_NEAR(*a * 1000.0, std::round(*a * 1000.0), 1e-3);  // to the millisecond
}

TEST(ProcessTableLive, FollowsARunningProcessAndItsExit) {
    TempDir a, b;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(a.str().c_str()) != 0) _exit(1);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(1);
        if (chdir(b.str().c_str()) != 0) _exit(1);
        for (;;) pause();
    }
    ProcessTable table;
    kestrova::testing::ChildGuard guard(child);
    std::optional<ProcessEntry> seen;
    for (int i = 0; i < 100 && !(seen && seen->handle->cwd() == a.str()); ++i) {
        seen = entry_of(table.list(), child);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->ppid, getpid());
    EXPECT_EQ(seen->handle->cwd(), a.str());
    ASSERT_EQ(write(go[1], "x", 1), 1);
    for (int i = 0; i < 100 && seen->handle->cwd() != b.str(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(seen->handle->cwd(), b.str());

    guard.stop();
    EXPECT_FALSE(seen->handle->cwd());  // the handle names that process, not its pid
    EXPECT_FALSE(entry_of(table.list(), child));
    close(go[0]);
    close(go[1]);
}

TEST(ProcessTableLive, SeesANodeProgramRetitleItself) {
    const char* node = "/usr/bin/node";
    ASSERT_TRUE(fs::exists(node)) << "node is needed for this test (scripts/setup installs it)";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(ready[0], 0);
        execl(node, "node", "-e",
              "process.stdin.once('data', () => { process.title = 'kestrova-probe-title'; });"
              "setTimeout(() => {}, 60000);",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    kestrova::testing::ChildGuard guard(child);
    ProcessTable table;
    std::optional<ProcessEntry> e;
    for (int i = 0; i < 300; ++i) {
        e = entry_of(table.list(), child);
        if (e && e->image->name == "node" && e->image->cmdline.size() == 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->image->cmdline.at(0), "node");

    ASSERT_EQ(write(ready[1], "go\n", 3), 3);
    for (int i = 0; i < 300; ++i) {
        e = entry_of(table.list(), child);
        if (e && e->image->name != "node") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    guard.stop();
    ASSERT_TRUE(e);
    // The kernel cuts the name at 15 characters; the title in argv[0] gives it whole.
    EXPECT_EQ(e->image->name, "kestrova-probe-title");
    EXPECT_EQ(e->image->cmdline, (std::vector<std::string>{"kestrova-probe-title"}));
    EXPECT_EQ(e->image->exe, "/usr/bin/node");
    close(ready[0]);
    close(ready[1]);
}
