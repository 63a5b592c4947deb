#include "detection/terminal.h"

#include <gtest/gtest.h>

#include "detection/process_snapshot.h"

using namespace kestrova::detection;
using kestrova::platform::Os;

namespace {
ProcessInfo proc(long pid, long ppid, std::optional<std::string> exe, std::vector<std::string> argv = {}) {
    return ProcessInfo(pid, ppid, "p", std::move(exe), std::move(argv), 1.0);
}
}  // namespace

TEST(Terminal, MarkerTablesPerOs) {
    struct Case {
        Os os;
        std::optional<std::string> exe;
        std::vector<std::string> argv;
        std::string want;
    } cases[] = {
        {Os::MacOS, std::nullopt, {"/Applications/iTerm.app/Contents/MacOS/iTerm2"}, "iTerm2"},
        {Os::MacOS, "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal", {}, "Terminal.app"},
        {Os::MacOS, "/Applications/Visual Studio Code - Insiders.app/Contents/MacOS/Electron", {}, "VS Code Insiders"},
        {Os::MacOS, "/Applications/Claude.app/Contents/Resources/claude", {}, "Claude Desktop"},
        {Os::MacOS, "/applications/iterm.app/x", {}, "unknown"},  // case-sensitive
        {Os::MacOS, "", {"/Applications/kitty.app/Contents/MacOS/kitty"}, "kitty"},  // empty exe: the first argument
        {Os::Windows, "C:\\Program Files\\WindowsApps\\Claude_1.0\\claude.exe", {}, "Claude Desktop"},
        {Os::Windows, "C:\\Users\\ada\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe", {}, "VS Code"},
        {Os::Windows, "C:\\WINDOWS\\System32\\WindowsPowerShell\\v1.0\\PowerShell.exe", {}, "PowerShell"},
        {Os::Windows, "C:\\x\\Code - Insiders.exe", {}, "VS Code Insiders"},
        {Os::Linux, "/usr/share/code-insiders/code-insiders", {}, "VS Code Insiders"},
        {Os::Linux, "/usr/share/code/code", {}, "VS Code"},
        {Os::Linux, "/tmp/.mount_CursorAbc123/cursor", {}, "Cursor"},
        {Os::Linux, "/usr/libexec/gnome-terminal-server", {}, "GNOME Terminal"},
        {Os::Linux, "/usr/bin/tmux", {"tmux: server"}, "tmux"},
        {Os::Linux, "/usr/sbin/sshd", {}, "SSH"},
        {Os::Linux, std::nullopt, {"/usr/bin/kitty"}, "kitty"},
        {Os::Linux, "/usr/bin/bash", {}, "unknown"},
        {Os::Linux, "/Applications/iTerm.app/x", {}, "unknown"},  // another OS's table is not in force
    };
    for (const auto& c : cases) {
        Snapshot snap({proc(10, 1, c.exe, c.argv)});
        EXPECT_EQ(detect_terminal(10, snap, c.os), c.want) << c.exe.value_or("-");
    }
}

TEST(Terminal, WalksUpTheParents) {
    // tool 100 -> shell 90 -> tmux 80 -> sshd 70
    Snapshot snap({proc(100, 90, "/usr/bin/claude"), proc(90, 80, "/usr/bin/bash"), proc(80, 70, "/usr/bin/tmux"),
                   proc(70, 1, "/usr/sbin/sshd")});
    EXPECT_EQ(detect_terminal(100, snap, Os::Linux), "tmux");
    EXPECT_EQ(detect_terminal(555, snap, Os::Linux), "unknown");  // not in the snapshot

    // The parent leaves the snapshot.
    Snapshot orphan({proc(100, 90, "/usr/bin/claude")});
    EXPECT_EQ(detect_terminal(100, orphan, Os::Linux), "unknown");

    // A loop in the parent links.
    Snapshot loop({proc(100, 90, "/usr/bin/claude"), proc(90, 100, "/usr/bin/bash")});
    EXPECT_EQ(detect_terminal(100, loop, Os::Linux), "unknown");

    // pid 1 is never examined, even when it would match.
    Snapshot init({proc(100, 1, "/usr/bin/claude"), proc(1, 0, "/usr/bin/tmux")});
    EXPECT_EQ(detect_terminal(100, init, Os::Linux), "unknown");

    // The walk starts at the tool itself: an executable inside a known bundle labels itself.
    Snapshot bundle({proc(100, 90, "/Applications/Claude.app/Contents/Resources/claude"), proc(90, 1, "/Applications/iTerm.app/x")});
    EXPECT_EQ(detect_terminal(100, bundle, Os::MacOS), "Claude Desktop");
}

TEST(Terminal, WalkStopsAfterTwentyFiveRecords) {
    auto chain = [](int length) {
        std::vector<ProcessInfo> v;
        for (int i = 0; i < length; ++i) v.push_back(proc(1000 + i, 1000 + i + 1, "/usr/bin/bash"));
        v.push_back(proc(1000 + length, 1, "/usr/bin/tmux"));
        return Snapshot(std::move(v));
    };
    EXPECT_EQ(detect_terminal(1000, chain(24), Os::Linux), "tmux");     // the 25th record matches
    EXPECT_EQ(detect_terminal(1000, chain(25), Os::Linux), "unknown");  // the 26th would
}

TEST(Terminal, IsDesktop) {
    EXPECT_TRUE(is_desktop("Claude Desktop"));
    EXPECT_FALSE(is_desktop("VS Code"));
    EXPECT_FALSE(is_desktop(std::nullopt));
    EXPECT_FALSE(is_desktop(std::string_view(UNKNOWN)));
}
