// Timing, memory and log-writing helpers shared by the benchmarks.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/claude_log.h"
#include "util/time.h"

namespace kestrova::bench {

namespace fs = std::filesystem;
using testing::filler;
using testing::write_conversation;

// A new folder /tmp/kestrova-bench-<name>-XXXXXX for one run; the program ends when none can be made.
inline fs::path make_run_folder(const std::string& name) {
    std::string tmpl = "/tmp/kestrova-bench-" + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return tmpl;
}

// A file's modification time, as a log last written at `t` would have.
inline void set_mtime(const fs::path& p, util::TimePoint t) {
    auto us = t.time_since_epoch().count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = us / 1'000'000;
    times[0].tv_nsec = times[1].tv_nsec = (us % 1'000'000) * 1000;
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// A whole-hour zone (an IANA name, which the usage tool's runtime reads too) in which it is about
// noon now: a bench that fills "today" with the hours before now, and runs on for a while, then
// never finds the day too short or its sessions in the future, whatever the hour it starts.
inline std::string midday_zone() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long utc_hour = static_cast<long>(std::chrono::duration_cast<std::chrono::hours>(now).count() % 24);
    const long offset = 12 - utc_hour;  // -11 .. 12 hours east of UTC
    if (offset == 0) return "Etc/GMT";
    // The Etc names count the other way: Etc/GMT-5 is five hours east.
    return "Etc/GMT" + std::string(offset > 0 ? "-" : "+") + std::to_string(offset > 0 ? offset : -offset);
}

inline double cpu_seconds(int who = RUSAGE_SELF) {
    rusage ru{};
    ::getrusage(who, &ru);
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}

inline double seconds(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best and median of n runs.
inline std::pair<double, double> timed(int n, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < n; ++i) t.push_back(seconds(f));
    std::sort(t.begin(), t.end());
    return {t.front(), t[t.size() / 2]};
}

inline long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
    return -1;
}

inline void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace kestrova::bench
