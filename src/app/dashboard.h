// `kestrova dashboard`: the local dashboard in the foreground until Ctrl+C or SIGTERM.
#pragma once

#include <iosfwd>
#include <optional>

#include "app/context.h"

namespace kestrova::app {

struct DashboardOptions {
    bool open_browser = true;
    std::optional<int> port;  // the settings' port when absent
};

// Exit status 0 after a stop signal; 1 with one line on `err` when the port cannot be bound.
// Call block_stop_signals() before any thread starts.
int run_dashboard_command(const AppContext& ctx, const DashboardOptions& options, std::ostream& out,
                          std::ostream& err);

}  // namespace kestrova::app
