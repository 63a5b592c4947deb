#include "app/agent/commands.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "app/agent/headless_backend.h"
#include "app/agent/production.h"
#include "app/agent/tray_backend.h"
#include "config/version.h"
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
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return "Local data: unavailable (bad address " + host + ")";
    std::string answer;
    bool connected = false;
    for (auto* a = found; a && !connected; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        pollfd p{fd, POLLOUT, 0};
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS && poll(&p, 1, 2000) == 1) {
            int so = 0;
            socklen_t len = sizeof so;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
            rc = so == 0 ? 0 : -1;
        }
        if (rc == 0) {
            connected = true;
            // The page, not the day's JSON: the answer says the dashboard is up without
            // computing a report.
            const std::string request =
                "GET / HTTP/1.0\r\nHost: " + host + ":" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                p = {fd, POLLIN, 0};
                char buf[256];
                while (answer.size() < 64 && poll(&p, 1, 5000) == 1) {
                    ssize_t n = recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    answer.append(buf, static_cast<std::size_t>(n));
                }
            }
        }
        ::close(fd);
    }
    freeaddrinfo(found);
    if (!connected) return "Local data: not running";
    if (answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 12 && answer.compare(9, 3, "200") == 0)
        return "Local data: " + host + ":" + std::to_string(port);
    return "Local data: port " + std::to_string(port) + " taken by another program";
}

int run_status(const AppContext& ctx, std::ostream& out) {
    const auto& s = ctx.settings;
    out << today_summary(ctx) << "\n"
        << detection_probe_text(s.DB_PATH) << "\n"
        << dashboard_probe_text(s.DASHBOARD_HOST, s.DASHBOARD_PORT) << "\n"
        << "Version: " << build_config::VERSION << "\n";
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
            err << "kestrova autostart: say on, off or status\n";
            return 2;
        }
    } catch (const std::exception& e) {
        err << "kestrova autostart: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

int run_open(const AppContext& ctx, std::ostream& out, std::ostream& err) {
    auto services = production_services(ctx);
    auto done = std::make_shared<std::promise<bool>>();
    auto waiting = done->get_future();
    bool pairing = services.pairing_configured();
    bool started = true;
    open_dashboard(
        agent_options(ctx.settings), services,
        [&](const Notification& n) {
            started = false;
            err << n.subtitle << ": " << n.message << "\n";
        },
        [done](bool paired) { done->set_value(paired); });
    if (!pairing || !started) return 0;
    out << "Waiting for sign-in in the browser...\n" << std::flush;
    if (waiting.get()) {
        out << "This computer is connected. Your usage now syncs to your account.\n";
        return 0;
    }
    err << "Sign-in was not completed in time.\n";
    return 1;
}

}  // namespace kestrova::app::agent
