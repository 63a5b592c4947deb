// The one generic rule that decides whether a process is a run of a tool.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "detection/process_snapshot.h"
#include "platform/os.h"

namespace kestrova::detection {

// Tokens that start a tool as a protocol server or background service for another program.
inline constexpr std::array<std::string_view, 9> DAEMON_ARGV_TOKENS = {
    "--acp", "--mcp", "--server", "app-server", "mcp-server", "--experimental-acp", "mcp", "serve", "gateway"};
inline constexpr std::array<std::string_view, 3> JS_RUNTIME_NAMES = {"bun", "deno", "node"};

// A process name or base name in the form the name sets use: ".exe" (any case) dropped, and
// lower-cased on Windows only.
std::string norm_name(std::string_view name, platform::Os os = platform::current_os());
// The last component of a path written with "/" or "\" (not libc's basename).
std::string_view base_name(std::string_view path);

bool is_daemon_token(std::string_view token);

// The generic rule: server mode excludes; then the process name, the first argument's base
// name, and for a JavaScript runtime the base names of its path arguments and the markers.
bool matches_tool(const ProcessInfo& proc, std::span<const std::string_view> names,
                  std::span<const std::string_view> argv_markers, platform::Os os = platform::current_os());

}  // namespace kestrova::detection
