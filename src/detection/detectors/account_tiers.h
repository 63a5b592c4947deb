// How a tool's account is paid for, read from the settings' key flags and a few fields of the
// tool's own account files. Never reads or passes on names, e-mail addresses or tokens.
#pragma once

#include <optional>
#include <string>

#include "config/settings.h"
#include "util/json_text.h"

namespace kestrova::detection {

// Claude Code: ANTHROPIC_API_KEY set, else "oauthAccount" → "organizationType" of ~/.claude.json.
std::optional<std::string> claude_code_account_tier(bool api_key_set, const std::string& home);
// Gemini CLI: GEMINI_API_KEY set, else "active" / "old" of ~/.gemini/google_accounts.json.
std::optional<std::string> gemini_cli_account_tier(bool api_key_set, const std::string& home);
// (An empty `home` reads no file.)

// The same for the settings' home folder and key variables; the files are read at each call.
std::optional<std::string> claude_code_account_tier(const config::Settings& s);
std::optional<std::string> gemini_cli_account_tier(const config::Settings& s);

namespace detail {
// Python's truth value of a JSON value: null, false, 0, "", [] and {} are false.
bool truthy(const util::Json& v);
// The JSON file at `path` parsed, or absent when missing, unreadable or malformed.
std::optional<util::Json> read_json_file(const std::string& path, bool require_utf8 = false);
}  // namespace detail

}  // namespace kestrova::detection
