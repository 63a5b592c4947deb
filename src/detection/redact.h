// Reduces an argument vector to what may be stored: the program's base name, flag names and
// the values of a few flags that never hold free text. Prompts never reach the database.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::detection {

inline constexpr std::array<std::string_view, 11> SAFE_VALUE_FLAGS = {
    "--model",   "--config",       "--effort",          "--resume",           "--profile", "--provider",
    "--input-format", "--output-format", "--permission-mode", "--reasoning-effort", "-m"};
// Win over SAFE_VALUE_FLAGS: "-m" names the model for some tools and the message for others.
inline constexpr std::array<std::string_view, 8> ALWAYS_REDACT_FLAGS = {
    "-p", "--print", "--prompt", "--message", "--message-file", "--system-prompt", "--append-system-prompt", "-m"};
inline constexpr size_t MAX_ARGV_TOKENS = 20;
inline constexpr std::string_view REDACTED = "<redacted>";
inline constexpr std::string_view TRUNCATED = "...";

// A dash or two, a letter or digit, then only letters, digits, "-", "_" and ".": the only
// entries beginning with "-" that are shown as flag names.
bool looks_like_flag(std::string_view token);

// True for the flags whose value survives redaction.
bool keeps_value(std::string_view flag);

std::vector<std::string> redact_argv(const std::vector<std::string>& argv);
// redact_argv joined with single spaces: the "command" of a session.
std::string redacted_command(const std::vector<std::string>& argv);

}  // namespace kestrova::detection
