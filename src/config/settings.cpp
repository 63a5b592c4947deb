#include "config/settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/build_config.h"
#include "util/files.h"
#include "util/json_text.h"
#include "util/text.h"

extern char** environ;

namespace kestrova::config {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> get(const Environment& env, const char* name) {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

std::string text_or(const Environment& env, const char* name, std::string fallback) {
    auto v = get(env, name);
    return v ? *v : std::move(fallback);
}

// Empty text would name the current folder (and an empty database path a private temporary
// database that vanishes at exit), so a path variable that is set must hold something.
std::string path_or(const Environment& env, const char* name, std::string fallback) {
    auto v = get(env, name);
    if (!v) return fallback;
    if (v->empty()) throw SettingsError(std::string(name) + ": empty; set a path or unset the variable");
    return *v;
}

std::string trim(std::string_view s) { return std::string(util::trim(s)); }

[[noreturn]] void bad_number(const char* name, const std::string& text, const char* kind) {
    throw SettingsError(std::string(name) + ": not " + kind + ": '" + text + "'");
}

int int_or(const Environment& env, const char* name, int fallback) {
    auto v = get(env, name);
    if (!v) return fallback;
    std::string t = trim(*v);
    if (t.empty()) bad_number(name, *v, "an integer");
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) bad_number(name, *v, "an integer");
    for (size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') bad_number(name, *v, "an integer");
    errno = 0;
    long long n = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE || n > INT32_MAX || n < INT32_MIN) bad_number(name, *v, "an integer in range");
    return static_cast<int>(n);
}

double float_or(const Environment& env, const char* name, double fallback) {
    auto v = get(env, name);
    if (!v) return fallback;
    std::string t = trim(*v);
    if (t.empty()) bad_number(name, *v, "a number");
    // strtod also takes hex floats, which a plain decimal setting should not.
    if (t.find_first_of("xX") != std::string::npos) bad_number(name, *v, "a number");
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(d)) bad_number(name, *v, "a number");
    return d;
}

std::string base_url(const Environment& env, const char* name, const std::string& build_value) {
    auto v = get(env, name);
    std::string url = (v && !v->empty()) ? *v : build_value;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::optional<std::string> exe_dir() {
    const auto p = util::executable_path();
    if (p.empty()) return std::nullopt;
    return p.parent_path().string();
}

// An installed program keeps its data and its bundled tools in folders of its prefix, the folder
// above <prefix>/bin.
std::optional<std::string> installed_dir(const char* subdir) {
    auto dir = exe_dir();
    if (!dir) return std::nullopt;
    return (fs::path(*dir).parent_path() / subdir).lexically_normal().string();
}

std::string data_root() {
    std::error_code ec;
    if (auto share = installed_dir(build_config::DATA_SUBDIR); share && fs::is_directory(*share, ec)) return *share;
    return build_config::SOURCE_ROOT;
}

std::optional<std::string> bundled_entry(const Settings& s, const std::string& package) {
    if (!s.VENDOR_ROOT) return std::nullopt;
    fs::path pkg_dir = fs::path(*s.VENDOR_ROOT) / "node_modules" / package;
    std::ifstream in(pkg_dir / "package.json");
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto doc = util::parse_json(text).value_or(util::Json::value_t::discarded);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("bin");
    if (it == doc.end()) return std::nullopt;
    const auto* bin = &*it;
    if (bin->is_object()) {
        if (bin->empty()) return std::nullopt;
        bin = &bin->begin().value();
    }
    if (!bin->is_string() || bin->get_ref<const std::string&>().empty()) return std::nullopt;
    std::error_code ec;
    auto full = fs::weakly_canonical(pkg_dir / bin->get_ref<const std::string&>(), ec);
    if (ec) return std::nullopt;
    return full.string();
}

void ensure_executable(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) != 0111) ::chmod(path.c_str(), st.st_mode | 0111);
}

}  // namespace

std::vector<std::string> vendor_candidates(const Environment& env) {
    // An explicit folder (empty: none at all) replaces the search; tests and packagers use it.
    if (auto v = get(env, "KESTROVA_VENDOR_DIR")) {
        if (v->empty()) return {};
        return {*v};
    }
    std::vector<std::string> out;
    if (auto lib = installed_dir(build_config::LIB_SUBDIR)) out.push_back(*lib + "/vendor");
    out.push_back(std::string(build_config::SOURCE_ROOT) + "/packaging/vendor");
    return out;
}

std::optional<std::string> find_vendor_root(const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::exists(fs::path(c) / "node", ec)) return c;
    }
    return std::nullopt;
}

Settings load_settings(const Environment& env, const BuildValues& build) {
    Settings s;
    s.HOME = home_folder(env);
    const std::string dot = s.HOME + "/.kestrova";
    s.DB_PATH = path_or(env, "KESTROVA_DB_PATH", dot + "/kestrova.db");
    if (auto given = get(env, "KESTROVA_DB_PATH")) s.DB_PATH_GIVEN = !given->empty();
    s.BROWSER_SPOOL_DIR = path_or(env, "KESTROVA_BROWSER_SPOOL", dot + "/browser_spool");
    s.BROWSER_ADAPTERS_PATH =
        path_or(env, "KESTROVA_BROWSER_ADAPTERS", data_root() + "/browser/extension/adapters.json");
    s.BROWSER_SESSIONS = int_or(env, "KESTROVA_BROWSER_SESSIONS", 0) != 0;
    {
        std::string ids = text_or(env, "KESTROVA_BROWSER_EXTENSION_IDS", "");
        for (size_t at = 0; at <= ids.size();) {
            size_t comma = std::min(ids.find(',', at), ids.size());
            if (auto t = trim(std::string_view(ids).substr(at, comma - at)); !t.empty())
                s.BROWSER_EXTENSION_IDS.push_back(t);
            at = comma + 1;
        }
    }
    s.POLL_INTERVAL_SECONDS = float_or(env, "KESTROVA_POLL_INTERVAL", 2.0);
    // Zero or less would poll without pause and take a whole core.
    if (s.POLL_INTERVAL_SECONDS < 0.05 || s.POLL_INTERVAL_SECONDS > 3600)
        throw SettingsError("KESTROVA_POLL_INTERVAL must be a number of seconds from 0.05 to 3600");
    s.DASHBOARD_HOST = text_or(env, "KESTROVA_DASHBOARD_HOST", "127.0.0.1");
    s.DASHBOARD_PORT = int_or(env, "KESTROVA_DASHBOARD_PORT", 8420);
    if (s.DASHBOARD_PORT < 0 || s.DASHBOARD_PORT > 65535)
        throw SettingsError("KESTROVA_DASHBOARD_PORT must be a port number from 0 to 65535");
    s.WEB_BASE_URL = base_url(env, "KESTROVA_WEB_URL", build.WEB_BASE_URL);
    s.WEB_DASHBOARD_URL = s.WEB_BASE_URL.empty() ? "" : s.WEB_BASE_URL + "/dashboard";
    s.API_BASE_URL = base_url(env, "KESTROVA_API_URL", build.API_BASE_URL);
    s.SYNC_INTERVAL_SECONDS = int_or(env, "KESTROVA_SYNC_INTERVAL", 120);
    s.SYNC_LOOKBACK_DAYS = int_or(env, "KESTROVA_SYNC_LOOKBACK_DAYS", 2);
    s.SYNC_HISTORY_DAYS = int_or(env, "KESTROVA_SYNC_HISTORY_DAYS", 30);
    s.NPX_BIN = text_or(env, "KESTROVA_NPX_BIN", "npx");
    s.VENDOR_ROOT = find_vendor_root(vendor_candidates(env));
    if (s.VENDOR_ROOT) s.NODE_BIN = *s.VENDOR_ROOT + "/node";
    s.CODEX_SESSIONS_DIR = path_or(env, "KESTROVA_CODEX_SESSIONS_DIR", s.HOME + "/.codex/sessions");
    s.CLAUDE_PROJECTS_DIR = path_or(env, "KESTROVA_CLAUDE_PROJECTS_DIR", s.HOME + "/.claude/projects");
    s.GEMINI_TMP_DIR = path_or(env, "KESTROVA_GEMINI_TMP_DIR", s.HOME + "/.gemini/tmp");
    s.COPILOT_SESSION_STATE_DIR =
        path_or(env, "KESTROVA_COPILOT_SESSION_DIR", s.HOME + "/.copilot/session-state");
    s.CODEX_AUTH_PATH = path_or(env, "KESTROVA_CODEX_AUTH_PATH", s.HOME + "/.codex/auth.json");
    {
        // An empty variable counts as unset here, as it does for the usage tool.
        auto set_or = [&](const char* name, std::string fallback) {
            auto v = get(env, name);
            return v && !v->empty() ? *v : fallback;
        };
        const std::string data_home = set_or("XDG_DATA_HOME", s.HOME + "/.local/share");
        s.OPENCODE_DATA_DIR = set_or("OPENCODE_DATA_DIR", data_home + "/opencode");
        s.KILO_DATA_DIR = set_or("KILO_DATA_DIR", data_home + "/kilo");
        s.DROID_SESSIONS_DIR = set_or("DROID_SESSIONS_DIR", s.HOME + "/.factory/sessions");
    }
    const auto xdg = get(env, "XDG_CONFIG_HOME");
    const std::string config_home = xdg && !xdg->empty() ? *xdg : s.HOME + "/.config";
    s.AUTOSTART_DIR = config_home + "/autostart";
    s.PRICES_PATH = path_or(env, "KESTROVA_PRICES", config_home + "/kestrova/prices.json");
    s.USAGE_TOOL_CONFIG_PATH = (fs::path(s.DB_PATH).parent_path() / "ccusage-config.json").string();
    s.TELEMETRY_PORT = int_or(env, "KESTROVA_TELEMETRY_PORT", 8421);
    if (auto given = get(env, "KESTROVA_TELEMETRY_PORT")) s.TELEMETRY_PORT_GIVEN = !trim(*given).empty();
    if (s.TELEMETRY_PORT < 0 || s.TELEMETRY_PORT > 65535)
        throw SettingsError("KESTROVA_TELEMETRY_PORT must be a port number from 1 to 65535, or 0 for off");
    for (auto [name, budget] : {std::pair{"KESTROVA_BUDGET_DAILY", &s.BUDGET_DAILY},
                                std::pair{"KESTROVA_BUDGET_MONTHLY", &s.BUDGET_MONTHLY}}) {
        if (auto v = get(env, name); !v || trim(*v).empty()) continue;
        *budget = float_or(env, name, 0);
        if (!(**budget > 0) || **budget > 1e9)
            throw SettingsError(std::string(name) + " must be an amount of dollars above 0");
    }
    s.TELEMETRY_TOKEN_PATH = (fs::path(s.DB_PATH).parent_path() / "telemetry-token").string();
    {
        auto dir = get(env, "CLAUDE_CONFIG_DIR");
        s.CLAUDE_SETTINGS_PATH = (dir && !dir->empty() ? *dir : s.HOME + "/.claude") + "/settings.json";
    }
    s.AIUSAGE_PACKAGE = text_or(env, "KESTROVA_AIUSAGE_PACKAGE", DEFAULT_AIUSAGE_PACKAGE);
    s.ENRICHMENT_OVERLAP_GRACE_SECONDS = float_or(env, "KESTROVA_ENRICHMENT_OVERLAP_GRACE", 120);
    s.ENRICHMENT_MIN_DURATION_SECONDS = float_or(env, "KESTROVA_MIN_ENRICH_DURATION", 60);
    s.CONVERSATION_LIVE_WINDOW_SECONDS = float_or(env, "KESTROVA_CONVERSATION_LIVE_WINDOW", 1800);
    s.ENRICHMENT_SUBPROCESS_TIMEOUT_SECONDS = float_or(env, "KESTROVA_ENRICHMENT_TIMEOUT", 30);
    s.ENRICHMENT_AIUSAGE_TIMEOUT_SECONDS = float_or(env, "KESTROVA_AIUSAGE_TIMEOUT", 90);
    s.USAGE_CACHE_ENABLED = int_or(env, "KESTROVA_USAGE_CACHE", 1) != 0;
    s.LIVE_REFRESH_SECONDS = float_or(env, "KESTROVA_LIVE_REFRESH_SECONDS", 20);
    s.LEDGER_DAYS = int_or(env, "KESTROVA_LEDGER_DAYS", 30);
    if (s.LEDGER_DAYS < 1 || s.LEDGER_DAYS > 3660)
        throw SettingsError("KESTROVA_LEDGER_DAYS must be a number of days from 1 to 3660");
    for (const char* name : USAGE_TOOL_LOG_VARIABLE_NAMES)
        if (auto v = get(env, name)) s.USAGE_TOOL_LOG_VARIABLES[name] = *v;
    auto set = [&](const char* name) {
        auto v = get(env, name);
        return v && !v->empty();
    };
    s.ANTHROPIC_API_KEY_SET = set("ANTHROPIC_API_KEY");
    s.GEMINI_API_KEY_SET = set("GEMINI_API_KEY");
    s.KEYRING_ENABLED = int_or(env, "KESTROVA_KEYRING", 1) != 0;
    s.SESSION_BUS_ADDRESS = get(env, "DBUS_SESSION_BUS_ADDRESS").value_or("");
    return s;
}

Settings load_settings(const Environment& env) {
    return load_settings(env, BuildValues{build_config::WEB_BASE_URL, build_config::API_BASE_URL});
}

Environment process_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

std::string home_folder(const Environment& env) {
    if (auto h = get(env, "HOME"); h && !h->empty()) return *h;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::optional<std::vector<std::string>> bundled_tool_prefix(const Settings& s, const std::string& package) {
    if (!s.VENDOR_ROOT || !s.NODE_BIN) return std::nullopt;
    auto entry = bundled_entry(s, package);
    if (!entry) return std::nullopt;
    ensure_executable(*s.NODE_BIN);
    return std::vector<std::string>{*s.NODE_BIN, *entry};
}

}  // namespace kestrova::config
