// The backend for machines without a graphical session: the status lines go to an output
// stream whenever they change, notifications as one line each.
#pragma once

#include <condition_variable>
#include <deque>
#include <iosfwd>
#include <map>

#include "app/agent/menu.h"

namespace kestrova::app::agent {

class HeadlessBackend : public MenuBackend {
public:
    explicit HeadlessBackend(std::ostream& out) : out_(out) {}

    void run(Menu& menu) override;
    void post(std::function<void()> task) override;
    void quit() override;
    void notify(const Notification& n) override;

private:
    void print_changes(Menu& menu);

    std::ostream& out_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;  // guarded by mutex_
    bool quit_ = false;                         // guarded by mutex_
    bool dirty_ = false;                        // guarded by mutex_
    std::mutex out_mutex_;                      // one line at a time on out_
    std::map<MenuItemId, std::string> shown_;   // UI thread only
};

}  // namespace kestrova::app::agent
