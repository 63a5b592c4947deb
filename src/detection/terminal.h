// Labels of the terminal or app a tool runs under, found by walking up its parents.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fold/rules.h"
#include "platform/os.h"

namespace kestrova::detection {

class Snapshot;

inline constexpr std::string_view UNKNOWN = "unknown";
using fold::DESKTOP_APP_LABELS;
using fold::is_desktop;
inline constexpr int MAX_WALK_DEPTH = 25;

struct HostMarker {
    std::string_view marker;
    std::string_view label;
};

// Application bundle path prefixes.
inline constexpr std::array<HostMarker, 12> MACOS_MARKERS = {{
    {"/Applications/Utilities/Terminal.app", "Terminal.app"},
    {"/System/Applications/Utilities/Terminal.app", "Terminal.app"},
    {"/Applications/iTerm.app", "iTerm2"},
    {"/Applications/Visual Studio Code.app", "VS Code"},
    {"/Applications/Visual Studio Code - Insiders.app", "VS Code Insiders"},
    {"/Applications/Cursor.app", "Cursor"},
    {"/Applications/Warp.app", "Warp"},
    {"/Applications/WezTerm.app", "WezTerm"},
    {"/Applications/Alacritty.app", "Alacritty"},
    {"/Applications/Hyper.app", "Hyper"},
    {"/Applications/kitty.app", "kitty"},
    {"/Applications/Claude.app", "Claude Desktop"},
}};

// Lower-case executable file-name tails.
inline constexpr std::array<HostMarker, 12> WINDOWS_MARKERS = {{
    {"\\windowsterminal.exe", "Windows Terminal"},
    {"\\powershell.exe", "PowerShell"},
    {"\\pwsh.exe", "PowerShell"},
    {"\\cmd.exe", "Command Prompt"},
    {"\\code - insiders.exe", "VS Code Insiders"},
    {"\\code.exe", "VS Code"},
    {"\\cursor.exe", "Cursor"},
    {"\\warp.exe", "Warp"},
    {"\\wezterm-gui.exe", "WezTerm"},
    {"\\alacritty.exe", "Alacritty"},
    {"\\hyper.exe", "Hyper"},
    {"\\windowsapps\\claude_", "Claude Desktop"},
}};

// Install paths and executable names of Linux editors, terminals, multiplexers and sshd,
// matched like the macOS table. Insiders comes first: its folder name contains the other's.
inline constexpr std::array<HostMarker, 20> LINUX_MARKERS = {{
    {"/usr/share/code-insiders/", "VS Code Insiders"},
    {"/usr/share/code/", "VS Code"},
    {"/snap/code/", "VS Code"},
    {"/opt/visual-studio-code/", "VS Code"},
    {"/usr/share/cursor/", "Cursor"},
    {"/opt/Cursor/", "Cursor"},
    {".mount_Cursor", "Cursor"},
    {"gnome-terminal-server", "GNOME Terminal"},
    {"/usr/bin/konsole", "Konsole"},
    {"/usr/bin/kitty", "kitty"},
    {"/usr/bin/alacritty", "Alacritty"},
    {"wezterm-gui", "WezTerm"},
    {"/usr/bin/ghostty", "Ghostty"},
    {"warp-terminal", "Warp"},
    {"/usr/bin/xfce4-terminal", "Xfce Terminal"},
    {"/usr/bin/tilix", "Tilix"},
    {"/usr/bin/xterm", "xterm"},
    {"/usr/bin/foot", "foot"},
    {"/usr/bin/tmux", "tmux"},
    {"/usr/sbin/sshd", "SSH"},
}};

// The table in force on `os`.
std::span<const HostMarker> host_markers(platform::Os os = platform::current_os());

// The label of the first record, from `pid` itself upwards, whose executable (or first
// argument) holds a marker; "unknown" when none does within MAX_WALK_DEPTH records.
std::string detect_terminal(std::int64_t pid, const Snapshot& snapshot, platform::Os os = platform::current_os());

}  // namespace kestrova::detection
