#include "support/claude_cli.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace kestrova::testing::claude {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool executable(const fs::path& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p); }

void write_atomically(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, p);
}

json read_json_object(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return json::object();
    json j = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    return j.is_object() ? j : json::object();
}

}  // namespace

std::string cli_path() {
#ifdef KESTROVA_CLAUDE_BIN
    if (executable(KESTROVA_CLAUDE_BIN)) return KESTROVA_CLAUDE_BIN;
#endif
    // This file lives in <repo>/tests/support.
    const fs::path vendored =
        fs::path(__FILE__).parent_path().parent_path().parent_path() / "packaging/vendor/node_modules/.bin/claude";
    return executable(vendored) ? vendored.string() : std::string();
}

void seed_home(const CliOptions& opt) {
    const fs::path file = opt.home / ".claude.json";
    json j = read_json_object(file);
    j["hasCompletedOnboarding"] = true;
    if (!j.contains("theme")) j["theme"] = "dark";
    // The CLI keys projects by the resolved folder.
    std::error_code ec;
    fs::path cwd = fs::canonical(opt.cwd, ec);
    if (ec) cwd = fs::absolute(opt.cwd);
    j["projects"][cwd.string()]["hasTrustDialogAccepted"] = true;
    // It remembers an approved key by its last 20 characters.
    const std::string tail = opt.api_key.size() > 20 ? opt.api_key.substr(opt.api_key.size() - 20) : opt.api_key;
    json& approved = j["customApiKeyResponses"]["approved"];
    if (!approved.is_array()) approved = json::array();
    if (std::find(approved.begin(), approved.end(), tail) == approved.end()) approved.push_back(tail);
    if (!j["customApiKeyResponses"].contains("rejected")) j["customApiKeyResponses"]["rejected"] = json::array();
    write_atomically(file, j.dump(2));
}

void write_settings_env(const fs::path& home, const std::map<std::string, std::string>& env) {
    write_atomically(home / ".claude" / "settings.json", json{{"env", env}}.dump(2));
}

std::map<std::string, std::string> environment(const ApiStandin& api, const CliOptions& opt) {
    auto env = cli::base_environment(opt.home);
    env["ANTHROPIC_BASE_URL"] = api.base_url();
    env["ANTHROPIC_API_KEY"] = opt.api_key;
    // No update checks, error reports, feedback surveys or other calls home. Interactive
    // sessions otherwise fetch the official plugin marketplace from GitHub.
    for (const char* off : {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER", "DISABLE_ERROR_REPORTING",
                            "DISABLE_BUG_COMMAND", "CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY", "CLAUDE_CODE_IDE_SKIP_AUTO_INSTALL",
                            "CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL", "DISABLE_UPDATES"})
        env[off] = "1";
    for (const auto& [k, v] : opt.env) env[k] = v;
    return env;
}

// What every run needs first: the CLI, a home without first-run dialogs, the environment and its
// temp folder. nullopt, with `run.stuck` saying why, when the CLI is missing.
static std::optional<std::map<std::string, std::string>> prepare(const ApiStandin& api, const CliOptions& opt,
                                                          CliRun& run) {
    if (cli_path().empty()) {
        run.stuck = "Claude Code CLI not installed";
        return std::nullopt;
    }
    seed_home(opt);
    auto env_map = environment(api, opt);
    fs::create_directories(env_map.at("TMPDIR"));
    return env_map;
}

CliRun run_print(const ApiStandin& api, const CliOptions& opt, const std::string& prompt,
                 std::chrono::milliseconds limit) {
    CliRun run;
    auto env = prepare(api, opt, run);
    if (!env) return run;
    return cli::run_once({{cli_path(), "-p", prompt}, opt.cwd, *env}, limit);
}

CliRun run_interactive(const ApiStandin& api, const CliOptions& opt, const std::vector<std::string>& prompts,
                       std::chrono::milliseconds limit) {
    CliRun run;
    auto env = prepare(api, opt, run);
    if (!env) return run;
    if (!opt.env.count("TERM")) (*env)["TERM"] = "xterm-256color";
    cli::Dialog dialog;
    dialog.ready_mark = "\xE2\x9D\xAF";  // the input box mark, U+276F
    dialog.prompts = prompts;
    dialog.leave = "/exit";
    return cli::run_dialog({{cli_path()}, opt.cwd, *env}, api, dialog, limit);
}

}  // namespace kestrova::testing::claude
