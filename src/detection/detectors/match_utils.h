// The one generic rule that decides whether a process is a run of a tool.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/process_snapshot.h"
#include "platform/os.h"

namespace kestrova::detection {

// Tokens that start a tool as a protocol server or background service for another program.
inline constexpr std::array<std::string_view, 9> DAEMON_ARGV_TOKENS = {
    "--acp", "--mcp", "--server", "app-server", "mcp-server", "--experimental-acp", "mcp", "serve", "gateway"};
inline constexpr std::array<std::string_view, 3> JS_RUNTIME_NAMES = {"bun", "deno", "node"};
// Debian's old name for node; versioned names ("node24", "node22") are runtimes too.
inline constexpr std::string_view NODEJS_NAME = "nodejs";

// A process name or base name in the form the name sets use: ".exe" (any case) dropped, and
// lower-cased on Windows only.
std::string norm_name(std::string_view name, platform::Os os = platform::current_os());
// The last component of a path written with "/" or "\" (not libc's basename).
std::string_view base_name(std::string_view path);

bool is_daemon_token(std::string_view token);

// Whether a normalised name or base name is a JavaScript runtime: bun, deno, node, nodejs, or
// one of them followed by a version ("node24", "node22.11").
bool is_js_runtime(std::string_view norm);

// The base name of an executable path as /proc reads it, without the " (deleted)" that the
// kernel appends once the file was replaced (a runtime upgraded under a running tool).
std::string_view exe_base_name(std::string_view exe_path);

// The argument vector of the program that `env` starts, when `argv` runs env: its options
// (with their values, "-S" words split) and NAME=VALUE assignments are skipped. Absent when
// argv does not run env, or env starts nothing (it then lists the environment).
std::optional<std::vector<std::string>> argv_through_env(const std::vector<std::string>& argv);

// The generic rule, on the program's own arguments (seen through `env`): server mode excludes;
// then the process name, the first argument's base name, and for a JavaScript runtime (by its
// name, its executable or its first argument) the base names of its path arguments and the
// markers.
bool matches_tool(const ProcessInfo& proc, std::span<const std::string_view> names,
                  std::span<const std::string_view> argv_markers, platform::Os os = platform::current_os());

}  // namespace kestrova::detection
