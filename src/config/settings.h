// Every tunable value of the agent, loaded once from the environment and the build.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova::config {

using Environment = std::map<std::string, std::string>;

class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BuildValues {
    std::string WEB_BASE_URL;
    std::string API_BASE_URL;
};

// Variables the usage tool reads to find each assistant's logs.
inline constexpr const char* USAGE_TOOL_LOG_VARIABLE_NAMES[] = {
    "CLAUDE_CONFIG_DIR", "CODEX_HOME",     "GEMINI_DATA_DIR",    "OPENCODE_DATA_DIR", "XDG_DATA_HOME",
    "XDG_CONFIG_HOME",   "AMP_DATA_DIR",   "DROID_SESSIONS_DIR", "CODEBUFF_DATA_DIR", "HERMES_HOME",
    "PI_AGENT_DIR",      "GOOSE_PATH_ROOT", "KILO_DATA_DIR",     "COPILOT_HOME",      "ANTIGRAVITY_DATA_DIR",
    "KIMI_DATA_DIR",     "QWEN_DATA_DIR",  "OPENCLAW_DIR",       "GROK_HOME",         "ZCODE_HOME"};

struct Settings {
    std::string HOME;  // the home folder the "~" defaults were made from; empty when there is none

    std::string DB_PATH;
    // Whether KESTROVA_DB_PATH named it: a missing database named on purpose is an error for the
    // read-only commands, while the default one simply has nothing in it yet.
    bool DB_PATH_GIVEN = false;
    std::string BROWSER_SPOOL_DIR;
    std::string BROWSER_ADAPTERS_PATH;
    // Whether the engines of `kestrova monitor` and of the agent also run the browser detector.
    bool BROWSER_SESSIONS = false;
    // The browser extensions allowed to start the native-messaging host (comma-separated in
    // KESTROVA_BROWSER_EXTENSION_IDS).
    std::vector<std::string> BROWSER_EXTENSION_IDS;
    double POLL_INTERVAL_SECONDS = 2.0;
    std::string DASHBOARD_HOST;
    int DASHBOARD_PORT = 8420;
    std::string WEB_BASE_URL;
    std::string WEB_DASHBOARD_URL;
    std::string API_BASE_URL;
    int SYNC_INTERVAL_SECONDS = 120;
    int SYNC_LOOKBACK_DAYS = 2;
    int SYNC_HISTORY_DAYS = 30;  // days of history the uploads after a pairing send
    std::string NPX_BIN;
    std::optional<std::string> VENDOR_ROOT;
    std::optional<std::string> NODE_BIN;
    std::string CODEX_SESSIONS_DIR;
    std::string CLAUDE_PROJECTS_DIR;
    std::string GEMINI_TMP_DIR;
    std::string COPILOT_SESSION_STATE_DIR;
    // The folders holding OpenCode's and Kilo's SQLite stores (opencode.db, kilo.db) and Droid's
    // conversation logs, found as the usage tool finds them: OPENCODE_DATA_DIR, KILO_DATA_DIR,
    // DROID_SESSIONS_DIR, else under $XDG_DATA_HOME (~/.local/share) or ~/.factory.
    std::string OPENCODE_DATA_DIR;
    std::string KILO_DATA_DIR;
    std::string DROID_SESSIONS_DIR;
    std::string CODEX_AUTH_PATH;
    std::string AIUSAGE_PACKAGE;
    double ENRICHMENT_OVERLAP_GRACE_SECONDS = 120;
    double ENRICHMENT_MIN_DURATION_SECONDS = 60;
    double CONVERSATION_LIVE_WINDOW_SECONDS = 1800;
    double ENRICHMENT_SUBPROCESS_TIMEOUT_SECONDS = 30;
    double ENRICHMENT_AIUSAGE_TIMEOUT_SECONDS = 90;
    // The process-wide cache of usage listings; KESTROVA_USAGE_CACHE=0 turns it off.
    bool USAGE_CACHE_ENABLED = true;
    // How long a report may be served a listing whose logs have only grown since it was made.
    double LIVE_REFRESH_SECONDS = 20;
    // How many days back the first sweep of the conversation-day ledger reads (today included).
    int LEDGER_DAYS = 30;
    // The user's prices for models the usage tool cannot price (KESTROVA_PRICES; by default
    // prices.json in Kestrova's config folder), and where the usage tool's config made from it is
    // written (beside the database).
    std::string PRICES_PATH;
    std::string USAGE_TOOL_CONFIG_PATH;
    // The local receiver of the assistants' own telemetry (OTLP/HTTP JSON) on loopback; 0 turns it
    // off. Senders prove themselves with the bearer token kept in TELEMETRY_TOKEN_PATH (beside the
    // database), and the Claude Code settings file `kestrova telemetry` edits.
    int TELEMETRY_PORT = 8421;
    // Whether KESTROVA_TELEMETRY_PORT set it; otherwise the port `telemetry on` chose is used.
    bool TELEMETRY_PORT_GIVEN = false;
    // Spending limits in dollars (KESTROVA_BUDGET_DAILY, KESTROVA_BUDGET_MONTHLY); none when unset.
    std::optional<double> BUDGET_DAILY, BUDGET_MONTHLY;
    std::string TELEMETRY_TOKEN_PATH;
    std::string CLAUDE_SETTINGS_PATH;
    // The variables that move the usage tool's log folders (USAGE_TOOL_LOG_VARIABLE_NAMES), as
    // set when the settings loaded; the cache walks the folders they name.
    Environment USAGE_TOOL_LOG_VARIABLES;
    // Whether the assistants' own API-key variables are set (non-empty) in the agent's
    // environment; they decide the account tier. The keys themselves are never kept.
    bool ANTHROPIC_API_KEY_SET = false;
    bool GEMINI_API_KEY_SET = false;
    // Whether the device token may go to the desktop keyring (KESTROVA_KEYRING=0: the file only).
    bool KEYRING_ENABLED = true;
    // The desktop session bus, as set at start; without one no keyring can answer.
    std::string SESSION_BUS_ADDRESS;
    // The desktop's autostart folder: $XDG_CONFIG_HOME/autostart when that is set (and not
    // empty), else ~/.config/autostart.
    std::string AUTOSTART_DIR;

    // Both base URLs set: the account service is configured.
    bool account_service_configured() const { return !API_BASE_URL.empty() && !WEB_BASE_URL.empty(); }
};

inline constexpr const char* DEFAULT_AIUSAGE_PACKAGE = "@aiusage/cli";

// Folders that may hold the bundled node runtime and npm tools, in the order they are tried.
std::vector<std::string> vendor_candidates(const Environment& env);
// The first candidate holding a "node" file, or nullopt.
std::optional<std::string> find_vendor_root(const std::vector<std::string>& candidates);

// Builds the settings from an environment map and the build's values. Throws SettingsError
// naming the variable when a numeric variable does not parse or a path variable is empty.
Settings load_settings(const Environment& env, const BuildValues& build);
Settings load_settings(const Environment& env);  // with this build's values

Environment process_environment();

// HOME when set and not empty, else the password database's home folder, else empty (no home:
// nothing is read from or written to a path relative to the current folder).
std::string home_folder(const Environment& env);

// The argv prefix that runs an npm package from the vendor folder: [NODE_BIN, entry script],
// or nullopt when there is no vendor folder, node or entry script.
std::optional<std::vector<std::string>> bundled_tool_prefix(const Settings& s, const std::string& package);

}  // namespace kestrova::config
