// The local dashboard: a read-only HTTP server on the loopback interface serving the page and
// the day's JSON, one request at a time.
#pragma once

#include <atomic>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "reporting/live_usage.h"

namespace kestrova::reporting::dashboard {

// The page sent for "/", embedded from page/dashboard.html at build time.
std::string_view page_html();
// The packaged icon (packaging/kestrova.svg), sent for "/favicon.svg" and "/favicon.ico".
std::string_view icon_svg();

// The port could not be bound (busy, or an address this machine does not have).
class BindError : public std::system_error {
public:
    BindError(std::error_code code, const std::string& what) : std::system_error(code, what) {}
};

// Whether `host` names only this machine (127.0.0.0/8, ::1, localhost).
bool is_loopback_host(const std::string& host);

class DashboardServer {
public:
    DashboardServer(const ReportContext& ctx, std::string db_path, std::string host, int port);
    ~DashboardServer();
    DashboardServer(const DashboardServer&) = delete;
    DashboardServer& operator=(const DashboardServer&) = delete;

    // Binds the listening socket; throws BindError. Port 0 lets the OS choose.
    void bind();
    int port() const { return bound_port_; }
    // "http://HOST:PORT/".
    std::string url() const;
    // Serves until stop(), one request per connection and one connection at a time.
    void serve();
    // From any thread; serve() returns soon after.
    void stop();

private:
    class Http;
    const ReportContext& ctx_;
    std::string db_path_, host_;
    int port_ = 0, bound_port_ = 0;
    std::unique_ptr<Http> http_;
    std::atomic<bool> stop_requested_{false};
};

// The foreground dashboard: binds (BindError escapes before anything is served), prints
// "kestrova: dashboard at {url}. Ctrl+C to stop." on `out`, opens the page in the browser when
// asked (through the opener found on `opener_path`, a PATH value; nullopt: this process's PATH),
// serves until `stop` is requested, then prints the stop line.
void run_dashboard(const ReportContext& ctx, const std::string& db_path, const std::string& host, int port,
                   bool open_browser, std::ostream& out, std::stop_token stop,
                   const std::optional<std::string>& opener_path = std::nullopt);

}  // namespace kestrova::reporting::dashboard
