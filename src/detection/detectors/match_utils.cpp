#include "detection/detectors/match_utils.h"

#include <algorithm>

#include "util/text.h"

namespace kestrova::detection {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool in(std::span<const std::string_view> set, std::string_view v) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

bool holds_path(std::string_view token) { return token.find_first_of("/\\") != std::string_view::npos; }

}  // namespace

std::string norm_name(std::string_view name, platform::Os os) {
    std::string out(name);
    if (out.size() >= 4) {
        std::string tail = out.substr(out.size() - 4);
        std::transform(tail.begin(), tail.end(), tail.begin(), lower);
        if (tail == ".exe") out.resize(out.size() - 4);
    }
    if (os == platform::Os::Windows) std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

std::string_view base_name(std::string_view path) { return util::base_name(path, "/\\"); }

bool is_daemon_token(std::string_view token) {
    return std::find(DAEMON_ARGV_TOKENS.begin(), DAEMON_ARGV_TOKENS.end(), token) != DAEMON_ARGV_TOKENS.end();
}

namespace detail {

MatchKeys make_match_keys(const std::string& name, const std::vector<std::string>& cmdline) {
    MatchKeys k;
    k.norm_name = norm_name(name, platform::Os::Linux);
    k.js_runtime = std::find(JS_RUNTIME_NAMES.begin(), JS_RUNTIME_NAMES.end(), k.norm_name) != JS_RUNTIME_NAMES.end();
    if (!cmdline.empty()) {
        k.norm_arg0_base = norm_name(base_name(cmdline.front()), platform::Os::Linux);
        k.has_server_token = std::any_of(cmdline.begin(), cmdline.end(), [](const std::string& t) { return is_daemon_token(t); });
        if (k.js_runtime) {
            for (size_t i = 1; i < cmdline.size(); ++i)
                if (holds_path(cmdline[i])) k.path_arg_bases.push_back(norm_name(base_name(cmdline[i]), platform::Os::Linux));
        }
    }
    return k;
}

}  // namespace detail

bool matches_tool(const ProcessInfo& proc, std::span<const std::string_view> names,
                  std::span<const std::string_view> argv_markers, platform::Os os) {
    const auto& cmdline = proc.cmdline();
    if (os != platform::Os::Windows) {
        // Keys worked out once per process image: this runs for every process, tool and poll.
        const auto& k = proc.match_keys();
        if (k.has_server_token) return false;
        if (in(names, k.norm_name)) return true;
        if (cmdline.empty()) return false;
        if (in(names, k.norm_arg0_base)) return true;
        if (!k.js_runtime) return false;
        for (const auto& base : k.path_arg_bases)
            if (in(names, base)) return true;
    } else {
        if (std::any_of(cmdline.begin(), cmdline.end(), [](const std::string& t) { return is_daemon_token(t); }))
            return false;
        std::string name = norm_name(proc.name(), os);
        if (in(names, name)) return true;
        if (cmdline.empty()) return false;
        if (in(names, norm_name(base_name(cmdline.front()), os))) return true;
        if (std::find(JS_RUNTIME_NAMES.begin(), JS_RUNTIME_NAMES.end(), name) == JS_RUNTIME_NAMES.end()) return false;
        for (size_t i = 1; i < cmdline.size(); ++i)
            if (holds_path(cmdline[i]) && in(names, norm_name(base_name(cmdline[i]), os))) return true;
    }
    for (const auto& token : cmdline)
        for (auto marker : argv_markers)
            if (token.find(marker) != std::string::npos) return true;
    return false;
}

}  // namespace kestrova::detection
