// How a tool's account is paid for, read from the agent's environment and a few fields of the
// tool's own account files. Never reads or passes on names, e-mail addresses or tokens.
#pragma once

#include <optional>
#include <string>

#include "util/json_text.h"

namespace kestrova::detection {

// Claude Code: ANTHROPIC_API_KEY, else "oauthAccount" → "organizationType" of ~/.claude.json.
std::optional<std::string> claude_code_account_tier(const std::optional<std::string>& api_key, const std::string& home);
// Gemini CLI: GEMINI_API_KEY, else "active" / "old" of ~/.gemini/google_accounts.json.
std::optional<std::string> gemini_cli_account_tier(const std::optional<std::string>& api_key, const std::string& home);
// (An empty `home` reads no file.)

// The same, from this process's environment at the moment of the call: the key variable, and
// HOME or, when that is unset or empty, the home folder of the password database.
std::optional<std::string> claude_code_account_tier();
std::optional<std::string> gemini_cli_account_tier();

namespace detail {
// Python's truth value of a JSON value: null, false, 0, "", [] and {} are false.
bool truthy(const util::Json& v);
// The JSON file at `path` parsed, or absent when missing, unreadable or malformed.
std::optional<util::Json> read_json_file(const std::string& path, bool require_utf8 = false);
std::optional<std::string> env(const char* name);
}  // namespace detail

}  // namespace kestrova::detection
