#include "platform/login_item.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace kestrova::platform {
namespace {

TEST(LoginItem, DesktopExecQuoting) {
    struct Case {
        std::string arg, exec;
    } cases[] = {
        {"/usr/bin/kestrova", "/usr/bin/kestrova"},
        {"/opt/My Apps/kestrova", "\"/opt/My Apps/kestrova\""},
        // Inside quotes ", `, $ and \ take a backslash; the value's own escaping then doubles
        // every backslash.
        {"/a/\"q\"/k", "\"/a/\\\\\"q\\\\\"/k\""},
        {"/a/$HOME/k", "\"/a/\\\\$HOME/k\""},
        {"/a/b\\c/k", "\"/a/b\\\\\\\\c/k\""},
        {"/a/`x`/k", "\"/a/\\\\`x\\\\`/k\""},
        {"/a/100%/k", "/a/100%%/k"},
        {"/a/it's/k", "\"/a/it's/k\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.exec) << c.arg;
}

TEST(LoginItem, FileTextsPerOs) {
    EXPECT_EQ(login_item_text(Os::Linux, {"/opt/My Apps/kestrova"}),
              "[Desktop Entry]\nType=Application\nName=Kestrova\n"
              "Comment=Records AI coding assistant sessions and what they cost\n"
              "Exec=\"/opt/My Apps/kestrova\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(login_item_text(Os::MacOS, {"/Applications/K&K <x>.app/Contents/MacOS/Kestrova"}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "    <key>Label</key>\n"
              "    <string>ai.kestrova.agent</string>\n"
              "    <key>ProgramArguments</key>\n"
              "    <array>\n"
              "        <string>/Applications/K&amp;K &lt;x&gt;.app/Contents/MacOS/Kestrova</string>\n"
              "    </array>\n"
              "    <key>RunAtLoad</key>\n"
              "    <true/>\n"
              "</dict>\n"
              "</plist>\n");
    // A development set-up: interpreter and script, one string each, in order.
    auto two = login_item_text(Os::MacOS, {"/usr/bin/python3", "/src/app.py"});
    EXPECT_NE(two.find("    <array>\n        <string>/usr/bin/python3</string>\n        <string>/src/app.py</string>\n    </array>\n"),
              std::string::npos);
    for (Os os : {Os::Linux, Os::MacOS}) {
        EXPECT_THROW(login_item_text(os, {"/a/b\nExec=evil"}), std::invalid_argument);
        EXPECT_THROW(login_item_text(os, {}), std::invalid_argument);
    }
}

TEST(LoginItem, PathsAndCommandsPerOs) {
    EXPECT_EQ(login_item_path(Os::Linux, "/home/u", "/cfg/autostart"), "/cfg/autostart/kestrova.desktop");
    EXPECT_EQ(login_item_path(Os::MacOS, "/Users/u", "/ignored"), "/Users/u/Library/LaunchAgents/ai.kestrova.agent.plist");
    const std::string p = "/Users/u/Library/LaunchAgents/ai.kestrova.agent.plist";
    using Cmds = std::vector<std::vector<std::string>>;
    EXPECT_EQ(login_item_commands(Os::MacOS, true, p), (Cmds{{"launchctl", "load", p}}));
    EXPECT_EQ(login_item_commands(Os::MacOS, false, p), (Cmds{{"launchctl", "unload", p}}));
    EXPECT_TRUE(login_item_commands(Os::Linux, true, p).empty());
}

// The file is written whole and loaded after, unloaded before it is removed; removing twice
// is fine.
TEST(LoginItem, EnableAndDisableInOrder) {
    kestrova::testing::TempDir tmp;
    const auto path = login_item_path(Os::MacOS, tmp.str(), "");
    std::vector<std::string> log;
    LoginItem item(Os::MacOS, path, {"/Applications/Kestrova"}, [&](const std::vector<std::string>& argv) {
        log.push_back(argv[1] + (std::filesystem::exists(argv[2]) ? " with file" : " without file"));
    });
    EXPECT_FALSE(item.installed());
    item.enable();
    EXPECT_TRUE(item.installed());
    EXPECT_EQ(kestrova::testing::read_file(path), login_item_text(Os::MacOS, {"/Applications/Kestrova"}));
    item.disable();
    EXPECT_FALSE(item.installed());
    item.disable();
    EXPECT_EQ(log, (std::vector<std::string>{"load with file", "unload with file", "unload without file"}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()), {}), 0);
}

}  // namespace
}  // namespace kestrova::platform
