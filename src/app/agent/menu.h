// The agent's menu as a small model of its own: the status item's title and nine rows (four
// status lines, two separators, three actions), titles settable from any thread, check states
// and actions. A backend (headless, tray) shows it and runs the UI loop; the agent talks only to
// this model and the backend interface, so its behaviour is testable without a display.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::app::agent {

inline constexpr const char* STATUS_TITLE = "\u25C9 Kestrova";

// Limits is empty (and not shown) until a plan limit has been seen.
enum class MenuItemId { Summary, Detection, Dashboard, Upload, Telemetry, OpenDashboard, StartAtLogin, Quit, Limits };

struct MenuRow {
    std::optional<MenuItemId> id;  // nullopt: a separator
    std::string title;
    bool checkable = false;
    bool checked = false;
    bool has_action = false;
};

class Menu {
public:
    using Listener = std::function<void(MenuItemId)>;

    // The rows in order with their initial titles; no actions yet.
    Menu();
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    std::vector<MenuRow> rows() const;
    std::string title(MenuItemId id) const;
    bool checked(MenuItemId id) const;

    // Safe from any thread; the listener hears of a change that altered something.
    void set_title(MenuItemId id, std::string title);
    void set_checked(MenuItemId id, bool on);
    void set_action(MenuItemId id, std::function<void()> action);
    // Runs the item's action on the calling thread (the backend's UI thread). False when the
    // item has none.
    bool activate(MenuItemId id);

    // One listener (the backend); called after the change, outside the model's lock, on the
    // thread that made the change.
    void set_listener(Listener listener);

private:
    MenuRow& row(MenuItemId id);  // callers hold mutex_
    void changed(MenuItemId id);

    mutable std::mutex mutex_;
    std::vector<MenuRow> rows_;                                 // guarded by mutex_
    std::vector<std::pair<MenuItemId, std::function<void()>>> actions_;  // guarded by mutex_
    Listener listener_;                                         // guarded by mutex_
};

struct Notification {
    std::string title;
    std::string subtitle;
    std::string message;
};

// Shows a menu and runs the UI loop.
class MenuBackend {
public:
    virtual ~MenuBackend() = default;
    // Shows `menu` and runs the UI loop on the calling thread until quit(). The loop only
    // displays: whatever takes time is done on other threads, which hand it their results.
    virtual void run(Menu& menu) = 0;
    // Runs `task` on the UI thread; from any thread. Tasks posted before run() wait for it.
    virtual void post(std::function<void()> task) = 0;
    // Ends run(); from any thread.
    virtual void quit() = 0;
    // From any thread.
    virtual void notify(const Notification& n) = 0;
};

}  // namespace kestrova::app::agent
