// The tray on Linux desktops: GTK runs on the thread that calls run(); every change that comes
// from another thread (titles, check marks, posted tasks, notifications, quit) is handed to it
// with g_idle_add.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <map>

#include "app/agent/tray_backend.h"
#include "util/log.h"

namespace kestrova::app::agent {

namespace {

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

        indicator_ = app_indicator_new("kestrova", "utilities-system-monitor", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator_, STATUS_TITLE);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));

        menu.set_listener([this](MenuItemId id) { on_ui_thread([this, id] { show(id); }); });
        // Titles set before the listener was in place.
        for (const auto& [id, item] : items_) show(id);
        running_ = true;
        if (!quit_requested_) gtk_main();
        running_ = false;
        menu.set_listener({});
        g_object_unref(indicator_);
        indicator_ = nullptr;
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

    Menu* menu_ = nullptr;              // GTK thread
    AppIndicator* indicator_ = nullptr;  // GTK thread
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

}  // namespace

// Null when no display opens or there is no session bus: the agent then runs headless.
extern "C" kestrova::app::agent::MenuBackend* kestrova_make_tray_backend() {
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    static GDBusConnection* bus = session_bus();  // kept for the life of the process
    if (!bus) return nullptr;
    notify_init("Kestrova");
    return new kestrova::app::agent::TrayBackend();
}
