/*
 * Runs the agent's UI loop on the calling thread, with text output in place of a desktop. run()
 * sleeps on wake_ until something queues a task, marks a status line as changed or asks to quit.
 * The menu's listener only sets dirty_; the loop reads and prints the titles itself, which is why
 * shown_ needs no lock.
 */
#include "app/agent/headless_backend.h"

#include <algorithm>
#include <ostream>

namespace kestrova::app::agent {

namespace {

constexpr MenuItemId STATUS_LINES[] = {MenuItemId::Summary, MenuItemId::Detection, MenuItemId::Dashboard,
                                       MenuItemId::Upload, MenuItemId::Telemetry, MenuItemId::Limits};

}  // namespace

void HeadlessBackend::run(Menu& menu) {
    menu.set_listener([this](MenuItemId id) {
        if (std::find(std::begin(STATUS_LINES), std::end(STATUS_LINES), id) == std::end(STATUS_LINES)) return;
        std::lock_guard lock(mutex_);
        dirty_ = true;
        wake_.notify_all();
    });
    print_changes(menu);
    std::unique_lock lock(mutex_);
    while (!quit_) {
        // The mutex is released while a task runs because the task may call post() or quit(),
        // which lock it too. quit_ is tested before each round, so tasks still queued by then are
        // dropped.
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        if (dirty_) {
            // Cleared before printing, so a title that changes during the print brings another
            // round.
            dirty_ = false;
            lock.unlock();
            print_changes(menu);
            lock.lock();
            continue;
        }
        wake_.wait(lock);
    }
    lock.unlock();
    menu.set_listener({});
    print_changes(menu);
}

void HeadlessBackend::print_changes(Menu& menu) {
    for (MenuItemId id : STATUS_LINES) {
        auto title = menu.title(id);
        auto& shown = shown_[id];
        if (title == shown) continue;
        shown = title;
        if (title.empty()) continue;  // a line with nothing to say yet
        std::lock_guard lock(out_mutex_);
        out_ << title << std::endl;
    }
}

void HeadlessBackend::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    tasks_.push_back(std::move(task));
    wake_.notify_all();
}

void HeadlessBackend::quit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    wake_.notify_all();
}

void HeadlessBackend::notify(const Notification& n) {
    std::lock_guard lock(out_mutex_);
    out_ << n.title << ": " << n.subtitle << ". " << n.message << std::endl;
}

}  // namespace kestrova::app::agent
