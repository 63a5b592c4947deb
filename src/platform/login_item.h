// Starting the agent at login: an XDG autostart entry on Linux desktops, a per-user launch
// agent on macOS. The file texts and the launchctl calls are pure functions of the OS, so each
// variant is tested on any machine.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace kestrova::platform {

inline constexpr const char* LAUNCH_AGENT_LABEL = "ai.kestrova.agent";
inline constexpr const char* AUTOSTART_FILE_NAME = "kestrova.desktop";

// Where the login item lives: "<autostart_dir>/kestrova.desktop" on Linux,
// "<home>/Library/LaunchAgents/ai.kestrova.agent.plist" on macOS.
std::string login_item_path(Os os, const std::string& home, const std::string& autostart_dir);

// The file's whole text for these program arguments (the first is the executable). Throws
// std::invalid_argument for an argument the format cannot carry (control characters).
std::string login_item_text(Os os, const std::vector<std::string>& program_arguments);

// The commands run after writing the file (`enable`) or before removing it: on macOS
// "launchctl load|unload <path>", on Linux none (the desktop reads the folder at login).
std::vector<std::vector<std::string>> login_item_commands(Os os, bool enable, const std::string& path);

// Text as XML character data: &, < and > escaped.
std::string xml_escape(std::string_view text);
// One argument of a Desktop Entry "Exec" value, quoted where the format asks for it, with
// the value's own backslash escaping applied and "%" doubled.
std::string desktop_exec_argument(std::string_view arg);

// The installed login item of one OS. The commands' outcomes are never examined.
class LoginItem {
public:
    using Runner = std::function<void(const std::vector<std::string>& argv)>;
    LoginItem(Os os, std::string path, std::vector<std::string> program_arguments, Runner run_command);

    const std::string& path() const { return path_; }
    bool installed() const;
    // Writes the file whole (temp file, then rename), folder made as needed, then runs the
    // commands. Throws std::system_error when the file cannot be written.
    void enable();
    // Runs the commands, then deletes the file; a missing file is not an error.
    void disable();

private:
    Os os_;
    std::string path_;
    std::vector<std::string> program_arguments_;
    Runner run_command_;
};

// This executable's path (links resolved); empty when it cannot be read.
std::string own_executable_path();

}  // namespace kestrova::platform
