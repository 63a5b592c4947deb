#include "detection/detectors/match_utils.h"

#include <algorithm>
#include <deque>
#include <iterator>

#include "util/text.h"

namespace kestrova::detection {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool in(std::span<const std::string_view> set, std::string_view v) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

bool holds_path(std::string_view token) { return token.find_first_of("/\\") != std::string_view::npos; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr int MAX_ENV_LEVELS = 4;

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

bool is_js_runtime(std::string_view norm) {
    if (norm == NODEJS_NAME) return true;
    for (auto runtime : JS_RUNTIME_NAMES) {
        if (norm.substr(0, runtime.size()) != runtime) continue;
        std::string_view version = norm.substr(runtime.size());
        if (version.empty()) return true;
        // Digits with single dots between them: "24", "22.11".
        bool ok = is_digit(version.front()) && is_digit(version.back());
        for (size_t i = 1; ok && i < version.size(); ++i)
            ok = is_digit(version[i]) || (version[i] == '.' && version[i - 1] != '.');
        if (ok) return true;
    }
    return false;
}

std::string_view exe_base_name(std::string_view exe_path) {
    constexpr std::string_view DELETED = " (deleted)";
    if (exe_path.size() > DELETED.size() && exe_path.substr(exe_path.size() - DELETED.size()) == DELETED)
        exe_path.remove_suffix(DELETED.size());
    return base_name(exe_path);
}

std::optional<std::vector<std::string>> argv_through_env(const std::vector<std::string>& argv) {
    auto runs_env = [](const std::vector<std::string>& v) {
        return !v.empty() && norm_name(base_name(v.front()), platform::Os::Linux) == "env";
    };
    if (!runs_env(argv)) return std::nullopt;
    std::vector<std::string> program = argv;
    // "env env tool" is legal; a few levels are all anyone writes.
    for (int level = 0; level < MAX_ENV_LEVELS && runs_env(program); ++level) {
        std::deque<std::string> rest(program.begin() + 1, program.end());
        // The words of "-S STRING" are read as if they stood in its place (a shebang line
        // "#!/usr/bin/env -S node --flag" arrives as one argument). GNU env also reads quotes
        // and escapes there; words split at blanks are enough to find the program.
        auto split_in = [&rest](const std::string& text) {
            std::vector<std::string> words;
            size_t i = 0;
            while (i < text.size()) {
                while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
                size_t j = i;
                while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
                if (j > i) words.emplace_back(text.substr(i, j - i));
                i = j;
            }
            rest.insert(rest.begin(), words.begin(), words.end());
        };
        // The value of an option that takes one: the rest of its argument or the next one.
        auto value_of = [&rest](std::string attached) -> std::optional<std::string> {
            if (!attached.empty()) return attached;
            if (rest.empty()) return std::nullopt;
            std::string v = std::move(rest.front());
            rest.pop_front();
            return v;
        };
        bool options = true;
        while (!rest.empty()) {
            const std::string& t = rest.front();
            if (options && t == "--") {
                options = false;
                rest.pop_front();
            } else if (options && t.size() > 2 && t[0] == '-' && t[1] == '-') {
                std::string opt = std::move(rest.front());
                rest.pop_front();
                auto eq = opt.find('=');
                std::string name = opt.substr(0, eq);
                if (name != "--unset" && name != "--chdir" && name != "--split-string") continue;
                auto v = value_of(eq == std::string::npos ? std::string() : opt.substr(eq + 1));
                if (!v) return std::nullopt;
                if (name == "--split-string") split_in(*v);
            } else if (options && t.size() > 1 && t[0] == '-') {
                std::string opt = std::move(rest.front());
                rest.pop_front();
                for (size_t k = 1; k < opt.size(); ++k) {
                    char c = opt[k];
                    if (c != 'u' && c != 'C' && c != 'P' && c != 'S') continue;  // flags: -i, -0, -v
                    auto v = value_of(opt.substr(k + 1));
                    if (!v) return std::nullopt;
                    if (c == 'S') split_in(*v);
                    break;
                }
            } else if ((options && t == "-") || (t.find('=') != std::string::npos && t.front() != '=')) {
                rest.pop_front();  // "-" (an empty environment) and NAME=VALUE
            } else {
                break;
            }
        }
        if (rest.empty()) return std::nullopt;  // env that lists its environment
        program.assign(std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    }
    return program;
}

namespace detail {

MatchKeys make_match_keys(const std::string& name, const std::optional<std::string>& exe,
                          const std::vector<std::string>& cmdline) {
    MatchKeys k;
    k.through_env = argv_through_env(cmdline);
    const auto& argv = k.through_env ? *k.through_env : cmdline;
    k.norm_name = norm_name(name, platform::Os::Linux);
    // The name alone misses runtimes that rename themselves (Node 24 calls its main thread, and
    // so the process, "MainThread"); the first argument and the executable still say node.
    k.js_runtime = is_js_runtime(k.norm_name);
    if (!argv.empty()) k.norm_arg0_base = norm_name(base_name(argv.front()), platform::Os::Linux);
    if (!k.js_runtime && !is_js_runtime(k.norm_arg0_base) && exe &&
        is_js_runtime(norm_name(exe_base_name(*exe), platform::Os::Linux))) {
        k.js_runtime = true;
        k.first_marker_arg = 1;
    }
    if (!argv.empty()) {
        k.js_runtime = k.js_runtime || is_js_runtime(k.norm_arg0_base);
        k.has_server_token = std::any_of(argv.begin(), argv.end(), [](const std::string& t) { return is_daemon_token(t); });
        if (k.js_runtime) {
            for (size_t i = 1; i < argv.size(); ++i)
                if (holds_path(argv[i])) k.path_arg_bases.push_back(norm_name(base_name(argv[i]), platform::Os::Linux));
        }
    }
    return k;
}

}  // namespace detail

bool matches_tool(const ProcessInfo& proc, std::span<const std::string_view> names,
                  std::span<const std::string_view> argv_markers, platform::Os os) {
    const auto& argv = proc.command();
    size_t first_marker_arg = 0;
    if (os != platform::Os::Windows) {
        // Keys worked out once per process image: this runs for every process, tool and poll.
        const auto& k = proc.match_keys();
        first_marker_arg = k.first_marker_arg;
        if (k.has_server_token) return false;
        if (in(names, k.norm_name)) return true;
        if (argv.empty()) return false;
        if (in(names, k.norm_arg0_base)) return true;
        if (!k.js_runtime) return false;
        for (const auto& base : k.path_arg_bases)
            if (in(names, base)) return true;
    } else {
        if (std::any_of(argv.begin(), argv.end(), [](const std::string& t) { return is_daemon_token(t); }))
            return false;
        std::string name = norm_name(proc.name(), os);
        if (in(names, name)) return true;
        if (argv.empty()) return false;
        std::string arg0 = norm_name(base_name(argv.front()), os);
        if (in(names, arg0)) return true;
        const auto& exe = proc.exe();
        if (!is_js_runtime(name) && !is_js_runtime(arg0)) {
            if (!exe || !is_js_runtime(norm_name(exe_base_name(*exe), os))) return false;
            first_marker_arg = 1;
        }
        for (size_t i = 1; i < argv.size(); ++i)
            if (holds_path(argv[i]) && in(names, norm_name(base_name(argv[i]), os))) return true;
    }
    for (size_t i = first_marker_arg; i < argv.size(); ++i)
        for (auto marker : argv_markers)
            if (argv[i].find(marker) != std::string::npos) return true;
    return false;
}

}  // namespace kestrova::detection
