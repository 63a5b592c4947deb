// The tray on Linux desktops: GTK runs on the thread that calls run(); every change that comes
// from another thread (titles, check marks, posted tasks, notifications, quit) is handed to it
// with g_idle_add.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "app/agent/tray_backend.h"
#include "util/log.h"

extern "C" bool kestrova_x11_system_tray_present();

namespace kestrova::app::agent {

namespace {

// What shows the icon: a StatusNotifier host (KDE, GNOME's AppIndicator extension, most panels
// today) or an X system tray that embeds icons (XEmbed: tint2, older panels).
enum class TrayHost { Absent, StatusNotifier, XEmbed };

// The folder of a build tree's icon (beside this module); empty when installed, where the icon
// theme has "kestrova".
std::string icon_folder() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&icon_folder), &info) || !info.dli_fname) return {};
    std::error_code ec;
    const auto folder = std::filesystem::path(info.dli_fname).parent_path() / "icons";
    return std::filesystem::is_regular_file(folder / "kestrova.svg", ec) ? folder.string() : std::string();
}

// Runs a std::function once on the GTK thread.
gboolean run_task(gpointer data) {
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    (*task)();
    return G_SOURCE_REMOVE;
}

void on_ui_thread(std::function<void()> task) {
    g_idle_add(run_task, new std::function<void()>(std::move(task)));
}

class TrayBackend : public MenuBackend {
public:
    explicit TrayBackend(TrayHost host) : host_(host) {}

    void run(Menu& menu) override {
        menu_ = &menu;
        GtkWidget* gtk_menu = gtk_menu_new();
        for (const auto& row : menu.rows()) {
            GtkWidget* item;
            if (!row.id) {
                item = gtk_separator_menu_item_new();
            } else {
                item = row.checkable ? gtk_check_menu_item_new_with_label(row.title.c_str())
                                     : gtk_menu_item_new_with_label(row.title.c_str());
                if (row.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), row.checked);
                if (row.has_action) {
                    auto* self = this;
                    g_object_set_data(G_OBJECT(item), "kestrova-backend", self);
                    const gulong handler = g_signal_connect(item, "activate", G_CALLBACK(on_activate),
                                                            GINT_TO_POINTER(static_cast<int>(*row.id)));
                    handlers_[*row.id] = handler;
                } else {
                    gtk_widget_set_sensitive(item, FALSE);
                }
                items_[*row.id] = item;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), item);
        }
        gtk_widget_show_all(gtk_menu);

        menu_widget_ = gtk_menu;
        const std::string icons = icon_folder();
        if (host_ == TrayHost::StatusNotifier) {
            indicator_ = icons.empty() ? app_indicator_new("kestrova", "kestrova", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                                       : app_indicator_new_with_path("kestrova", "kestrova",
                                                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icons.c_str());
            app_indicator_set_title(indicator_, STATUS_TITLE);
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
            app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
        } else {
            // GTK's own embedded icon, so that a left click opens the menu as a right one does.
            if (!icons.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            status_icon_ = gtk_status_icon_new_from_icon_name("kestrova");
            gtk_status_icon_set_title(status_icon_, STATUS_TITLE);
            gtk_status_icon_set_tooltip_text(status_icon_, STATUS_TITLE);
            gtk_status_icon_set_name(status_icon_, "kestrova");
            G_GNUC_END_IGNORE_DEPRECATIONS
            g_signal_connect(status_icon_, "activate", G_CALLBACK(on_left_click), this);
            g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(on_right_click), this);
        }

        menu.set_listener([this](MenuItemId id) { on_ui_thread([this, id] { show(id); }); });
        // Titles set before the listener was in place.
        for (const auto& [id, item] : items_) show(id);
        running_ = true;
        if (!quit_requested_) gtk_main();
        running_ = false;
        menu.set_listener({});
        if (indicator_) g_object_unref(indicator_);
        if (status_icon_) g_object_unref(status_icon_);
        indicator_ = nullptr;
        status_icon_ = nullptr;
    }

    void post(std::function<void()> task) override { on_ui_thread(std::move(task)); }

    void quit() override {
        quit_requested_ = true;
        on_ui_thread([] {
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }

    void notify(const Notification& n) override {
        on_ui_thread([n] {
            NotifyNotification* note = notify_notification_new(n.subtitle.c_str(), n.message.c_str(), nullptr);
            notify_notification_set_app_name(note, n.title.c_str());
            GError* error = nullptr;
            if (!notify_notification_show(note, &error)) {
                util::log::warning("agent", std::string("notification not shown: ") + (error ? error->message : "?"));
                if (error) g_error_free(error);
            }
            g_object_unref(note);
        });
    }

private:
    void popup(guint button, guint32 time) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(menu_widget_), nullptr, nullptr, gtk_status_icon_position_menu, status_icon_, button,
                       time);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    static void on_left_click(GtkStatusIcon*, gpointer self) {
        static_cast<TrayBackend*>(self)->popup(0, gtk_get_current_event_time());
    }
    static void on_right_click(GtkStatusIcon*, guint button, guint32 time, gpointer self) {
        static_cast<TrayBackend*>(self)->popup(button, time);
    }

    static void on_activate(GtkMenuItem* item, gpointer id_ptr) {
        auto* self = static_cast<TrayBackend*>(g_object_get_data(G_OBJECT(item), "kestrova-backend"));
        const auto id = static_cast<MenuItemId>(GPOINTER_TO_INT(id_ptr));
        self->menu_->activate(id);
        // GTK flips a check item on its own; the model decides.
        self->show(id);
    }

    // Shows the model's title and check mark of one item.
    void show(MenuItemId id) {
        auto it = items_.find(id);
        if (it == items_.end() || !menu_) return;
        GtkWidget* item = it->second;
        const std::string title = menu_->title(id);
        gtk_menu_item_set_label(GTK_MENU_ITEM(item), title.c_str());
        gtk_widget_set_visible(item, !title.empty());
        if (GTK_IS_CHECK_MENU_ITEM(item)) {
            auto h = handlers_.find(id);
            if (h != handlers_.end()) g_signal_handler_block(item, h->second);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), menu_->checked(id));
            if (h != handlers_.end()) g_signal_handler_unblock(item, h->second);
        }
    }

    const TrayHost host_;
    Menu* menu_ = nullptr;              // GTK thread
    GtkWidget* menu_widget_ = nullptr;   // GTK thread
    AppIndicator* indicator_ = nullptr;  // GTK thread; with a StatusNotifier host
    GtkStatusIcon* status_icon_ = nullptr;  // GTK thread; with an X system tray
    std::map<MenuItemId, GtkWidget*> items_;  // GTK thread
    std::map<MenuItemId, gulong> handlers_;   // GTK thread
    std::atomic<bool> running_{false};
    std::atomic<bool> quit_requested_{false};
};

}  // namespace

}  // namespace kestrova::app::agent

// The module's one entry point; the agent finds it with dlsym.
namespace {

// The session bus, which the panel's tray and the notifications are reached over. The indicator
// library asks for it without saying when that fails, and then shows nothing; so it is taken
// here first, with a few tries for a bus that is slow to answer, and kept: the library then gets
// this connection. Null when there is none to be had.
GDBusConnection* session_bus() {
    GError* error = nullptr;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt) g_usleep(500 * 1000);
        g_clear_error(&error);
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) return bus;
    }
    kestrova::util::log::warning("agent", std::string("no tray: the session bus did not answer: ") +
                                              (error ? error->message : "unknown error"));
    g_clear_error(&error);
    return nullptr;
}

using kestrova::app::agent::TrayHost;

bool status_notifier_host(GDBusConnection* bus) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    if (!r) return false;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    const bool yes = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(r);
    return yes;
}

// A panel started with the session may come up a moment after the agent: it is given a few
// seconds before the agent settles for no tray.
TrayHost find_tray_host(GDBusConnection* bus) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt) g_usleep(250 * 1000);
        if (bus && status_notifier_host(bus)) return TrayHost::StatusNotifier;
        if (kestrova_x11_system_tray_present()) return TrayHost::XEmbed;
    }
    return TrayHost::Absent;
}

}  // namespace

// Null when no display opens, or nothing on the desktop can show a tray icon: the agent then
// runs headless.
extern "C" kestrova::app::agent::MenuBackend* kestrova_make_tray_backend() {
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    static GDBusConnection* bus = session_bus();  // kept for the life of the process
    const TrayHost host = find_tray_host(bus);
    if (host == TrayHost::Absent || (host == TrayHost::StatusNotifier && !bus)) {
        kestrova::util::log::warning(
            "agent", "no tray host on this desktop; running headless \u2014 GNOME needs the AppIndicator extension");
        return nullptr;
    }
    if (bus) notify_init("Kestrova");
    return new kestrova::app::agent::TrayBackend(host);
}
