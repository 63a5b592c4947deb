#include "app/dashboard.h"


#include <ostream>
#include <stop_token>

#include "app/monitor.h"
#include "platform/stop_signals.h"
#include "reporting/dashboard/server.h"

namespace kestrova::app {

int run_dashboard_command(const AppContext& ctx, const DashboardOptions& options, std::ostream& out,
                          std::ostream& err) {
    std::stop_source halt;
    platform::StopSignals stops([halt]() mutable { halt.request_stop(); }, STOP_GRACE, "dashboard");

    const auto& s = ctx.settings;
    const int port = options.port.value_or(s.DASHBOARD_PORT);
    if (!reporting::dashboard::is_loopback_host(s.DASHBOARD_HOST))
        err << "kestrova: warning: the dashboard listens on " << s.DASHBOARD_HOST
            << " and is reachable from other machines\n";
    const reporting::ReportContext rctx{s, ctx.catalogue.by_tool(), std::nullopt, &ctx.usage};
    try {
        reporting::dashboard::run_dashboard(rctx, s.DB_PATH, s.DASHBOARD_HOST, port, options.open_browser, out,
                                            halt.get_token());
        stops.shutting_down();
    } catch (const reporting::dashboard::BindError& e) {
        err << "kestrova: cannot start the dashboard: port " << port << " on " << s.DASHBOARD_HOST
            << " is not available (" << e.code().message() << ")\n";
        return 1;
    }
    return 0;
}

}  // namespace kestrova::app
