// Detection costs with about 500 extra idle processes on the machine, against Python's psutil
// reading the same attributes in the same run:
//   - the first snapshot (every process new) and the steady-state snapshot (same processes as
//     the poll before), each as a ratio to one psutil pass (process_iter over pid, ppid, name,
//     exe, cmdline, create_time, plus cwd());
//   - one full engine tick over every detector of the catalogue, as a ratio to the snapshot alone;
//   - `kestrova monitor` over 60 s of 2-second polls: share of one core and resident memory.
//
// Usage: bench_detection [--procs N] [--monitor-seconds S] [--kestrova PATH] [--python PATH]
// (--monitor-seconds 0 skips the monitor run). The extra processes are killed on every exit path.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "detection/detectors/catalogue.h"
#include "detection/process_snapshot.h"
#include "platform/process_table.h"
#include "config/settings.h"
#include "recording/engine.h"
#include "recording/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Measures what process snapshots, engine ticks and a running monitor cost while idle children
// crowd the process table. main fills g_idle through spawn_idle, then lets psutil, new
// snapshotters, one long-lived snapshotter and the engine take turns, and compares their medians.
// Last, it runs the monitor as a child and reads its CPU time and memory from outside. Two
// clean-up paths share g_idle: kill_idle on a normal exit and on_signal when a signal ends the
// run. Both are registered before the first child is started.
std::vector<pid_t> g_idle;

// Signals all children before waiting for the first, so they end side by side. Clearing the list
// makes a second call do nothing, which matters because main calls this and the exit handler calls
// it again.
void kill_idle() {
    for (pid_t p : g_idle) ::kill(p, SIGKILL);
    for (pid_t p : g_idle) ::waitpid(p, nullptr, 0);
    g_idle.clear();
}

// Exit handlers do not run when a signal ends the process, so the children are killed here too.
// Restoring the default action and raising the signal again lets the caller see which signal ended
// the run.
void on_signal(int sig) {
    for (pid_t p : g_idle) ::kill(p, SIGKILL);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Idle processes that die with this one even if it is killed outright.
void spawn_idle(int n) {
    // Taken before the fork, so that the child has a value to compare its parent with.
    const pid_t parent = ::getpid();
    for (int i = 0; i < n; ++i) {
        pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("fork");
            // Goes on with fewer processes. The report prints the size of g_idle, not the number
            // asked for.
            break;
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal covers a parent that dies after prctl. If it died between fork and
            // prctl, the child already has another parent and must leave by itself.
            if (::getppid() != parent) _exit(0);
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::execl("/bin/sleep", "sleep", "100000", static_cast<char*>(nullptr));
            // It has to be _exit: the child inherited the exit handler and a copy of g_idle, and a
            // plain exit would run kill_idle on the children started before it.
            _exit(127);
        }
        g_idle.push_back(pid);
    }
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// An even count gives the mean of the two middle values: 1, 2, 4 and 10 give 3. An empty list
// gives 0, which happens when no psutil run worked.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// Prints one line: the number of processes in the last pass, then a time in milliseconds for each
// pass. run_psutil reads them back in that order, so the two must change together.
const char* PSUTIL_SCRIPT = R"PY(
import sys, time
import psutil
attrs = ['pid', 'ppid', 'name', 'exe', 'cmdline', 'create_time']
def snapshot():
    out = {}
    for p in psutil.process_iter(attrs):
        try:
            cwd = p.cwd()
        except (psutil.Error, OSError):
            cwd = None
        out[p.info['pid']] = (p.info, cwd)
    return out
n = int(sys.argv[1])
times = []
for _ in range(n):
    t = time.perf_counter()
    snap = snapshot()
    times.append((time.perf_counter() - t) * 1000.0)
print(len(snap), ' '.join('%.4f' % x for x in times))
)PY";

struct PsutilResult {
    // Set after at least one time has been read. The figures below mean nothing while it is false.
    bool ok = false;
    size_t processes = 0;
    double first_ms = 0;
    std::vector<double> later_ms;  // the passes after the first
    std::string error;
};

PsutilResult run_psutil(const std::string& python, int iterations) {
    PsutilResult r;
    int pipefd[2];
    if (::pipe(pipefd) != 0) return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::close(pipefd[0]);
        std::string n = std::to_string(iterations);
        ::execl(python.c_str(), python.c_str(), "-c", PSUTIL_SCRIPT, n.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(pipefd[1]);
    std::string out;
    // The output is read to its end before waitpid, since a child blocked on a full pipe would
    // never exit. The end comes once no process holds the write side, which is why the parent
    // closed its own copy first.
    char buf[4096];
    ssize_t k;
    while ((k = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(k));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Covers a Python that could not be started, which exits with 127, and a script that failed,
    // for example on importing psutil.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        r.error = python + " with psutil failed (install python3-psutil; scripts/setup does)";
        return r;
    }
    std::istringstream in(out);
    in >> r.processes;
    std::vector<double> t;
    double x;
    while (in >> x) t.push_back(x);
    if (t.empty()) return r;
    r.first_ms = t.front();
    // Four passes give one first and three later times. A single pass serves as both, so later_ms
    // is never empty when ok is true.
    r.later_ms.assign(t.begin() + (t.size() > 1 ? 1 : 0), t.end());
    r.ok = true;
    return r;
}


// CPU time of a whole process (every thread, those that ended included) in seconds, from its
// nanosecond CPU clock; the clock-tick figures of stat when that clock cannot be had.
double cpu_seconds_of(pid_t pid) {
    clockid_t clock{};
    timespec ts{};
    if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0)
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or a closing one, so
    // fields are counted from the last parenthesis.
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Skipping the parenthesis and the space makes f[0] the third field of stat, so field 14 is
    // f[11]. With 100 ticks per second, 150 and 50 ticks give 2.0 s.
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
    if (f.size() < 13) return -1;
    double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(f[11]) + std::stod(f[12])) / hz;  // utime, stime (fields 14, 15)
}

// Returns the number after the key, so "VmRSS:  8192 kB" gives 8192. It returns -1 when the
// process has gone or has no such line.
long status_kb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

// The ratio is the peer's time over ours: 2 ms against 30 ms prints as 15.0x faster.
void print_ratio(const char* what, double ours_ms, double peer_ms, const char* target) {
    std::printf("  %-38s %8.3f ms   psutil %8.3f ms   %6.1fx faster   (target %s)\n", what, ours_ms, peer_ms,
                peer_ms / ours_ms, target);
}

}  // namespace

int main(int argc, char** argv) {
    int procs = 500;
    int monitor_seconds = 60;
    std::string kestrova = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/app/kestrova").string();
    std::string python = "/usr/bin/python3";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i past the value, so the loop does not read it as an option. With no argument left
        // it gives an empty string, which atoi turns into 0.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--procs") procs = std::atoi(next().c_str());
        else if (a == "--monitor-seconds") monitor_seconds = std::atoi(next().c_str());
        else if (a == "--kestrova") kestrova = next();
        else if (a == "--python") python = next();
        else {
            std::cerr << "usage: bench_detection [--procs N] [--monitor-seconds S] [--kestrova PATH] [--python PATH]\n";
            return 2;
        }
    }
    std::atexit(kill_idle);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, on_signal);
    kestrova::platform::raise_open_file_limit();

    spawn_idle(procs);
    // Gives the new children time to become sleep processes before they are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t total = kestrova::detection::take_snapshot().size();
    std::printf("bench_detection: %zu extra idle processes, %zu processes visible\n\n", g_idle.size(), total);

    // Rounds that interleave psutil with our own reads, so that whatever else the machine is
    // doing weighs on both sides alike.
    auto dir = fs::temp_directory_path() / ("kestrova-bench-detect-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    kestrova::recording::Store store((dir / "bench.db").string());
    kestrova::recording::DetectionEngine engine(store, kestrova::detection::make_catalogue(kestrova::config::load_settings(kestrova::config::process_environment())));
    const size_t detector_count = engine.detectors().size();
    engine.start();
    // An untimed first tick, as with the first take below: the measured polls should meet
    // processes that are already known.
    engine.tick();
    kestrova::detection::ProcessSnapshotter steady_reader;
    steady_reader.take();
    // The images read by the first take are subtracted later, which leaves the re-reads of the
    // steady polls.
    const auto reads_before = steady_reader.table().counters().images_read;

    std::vector<double> ps_times, ps_first, first, steady, ticks;
    size_t ps_processes = 0;
    bool ps_ok = true;
    std::string ps_error;
    // Six rounds yield 6 first and 18 later psutil passes, 18 first snapshots, and 120 steady
    // snapshots and ticks. One failed psutil run drops the comparison for all rounds.
    for (int round = 0; round < 6; ++round) {
        auto ps = run_psutil(python, 4);
        if (!ps.ok) {
            ps_ok = false;
            ps_error = ps.error;
        } else {
            ps_processes = ps.processes;
            ps_first.push_back(ps.first_ms);
            ps_times.insert(ps_times.end(), ps.later_ms.begin(), ps.later_ms.end());
        }
        for (int i = 0; i < 3; ++i) {
            auto t0 = Clock::now();
            // A new object for each sample knows no process yet. Building it is part of the
            // measured time.
            kestrova::detection::ProcessSnapshotter fresh;
            auto snap = fresh.take();
            first.push_back(ms_since(t0));
        }
        for (int i = 0; i < 20; ++i) {
            auto t0 = Clock::now();
            auto snap = steady_reader.take();
            steady.push_back(ms_since(t0));
            t0 = Clock::now();
            // Follows the snapshot directly, so both figures come from nearly the same process
            // table and their ratio stays fair.
            engine.tick();
            ticks.push_back(ms_since(t0));
        }
    }
    engine.stop();

    double ps_ms = median(ps_times), ps_first_ms = median(ps_first), first_ms = median(first),
           steady_ms = median(steady), tick_ms = median(ticks);
    std::printf("Snapshot, medians of 6 interleaved rounds (psutil saw %zu processes)\n", ps_processes);
    if (ps_ok) {
        // Each side's first pass against the other's first pass (psutil too starts cold in
        // each run), and each side's later passes against the other's.
        print_ratio("first snapshot vs psutil's first pass", first_ms, ps_first_ms, ">= 3x");
        print_ratio("steady-state vs psutil's later passes", steady_ms, ps_ms, ">= 10x");
    } else {
        std::fprintf(stderr, "psutil: %s\n", ps_error.c_str());
        std::printf("  first snapshot %.3f ms, steady-state %.3f ms (no psutil figure)\n", first_ms, steady_ms);
    }
    std::printf("  best of each: first %.3f ms, steady %.3f ms, psutil %.3f ms\n",
                *std::min_element(first.begin(), first.end()), *std::min_element(steady.begin(), steady.end()),
                ps_times.empty() ? 0.0 : *std::min_element(ps_times.begin(), ps_times.end()));
    std::printf("  images re-read during %zu steady polls: %llu\n", steady.size(),
                static_cast<unsigned long long>(steady_reader.table().counters().images_read - reads_before));
    std::printf("\nFull tick (%zu detectors, each right after a snapshot of the same table)\n", detector_count);
    std::printf("  %-38s %8.3f ms   snapshot %8.3f ms   %.3fx the snapshot   (target <= 1.2x)\n", "tick", tick_ms,
                steady_ms, tick_ms / steady_ms);

    int rc = 0;
    // The monitor is still measured without psutil, but the exit status tells that the comparison
    // is missing.
    if (!ps_ok) rc = 1;
    if (monitor_seconds > 0) {
        if (!fs::exists(kestrova)) {
            std::fprintf(stderr, "kestrova binary not found at %s (use --kestrova)\n", kestrova.c_str());
            rc = 1;
        } else {
            fs::create_directories(dir / "home");
            pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                int devnull = ::open("/dev/null", O_RDWR);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
                ::setenv("HOME", (dir / "home").c_str(), 1);
                ::setenv("KESTROVA_DB_PATH", (dir / "monitor.db").c_str(), 1);
                ::setenv("KESTROVA_POLL_INTERVAL", "2", 1);
                ::execl(kestrova.c_str(), kestrova.c_str(), "monitor", static_cast<char*>(nullptr));
                _exit(127);
            }
            // Past start-up (loading, schema, first full read), then the measured window.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            // CPU time used up to here belongs to start-up and is subtracted from the share below.
            double cpu0 = cpu_seconds_of(pid);
            auto t0 = Clock::now();
            long rss_max = 0;
            while (ms_since(t0) < monitor_seconds * 1000.0) {
                // Two samples a second can miss a short rise in memory. The VmHWM figure read
                // after the loop covers those.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                rss_max = std::max(rss_max, status_kb(pid, "VmRSS"));
            }
            double wall = ms_since(t0) / 1000.0;
            double cpu1 = cpu_seconds_of(pid);
            // Read before SIGTERM, because the memory lines are gone once the process has ended.
            long hwm = status_kb(pid, "VmHWM");
            double total_cpu = cpu1;
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
            // Divides by the measured time, as the last sleep can run past the limit. 0.12 s of
            // CPU over 60 s is 0.2% of one core.
            double share = (cpu1 - cpu0) / wall * 100.0;
            std::printf("\nkestrova monitor, %d s of 2-second polls\n", monitor_seconds);
            std::printf("  CPU %.3f s over %.1f s = %.3f%% of one core   (limit 0.3%%)   [%.3f s including start-up]\n",
                        cpu1 - cpu0, wall, share, total_cpu);
            std::printf("  resident memory: %.2f MB at most while polling, peak %.2f MB   (limit 10 MB)\n",
                        rss_max / 1024.0, hwm / 1024.0);
            // Prints -1 when the monitor was ended by a signal instead of exiting by itself.
            std::printf("  exit status after SIGTERM: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    kill_idle();
    return rc;
}
