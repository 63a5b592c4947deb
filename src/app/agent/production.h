// The agent's services wired to the real parts of the program.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "app/agent/kestrova_app.h"
#include "app/context.h"

namespace kestrova::app::agent {

// The summary line for today from the database: N rows with usage after grouping by
// conversation, C the cost of the rows that are not live. The unavailable text on any failure.
std::string today_summary(const AppContext& ctx);
// today_summary, built again only when its inputs may have moved.
class SummaryMemo {
public:
    std::string text(const AppContext& ctx);

private:
    std::mutex mutex_;
    std::string state_;                            // guarded by mutex_
    std::optional<std::string> text_;              // mutex_
    std::chrono::steady_clock::time_point made_;   // mutex_
};
// Budget thresholds crossed and not yet told, as notifications.
std::vector<Notification> budget_alerts(const AppContext& ctx);
// The plan limits' menu line, after taking in the snapshots handed over since; "" for none.
std::string limits_line(const AppContext& ctx);

AgentServices production_services(const AppContext& ctx);

// The login item of this OS, starting this executable.
platform::LoginItem production_login_item(const config::Settings& s);

}  // namespace kestrova::app::agent
