// Lines of a Claude Code conversation log, compact as the real ones, and where the real
// ccusage lives for the tests that run it.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/build_config.h"
#include "support/json_lines.h"
#include "util/json_text.h"
#include "util/time.h"

namespace kestrova::testing {

inline const std::string CCUSAGE_VENDOR = std::string(build_config::SOURCE_ROOT) + "/packaging/vendor";
inline const std::string SONNET = "claude-sonnet-4-20250514";

inline bool ccusage_available() {
    std::error_code ec;
    return std::filesystem::exists(CCUSAGE_VENDOR + "/node", ec) &&
           std::filesystem::exists(CCUSAGE_VENDOR + "/node_modules/ccusage/package.json", ec);
}

// Claude Code's stamp form: milliseconds and "Z" (ccusage skips lines with other fractions).
inline std::string claude_timestamp(util::TimePoint t) {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
    auto text = util::format_iso_utc(std::chrono::floor<std::chrono::seconds>(ms));
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>((ms.time_since_epoch().count() % 1000 + 1000) % 1000));
    return text.substr(0, 19) + frac + "Z";
}

// Claude Code's log folder for a project under `home`: every "/" and "_" of the project's real
// path turned into "-".
inline std::filesystem::path claude_project_dir(const std::filesystem::path& home, const std::filesystem::path& project) {
    std::string key = std::filesystem::canonical(project).string();
    for (char& c : key)
        if (c == '/' || c == '_') c = '-';
    return home / ".claude" / "projects" / key;
}

// One content-block line of a Claude Code reply.
inline util::Json claude_reply_line(const std::string& ts, const std::string& msg, long long in, long long out,
                                    long long cache_read = 0, long long cache_creation = 0,
                                    const std::string& session = "conv", const std::string& cwd = "/home/u/proj") {
    return {{"parentUuid", nullptr},
            {"isSidechain", false},
            {"userType", "external"},
            {"cwd", cwd},
            {"sessionId", session},
            {"version", "1.0.80"},
            {"type", "assistant"},
            {"message",
             {{"id", "msg_" + msg},
              {"type", "message"},
              {"role", "assistant"},
              {"model", SONNET},
              {"content", util::Json::array({{{"type", "text"}, {"text", "ok"}}})},
              {"usage",
               {{"input_tokens", in},
                {"cache_creation_input_tokens", cache_creation},
                {"cache_read_input_tokens", cache_read},
                {"output_tokens", out},
                {"service_tier", "standard"}}}}},
            {"requestId", "req_" + msg},
            {"uuid", "u-" + msg + "-" + std::to_string(out)},
            {"timestamp", ts}};
}

inline std::string filler(size_t n, int seed) {
    static const char* words[] = {"the ", "function ", "returns ", "a ", "value ", "when ", "called ", "with ", "arguments ", "and "};
    std::string out;
    while (out.size() < n) out += words[(seed++) % 10];
    out.resize(n);
    return out;
}

// A large conversation for benchmarks, written as text for speed: per exchange a user line
// with prose and a reply of two content blocks, compact as the real logs. Line ids carry the
// conversation id, as real ones are unique, so conversations never look chained.
inline void write_conversation(const std::filesystem::path& file, const std::string& id, int exchanges, util::TimePoint start,
                        std::chrono::microseconds step, const std::string& shared_prefix = "", int shared = 0) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < exchanges; ++i) {
        std::string ts = claude_timestamp(start + step * i);
        std::string msg = (i < shared ? shared_prefix : id) + "_" + std::to_string(i);
        line = "{\"parentUuid\":\"p" + id + "-" + std::to_string(i) + "\",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/home/u/proj\","
               "\"sessionId\":\"" + id + "\",\"version\":\"1.0.80\",\"gitBranch\":\"main\",\"type\":\"user\",\"message\":{\"role\":\"user\","
               "\"content\":\"" + filler(650, i) + "\"},\"uuid\":\"u" + id + "-" + std::to_string(i) + "\",\"timestamp\":\"" + ts + "\"}\n";
        for (int block = 0; block < 2; ++block) {
            long long out_tokens = block == 0 ? 1 : 200 + i % 300;  // the first block carries a partial count
            line += "{\"parentUuid\":\"u" + id + "-" + std::to_string(i) + "\",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/home/u/proj\","
                    "\"sessionId\":\"" + id + "\",\"version\":\"1.0.80\",\"gitBranch\":\"main\",\"message\":{\"id\":\"msg_" + msg +
                    "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-20250514\",\"content\":[{\"type\":\"text\",\"text\":\"" +
                    filler(block == 0 ? 550 : 400, i + block) + "\"}],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":" +
                    std::to_string(4 + i % 50) + ",\"cache_creation_input_tokens\":" + std::to_string(300 + i % 700) +
                    ",\"cache_read_input_tokens\":" + std::to_string(20000 + i % 9000) + ",\"output_tokens\":" + std::to_string(out_tokens) +
                    ",\"service_tier\":\"standard\"}},\"requestId\":\"req_" + msg + "\",\"type\":\"assistant\",\"uuid\":\"a" + id + "-" +
                    std::to_string(i) + "-" + std::to_string(block) + "\",\"timestamp\":\"" + ts + "\"}\n";
        }
        out << line;
    }
}

}  // namespace kestrova::testing
