#include "app/agent/menu.h"

#include <stdexcept>

namespace kestrova::app::agent {

Menu::Menu() {
    rows_ = {
        {MenuItemId::Summary, "Today: \u2026"},
        {MenuItemId::Limits, ""},
        {MenuItemId::Detection, "Detection: starting\u2026"},
        {MenuItemId::Dashboard, "Local data: starting\u2026"},
        {MenuItemId::Upload, "Upload: starting\u2026"},
        {MenuItemId::Telemetry, "Telemetry: starting\u2026"},
        {std::nullopt, ""},
        {MenuItemId::OpenDashboard, "Open Dashboard"},
        {MenuItemId::StartAtLogin, "Start at Login", true, false},
        {std::nullopt, ""},
        {MenuItemId::Quit, "Quit Kestrova"},
    };
}

MenuRow& Menu::row(MenuItemId id) {
    for (auto& r : rows_)
        if (r.id == id) return r;
    throw std::logic_error("no such menu item");
}

std::vector<MenuRow> Menu::rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

std::string Menu::title(MenuItemId id) const {
    std::lock_guard lock(mutex_);
    return const_cast<Menu*>(this)->row(id).title;
}

bool Menu::checked(MenuItemId id) const {
    std::lock_guard lock(mutex_);
    return const_cast<Menu*>(this)->row(id).checked;
}

void Menu::set_title(MenuItemId id, std::string title) {
    {
        std::lock_guard lock(mutex_);
        auto& r = row(id);
        if (r.title == title) return;
        r.title = std::move(title);
    }
    changed(id);
}

void Menu::set_checked(MenuItemId id, bool on) {
    {
        std::lock_guard lock(mutex_);
        auto& r = row(id);
        if (!r.checkable || r.checked == on) return;
        r.checked = on;
    }
    changed(id);
}

void Menu::set_action(MenuItemId id, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    row(id).has_action = static_cast<bool>(action);
    for (auto& [k, a] : actions_)
        if (k == id) {
            a = std::move(action);
            return;
        }
    actions_.emplace_back(id, std::move(action));
}

bool Menu::activate(MenuItemId id) {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        for (auto& [k, a] : actions_)
            if (k == id) action = a;
    }
    if (!action) return false;
    action();
    return true;
}

void Menu::set_listener(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void Menu::changed(MenuItemId id) {
    Listener listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener) listener(id);
}

}  // namespace kestrova::app::agent
