// The tray for real: run under `xvfb-run -a dbus-run-session`, this program owns the session
// bus's StatusNotifierWatcher (a panel's part, as a panel would), starts the agent with a
// display, and checks through D-Bus that it registers its item with the menu's titles and that
// the menu's Quit ends it cleanly.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "engine/monitor_fixture.h"

namespace kestrova::testing::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The watcher: notes each item's (bus name, object path).
struct Watcher {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> items;  // guarded by m
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    GDBusConnection* bus = nullptr;

    static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        auto* w = static_cast<Watcher*>(self);
        if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::string s = service;
            std::lock_guard l(w->m);
            // An item names either its object path (on the caller's connection) or a bus name.
            if (!s.empty() && s[0] == '/')
                w->items.emplace_back(sender, s);
            else
                w->items.emplace_back(s, "/StatusNotifierItem");
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer self) {
        auto* w = static_cast<Watcher*>(self);
        std::string n = name;
        if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (n == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        std::lock_guard l(w->m);
        for (auto& [bus, path] : w->items) g_variant_builder_add(&b, "s", (bus + path).c_str());
        return g_variant_builder_end(&b);
    }

    bool start() {
        GError* error = nullptr;
        g_main_context_push_thread_default(context);
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) return false;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
        static const GDBusInterfaceVTable vtable = {call, property, nullptr, {}};
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_main_context_pop_thread_default(context);
        if (!r) return false;
        guint32 reply = 0;
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
        thread = std::thread([this] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
        return reply == 1;  // the primary owner
    }
    ~Watcher() {
        g_main_loop_quit(loop);
        if (thread.joinable()) thread.join();
        if (bus) g_object_unref(bus);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

// Every label of a dbusmenu layout, depth first, with its item id.
void labels(GVariant* node, std::vector<std::pair<int, std::string>>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(id, label);
    GVariantIter it;
    g_variant_iter_init(&it, children);
    while (GVariant* child = g_variant_iter_next_value(&it)) {
        GVariant* inner = g_variant_get_variant(child);
        labels(inner, out);
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

int free_port() {
    GError* e = nullptr;
    GSocket* s = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &e);
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* a = g_inet_socket_address_new(lo, 0);
    g_socket_bind(s, a, FALSE, &e);
    GSocketAddress* bound = g_socket_get_local_address(s, &e);
    int p = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    for (GObject* o : {G_OBJECT(bound), G_OBJECT(a), G_OBJECT(lo), G_OBJECT(s)}) g_object_unref(o);
    return p;
}

e2e::Child start_agent(TempDir& tmp, int port) {
    fs::create_directories(tmp.path() / "home");
    return e2e::Child({KESTROVA_BIN}, tmp.path(),
                      {{"HOME", tmp.str("home")},
                       {"XDG_CONFIG_HOME", tmp.str("config")},
                       {"KESTROVA_DB_PATH", tmp.str("data/kestrova.db")},
                       {"KESTROVA_DASHBOARD_PORT", std::to_string(port)},
                       {"KESTROVA_TELEMETRY_PORT", std::to_string(free_port())},
                       {"KESTROVA_WEB_URL", ""},
                       {"KESTROVA_API_URL", ""},
                       {"KESTROVA_POLL_INTERVAL", "0.5"},
                       {"NO_AT_BRIDGE", "1"}},
                      tmp.path() / "agent.out", tmp.path() / "agent.err");
}

// A fixed command's standard output (the X tools the panel test drives).
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

TEST(Tray, WithNothingToShowAnIconRunsHeadlessAndSaysWhy) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run this under xvfb-run -a dbus-run-session";
    TempDir tmp;
    const int port = free_port();
    auto agent = start_agent(tmp, port);
    const auto log = tmp.path() / "data" / "kestrova.log";
    ASSERT_TRUE(eventually([&] {
        return read_file(log).find("no tray host on this desktop; running headless \u2014 GNOME needs the AppIndicator "
                                   "extension") != std::string::npos;
    }, 30s)) << read_file(log);
    // The status lines go where a headless agent writes them.
    ASSERT_TRUE(eventually([&] { return read_file(tmp.path() / "agent.out").find("Detection: running") != std::string::npos; },
                           30s))
        << read_file(tmp.path() / "agent.out");
    ::kill(agent.pid(), SIGTERM);
    EXPECT_EQ(agent.wait(20s), 0) << read_file(tmp.path() / "agent.err");
}

// A real panel that embeds tray icons (tint2, under the openbox window manager it waits for):
// the icon is the packaged one, and a left click opens the menu as a right click does.
TEST(Tray, APanelThatEmbedsIconsShowsOursAndALeftClickOpensTheMenu) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run this under xvfb-run -a dbus-run-session";
    for (const char* tool : {"/usr/bin/openbox", "/usr/bin/tint2", "/usr/bin/xdotool", "/usr/bin/xwininfo", "/usr/bin/import"})
        ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: scripts/setup installs openbox, tint2, xdotool, x11-utils "
                                                 "and imagemagick";
    TempDir tmp;
    fs::create_directories(tmp.path() / "panel-home");
    e2e::Child wm({"/usr/bin/openbox"}, tmp.path(), {{"HOME", tmp.str("panel-home")}}, tmp.path() / "wm.out",
                  tmp.path() / "wm.err");
    e2e::Child panel({"/usr/bin/tint2"}, tmp.path(), {{"HOME", tmp.str("panel-home")}}, tmp.path() / "panel.out",
                     tmp.path() / "panel.err");
    ASSERT_TRUE(eventually([&] { return output_of("xwininfo -root -tree").find("\"tint2\"") != std::string::npos; }, 30s))
        << read_file(tmp.path() / "panel.err");
    auto agent = start_agent(tmp, free_port());

    // The icon: a small window of ours the panel has taken in.
    std::string icon;
    ASSERT_TRUE(eventually([&] {
        for (const auto& line : split_lines(output_of("xwininfo -root -tree"))) {
            if (line.find("(\"kestrova\" \"kestrova\")") == std::string::npos) continue;
            auto id = line.find("0x");
            if (id != std::string::npos) icon = line.substr(id, line.find(' ', id) - id);
        }
        return !icon.empty();
    }, 40s)) << read_file(tmp.path() / "agent.err") << read_file(tmp.path() / "data" / "kestrova.log");
    const auto visible = [&] { return split_lines(output_of("xdotool search --onlyvisible --class kestrova")).size(); };
    const auto before = visible();
    const auto shots = fs::path(std::getenv("KESTROVA_TEST_TMP") ? std::getenv("KESTROVA_TEST_TMP") : tmp.str(""));
    output_of("import -window root '" + (shots / "tray-icon.png").string() + "'");

    output_of("xdotool mousemove --window " + icon + " 8 8 click 1");
    ASSERT_TRUE(eventually([&] { return visible() > before; }, 10s)) << "no menu opened on a left click";
    output_of("import -window root '" + (shots / "tray-menu.png").string() + "'");
    output_of("xdotool key Escape");
    ASSERT_TRUE(eventually([&] { return visible() == before; }, 10s));
    output_of("xdotool mousemove --window " + icon + " 8 8 click 3");
    EXPECT_TRUE(eventually([&] { return visible() > before; }, 10s)) << "no menu opened on a right click";
    std::cout << "screenshots: " << (shots / "tray-icon.png") << " " << (shots / "tray-menu.png") << "\n";

    ::kill(agent.pid(), SIGTERM);
    EXPECT_EQ(agent.wait(20s), 0) << read_file(tmp.path() / "agent.err");
    EXPECT_EQ(read_file(tmp.path() / "data" / "kestrova.log").find("no tray host"), std::string::npos);
}

TEST(Tray, RegistersItsItemWithTheMenuAndQuitsFromIt) {
    ASSERT_TRUE(std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        << "run this under xvfb-run -a dbus-run-session";
    Watcher watcher;
    ASSERT_TRUE(watcher.start()) << "could not own org.kde.StatusNotifierWatcher";

    TempDir tmp;
    const int port = [] {
        GError* e = nullptr;
        GSocket* s = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &e);
        GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* a = g_inet_socket_address_new(lo, 0);
        g_socket_bind(s, a, FALSE, &e);
        GSocketAddress* bound = g_socket_get_local_address(s, &e);
        int p = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
        for (GObject* o : {G_OBJECT(bound), G_OBJECT(a), G_OBJECT(lo), G_OBJECT(s)}) g_object_unref(o);
        return p;
    }();
    // Claude Code's log folder exists, so the summary asks the pricing tool about it.
    fs::create_directories(tmp.path() / "home" / ".claude" / "projects");
    // A pricing tool that hangs: the summary of a day with a running Claude Code waits on it.
    const auto held = tmp.path() / "pricing-started";
    tmp.write("vendor/node", "#!/bin/sh\ntouch '" + held.string() + "'\nexec sleep 20\n");
    fs::permissions(tmp.path() / "vendor" / "node", fs::perms::owner_all);
    tmp.write("vendor/node_modules/ccusage/package.json", R"({"name": "ccusage", "bin": {"ccusage": "dist/index.js"}})");
    tmp.write("vendor/node_modules/ccusage/dist/index.js", "");
    fs::create_directories(tmp.path() / "bin");
    fs::copy_file(KESTROVA_STANDIN_BIN, tmp.path() / "bin" / "claude");
    e2e::Child claude({(tmp.path() / "bin" / "claude").string()}, tmp.path(), {{"HOME", tmp.str("home")}});
    e2e::Child agent({KESTROVA_BIN}, tmp.path(),
                     {{"HOME", tmp.str("home")},
                      {"XDG_CONFIG_HOME", tmp.str("config")},
                      {"KESTROVA_DB_PATH", tmp.str("data/kestrova.db")},
                      {"KESTROVA_DASHBOARD_PORT", std::to_string(port)},
                      {"KESTROVA_WEB_URL", ""},
                      {"KESTROVA_API_URL", ""},
                      {"KESTROVA_VENDOR_DIR", tmp.str("vendor")},
                      {"KESTROVA_POLL_INTERVAL", "0.5"},
                      // No accessibility bus: it is not what is checked here, and its start-up
                      // slows the agent's on a busy machine.
                      {"NO_AT_BRIDGE", "1"}},
                     tmp.path() / "agent.out", tmp.path() / "agent.err");

    std::pair<std::string, std::string> item;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(watcher.m);
        if (watcher.items.empty()) return false;
        item = watcher.items.front();
        return true;
    }, 40s)) << read_file(tmp.path() / "agent.err");

    GError* error = nullptr;
    auto get = [&](const char* name) -> GVariant* {
        GVariant* r = g_dbus_connection_call_sync(watcher.bus, item.first.c_str(), item.second.c_str(),
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!r) return nullptr;
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        g_variant_unref(r);
        return v;
    };
    GVariant* title = get("Title");
    ASSERT_TRUE(title) << (error ? error->message : "");
    EXPECT_STREQ(g_variant_get_string(title, nullptr), "\u25C9 Kestrova");
    g_variant_unref(title);
    GVariant* menu_path = get("Menu");
    ASSERT_TRUE(menu_path);
    const std::string menu = g_variant_get_string(menu_path, nullptr);
    g_variant_unref(menu_path);

    std::vector<std::pair<int, std::string>> found;
    auto layout = [&] {
        found.clear();
        GVariant* r = g_dbus_connection_call_sync(
            watcher.bus, item.first.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &error);
        if (!r) return;
        guint32 revision = 0;
        GVariant* root = nullptr;
        g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
        labels(root, found);
        g_variant_unref(root);
        g_variant_unref(r);
    };
    // The first summary, before the running Claude Code is recorded, is of an empty day.
    // The plan limits' row stays hidden, and empty, until a limit has been seen.
    const std::vector<std::string> expected = {"Today: 0 session(s) \u00B7 $0.00", "", "Detection: running",
                                               "Local data: 127.0.0.1:" + std::to_string(port), "Upload: not connected",
                                               "Telemetry: off", "Open Dashboard", "Start at Login", "Quit Kestrova"};
    ASSERT_TRUE(eventually([&] {
        layout();
        std::vector<std::string> titles;
        for (auto& [id, label] : found) titles.push_back(label);
        return titles == expected;
    }, 20s)) << [&] {
        std::string s;
        for (auto& [id, label] : found) s += label + " | ";
        return s;
    }();

    // While a summary waits on the hung tool, the menu still answers at once, and Quit ends the
    // agent within its stop grace (10 s), not when the tool's 20 s are up.
    ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 30s)) << read_file(tmp.path() / "agent.err");
    const auto asked = std::chrono::steady_clock::now();
    layout();
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    const int quit_id = found.back().first;
    const auto quitting = std::chrono::steady_clock::now();
    GVariant* r = g_dbus_connection_call_sync(
        watcher.bus, item.first.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    ASSERT_TRUE(r) << (error ? error->message : "");
    g_variant_unref(r);
    EXPECT_EQ(agent.wait(20s), 0) << read_file(tmp.path() / "agent.err");
    EXPECT_LT(std::chrono::steady_clock::now() - quitting, 12s);
    const auto log = read_file(tmp.path() / "data" / "kestrova.log");
    EXPECT_NE(log.find("INFO agent: quit"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrova::testing::tray
