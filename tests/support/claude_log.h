// Lines of a Claude Code conversation log, compact as the real ones, and where the real
// ccusage lives for the tests that run it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/build_config.h"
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

// A compact JSON-lines text.
template <class Lines>
std::string jsonl(const Lines& lines) {
    std::string text;
    for (const auto& l : lines) text += l.dump() + "\n";
    return text;
}

}  // namespace kestrova::testing
