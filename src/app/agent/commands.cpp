#include "app/agent/commands.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "account/credentials.h"
#include "account/sync.h"
#include "app/agent/headless_backend.h"
#include "app/agent/production.h"
#include "app/agent/status_file.h"
#include "app/agent/tray_backend.h"
#include "config/version.h"
#include "limits/limits.h"
#include "app/telemetry_port.h"
#include "platform/http_client.h"
#include "platform/peer_user.h"
#include "platform/process_table.h"
#include "platform/stop_signals.h"
#include "app/monitor.h"
#include "recording/engine_lock.h"
#include "recording/store.h"
#include "util/log.h"

namespace kestrova::app::agent {

namespace fs = std::filesystem;

std::string agent_log_path(const config::Settings& s) {
    return (fs::path(s.DB_PATH).parent_path() / "kestrova.log").string();
}

int run_agent(const AppContext& ctx, bool graphical, std::ostream& out, std::ostream& err) {
    const auto& s = ctx.settings;
    if (!util::log::set_file_sink(agent_log_path(s), LOG_MAX_BYTES, LOG_KEEP))
        err << "kestrova: cannot write " << agent_log_path(s) << "; logging to standard error\n";
    util::log::info("agent", std::string("starting kestrova ") + build_config::VERSION + "; database " + s.DB_PATH);
    platform::raise_open_file_limit();
    // The schema is set up here, once, before the threads that each open their own store: on a
    // new database their first opens would otherwise race to set it up, and the loser's
    // "database is locked" would end detection.
    try {
        recording::Store(s.DB_PATH).close();
    } catch (const std::exception& e) {
        util::log::error("agent", std::string("cannot open the database: ") + e.what());
    }

    std::unique_ptr<MenuBackend> backend;
    if (graphical) backend = make_tray_backend();
    if (!backend) backend = std::make_unique<HeadlessBackend>(out);

    std::optional<KestrovaApp> app;
    app.emplace(agent_options(s), production_services(ctx), production_login_item(s), *backend);

    // SIGTERM and SIGINT are blocked in every thread; one thread takes them and asks for Quit.
    // Once quitting, the agent has STOP_GRACE to end; a second signal ends it at once.
    platform::StopSignals stops([ui = backend.get(), menu = &app->menu()] {
        ui->post([menu] { menu->activate(MenuItemId::Quit); });
    }, STOP_GRACE);

    app->run();
    util::log::info("agent", "quit");
    stops.shutting_down();
    // Stops the dashboard and upload threads; a request or an upload in flight is finished
    // first, inside the grace.
    app.reset();
    return 0;
}

std::string detection_probe_text(const std::string& db_path) {
    return recording::monitor_lock_held(db_path) ? "Detection: running" : "Detection: not running";
}

std::string dashboard_probe_text(const std::string& host, int port) {
    // Another user's listener may answer 200 too: its page is never taken for ours.
    if (auto owner = platform::foreign_listener(port)) return port_taken_text("Local data", port, *owner);
    try {
        // The page, not the day's JSON: the answer says the dashboard is up without computing a
        // report.
        const auto r = platform::get(local_dashboard_url(host, port) + "/", 5);
        if (r.status == 200) return dashboard_address_text(host, port);
        return "Local data: port " + std::to_string(port) + " taken by another program";
    } catch (const platform::HttpError&) {
        return "Local data: not running";
    }
}

std::string network_text(const config::Settings& s) {
    const std::string prices = "ccusage prices from its built-in list, nothing fetched";
    bool paired = false;
    try {
        paired = account::is_enabled(s);
    } catch (const std::exception&) {
    }
    if (!paired) return "Network: none (" + prices + "; not connected to an account)";
    return "Network: usage sent to " + s.API_BASE_URL + " every " + std::to_string(s.SYNC_INTERVAL_SECONDS) + " s (" +
           prices + ")";
}

std::string telemetry_probe_text(int port) {
    if (port == 0) return TELEMETRY_OFF;
    if (auto owner = platform::foreign_listener(port)) return port_taken_text("Telemetry", port, *owner);
    return "Telemetry: not running";
}

std::vector<std::string> limit_status_lines(const config::Settings& s) {
    std::vector<std::string> out;
    try {
        const auto now = static_cast<std::int64_t>(util::to_epoch_seconds(util::now()));
        std::error_code ec;
        std::optional<recording::Store> store;
        if (fs::exists(s.DB_PATH, ec)) store.emplace(s.DB_PATH);
        auto history = limits::current_history(store ? &*store : nullptr, s.DB_PATH, s.CODEX_SESSIONS_DIR, now);
        for (const auto& v : limits::limit_views(std::move(history), now)) out.push_back(limits::limit_line(v, now));
    } catch (const std::exception& e) {
        out.push_back(std::string("Limits: (unavailable \u2014 ") + e.what() + ")");
    }
    return out;
}

int run_status(const AppContext& ctx, std::ostream& out) {
    const auto& s = ctx.settings;
    out << today_summary(ctx) << "\n";
    for (const auto& l : limit_status_lines(s)) out << l << "\n";
    // The account this machine uploads to, whether or not an agent runs.
    if (auto to = account::connected_text(account::credential_store(s))) out << "Account: " << *to << "\n";
    if (auto lines = read_live_status(status_file_path(s))) {
        for (const auto& l : *lines) out << l << "\n";
    } else {
        // No agent runs: what can be seen from outside.
        out << detection_probe_text(s.DB_PATH) << "\n"
            << dashboard_probe_text(s.DASHBOARD_HOST, s.DASHBOARD_PORT) << "\n"
            << "Upload: not running\n"
            << telemetry_probe_text(receiver_port(s)) << "\n";
    }
    out << network_text(s) << "\n";
    out << "Version: " << build_config::VERSION << "\n";
    return 0;
}

int run_autostart(const AppContext& ctx, const std::string& action, std::ostream& out, std::ostream& err) {
    auto item = production_login_item(ctx.settings);
    try {
        if (action == "on") {
            item.enable();
            out << "Start at Login: on (" << item.path() << ")\n";
        } else if (action == "off") {
            item.disable();
            out << "Start at Login: off\n";
        } else if (action == "status") {
            out << "Start at Login: " << (item.installed() ? "on" : "off") << " (" << item.path() << ")\n";
        } else {
            err << "kestrova: autostart: say on, off or status\n";
            return 2;
        }
    } catch (const std::exception& e) {
        err << "kestrova: autostart: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

int run_open(const AppContext& ctx, std::ostream& out, std::ostream& err) {
    auto pairing = open_dashboard(agent_options(ctx.settings), production_services(ctx),
                                  [&](const Notification& n) { err << n.subtitle << ": " << n.message << "\n"; });
    if (!pairing) return 0;
    if (!pairing->user_code.empty())
        out << "Your code: " << pairing->user_code << "\n"
            << "When the website asks, type this code there. It is shown only here: if the website does not ask\n"
            << "for it, or asks for another, do not connect.\n";
    out << "Waiting for sign-in in the browser...\n" << std::flush;
    if (pairing->wait({})) {
        if (auto name = account::account_name(account::credential_store(ctx.settings)))
            out << "This computer is connected to " << *name << ". Your usage now syncs to that account.\n";
        else
            out << "This computer is connected. Your usage now syncs to your account.\n";
        return 0;
    }
    err << "Sign-in was not completed in time.\n";
    return 1;
}

}  // namespace kestrova::app::agent
