// Timing, memory and log-writing helpers shared by the benchmarks.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "util/time.h"

namespace kestrova::bench {

namespace fs = std::filesystem;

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

inline std::string iso(util::TimePoint t) {
    std::string s = util::format_iso_utc(t);
    // Claude Code writes milliseconds and "Z".
    auto dot = s.find('.');
    std::string base = s.substr(0, 19);
    std::string ms = dot == std::string::npos ? "000" : s.substr(dot + 1, 3);
    return base + "." + ms + "Z";
}

inline std::string filler(size_t n, int seed) {
    static const char* words[] = {"the ", "function ", "returns ", "a ", "value ", "when ", "called ", "with ", "arguments ", "and "};
    std::string out;
    while (out.size() < n) out += words[(seed++) % 10];
    out.resize(n);
    return out;
}

// One conversation: a user line and a reply of two content blocks per exchange, compact JSON.
inline void write_conversation(const fs::path& file, const std::string& id, int exchanges, util::TimePoint start,
                        std::chrono::microseconds step, const std::string& shared_prefix = "", int shared = 0) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < exchanges; ++i) {
        std::string ts = iso(start + step * i);
        std::string msg = (i < shared ? shared_prefix : id) + "_" + std::to_string(i);
        line = "{\"parentUuid\":\"p" + std::to_string(i) + "\",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/home/u/proj\","
               "\"sessionId\":\"" + id + "\",\"version\":\"1.0.80\",\"gitBranch\":\"main\",\"type\":\"user\",\"message\":{\"role\":\"user\","
               "\"content\":\"" + filler(650, i) + "\"},\"uuid\":\"u" + std::to_string(i) + "\",\"timestamp\":\"" + ts + "\"}\n";
        for (int block = 0; block < 2; ++block) {
            long long out_tokens = block == 0 ? 1 : 200 + i % 300;  // the first block carries a partial count
            line += "{\"parentUuid\":\"u" + std::to_string(i) + "\",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/home/u/proj\","
                    "\"sessionId\":\"" + id + "\",\"version\":\"1.0.80\",\"gitBranch\":\"main\",\"message\":{\"id\":\"msg_" + msg +
                    "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-20250514\",\"content\":[{\"type\":\"text\",\"text\":\"" +
                    filler(block == 0 ? 550 : 400, i + block) + "\"}],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":" +
                    std::to_string(4 + i % 50) + ",\"cache_creation_input_tokens\":" + std::to_string(300 + i % 700) +
                    ",\"cache_read_input_tokens\":" + std::to_string(20000 + i % 9000) + ",\"output_tokens\":" + std::to_string(out_tokens) +
                    ",\"service_tier\":\"standard\"}},\"requestId\":\"req_" + msg + "\",\"type\":\"assistant\",\"uuid\":\"a" +
                    std::to_string(i) + "-" + std::to_string(block) + "\",\"timestamp\":\"" + ts + "\"}\n";
        }
        out << line;
    }
}

}  // namespace kestrova::bench
