#include "detection/redact.h"

#include <algorithm>

#include "util/text.h"

namespace kestrova::detection {

namespace {
template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view v) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

bool looks_like_flag(std::string_view token) {
    size_t i = 0;
    while (i < token.size() && i < 2 && token[i] == '-') ++i;
    if (i == 0 || i == token.size() || !is_alnum(token[i])) return false;
    for (++i; i < token.size(); ++i) {
        char c = token[i];
        if (!is_alnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

bool keeps_value(std::string_view flag) { return in(SAFE_VALUE_FLAGS, flag) && !in(ALWAYS_REDACT_FLAGS, flag); }

std::vector<std::string> redact_argv(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    if (argv.empty()) return out;
    std::string_view program = argv.front();
    out.emplace_back(util::base_name(program));

    std::string_view pending;  // empty: no pending flag
    bool has_pending = false;
    size_t end = std::min(argv.size(), MAX_ARGV_TOKENS);
    for (size_t i = 1; i < end; ++i) {
        std::string_view token = argv[i];
        if (!token.empty() && token.front() == '-') {
            has_pending = false;
            auto eq = token.find('=');
            auto name = token.substr(0, eq);
            // A prompt can begin with "-" too: only a plain flag name is shown.
            if (!looks_like_flag(name)) {
                out.emplace_back(REDACTED);
            } else if (eq != std::string_view::npos) {
                if (keeps_value(name))
                    out.emplace_back(token);
                else
                    out.push_back(std::string(name) + "=" + std::string(REDACTED));
            } else {
                out.emplace_back(token);
                pending = token;
                has_pending = true;
            }
        } else {
            out.emplace_back(has_pending && keeps_value(pending) ? token : REDACTED);
            has_pending = false;
        }
    }
    if (argv.size() > MAX_ARGV_TOKENS) out.emplace_back(TRUNCATED);
    return out;
}

std::string redacted_command(const std::vector<std::string>& argv) {
    auto parts = redact_argv(argv);
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += ' ';
        joined += parts[i];
    }
    return joined;
}

}  // namespace kestrova::detection
