#include "platform/login_item.h"

#include "util/files.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace kestrova::platform {

namespace fs = std::filesystem;

namespace {

void reject_controls(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) throw std::invalid_argument("a program argument holds a control character");
}

std::string plist_text(const std::vector<std::string>& args) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "    <key>Label</key>\n"
        "    <string>";
    out += xml_escape(LAUNCH_AGENT_LABEL);
    out += "</string>\n    <key>ProgramArguments</key>\n    <array>\n";
    for (const auto& a : args) {
        reject_controls(a);
        out += "        <string>" + xml_escape(a) + "</string>\n";
    }
    out +=
        "    </array>\n"
        "    <key>RunAtLoad</key>\n"
        "    <true/>\n"
        "</dict>\n"
        "</plist>\n";
    return out;
}

std::string desktop_text(const std::vector<std::string>& args) {
    std::string exec;
    for (const auto& a : args) {
        reject_controls(a);
        if (!exec.empty()) exec += ' ';
        exec += desktop_exec_argument(a);
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestrova\n"
           "Comment=Records AI coding assistant sessions and what they cost\n"
           "Exec=" + exec + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace

std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string desktop_exec_argument(std::string_view arg) {
    // Reserved characters make quoting necessary; inside quotes ", `, $ and \ take a backslash.
    static constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote = arg.empty() || arg.find_first_of(RESERVED) != std::string_view::npos;
    std::string exec;
    if (quote) exec += '"';
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
        if (c == '%') exec += '%';  // "%%" is a literal percent; "%f" and the like are field codes
        exec += c;
    }
    if (quote) exec += '"';
    // The value is a string first: its own escaping is undone before the Exec rules apply.
    std::string out;
    for (char c : exec) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string login_item_path(Os os, const std::string& home, const std::string& autostart_dir) {
    if (os == Os::MacOS) return (fs::path(home) / "Library" / "LaunchAgents" / (std::string(LAUNCH_AGENT_LABEL) + ".plist")).string();
    return (fs::path(autostart_dir) / AUTOSTART_FILE_NAME).string();
}

std::string login_item_text(Os os, const std::vector<std::string>& program_arguments) {
    if (program_arguments.empty()) throw std::invalid_argument("no program to start at login");
    return os == Os::MacOS ? plist_text(program_arguments) : desktop_text(program_arguments);
}

std::vector<std::vector<std::string>> login_item_commands(Os os, bool enable, const std::string& path) {
    if (os != Os::MacOS) return {};
    return {{"launchctl", enable ? "load" : "unload", path}};
}

LoginItem::LoginItem(Os os, std::string path, std::vector<std::string> program_arguments, Runner run_command)
    : os_(os), path_(std::move(path)), program_arguments_(std::move(program_arguments)), run_command_(std::move(run_command)) {}

bool LoginItem::installed() const {
    std::error_code ec;
    return fs::exists(path_, ec);
}

void LoginItem::enable() {
    util::replace_file(path_, login_item_text(os_, program_arguments_), 0644);
    for (const auto& argv : login_item_commands(os_, true, path_))
        if (run_command_) run_command_(argv);
}

void LoginItem::disable() {
    for (const auto& argv : login_item_commands(os_, false, path_))
        if (run_command_) run_command_(argv);
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw std::system_error(ec, "cannot remove " + path_);
}

std::string own_executable_path() { return util::executable_path().string(); }

}  // namespace kestrova::platform
