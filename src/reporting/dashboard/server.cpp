#include "reporting/dashboard/server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <set>

#include "platform/open_url.h"
#include "platform/peer_user.h"
#include "recording/store.h"
#include "reporting/payload.h"
#include "util/log.h"
#include "util/time.h"

namespace kestrova::reporting::dashboard {
namespace {

constexpr int IO_TIMEOUT_MS = 5000;

// What Python's and most servers' answer to an unsupported method looks like.
constexpr const char* UNSUPPORTED_METHOD_PAGE =
    "<!DOCTYPE html>\n<html><head><title>Error response</title></head>\n<body><h1>Error response</h1>\n"
    "<p>Error code: 501</p>\n<p>Message: Unsupported method.</p>\n</body></html>\n";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string host_port(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos && !host.starts_with("[");
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    int r;
    do r = ::poll(&p, 1, IO_TIMEOUT_MS);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

void endpoint(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0) return;
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        port = ntohs(a->sin6_port);
    }
    ip = buf;
}

// One accepted connection. Once `drop` is set nothing more reaches the client, so a request
// whose answer could not be built ends with the connection closed and no answer at all.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, const bool& drop) : fd_(fd), drop_(drop) {}
    bool is_readable() const override { return wait_for(fd_, POLLIN); }
    bool is_writable() const override { return !drop_ && wait_for(fd_, POLLOUT); }
    ssize_t read(char* ptr, size_t size) override {
        if (!is_readable()) return -1;
        ssize_t n;
        do n = ::recv(fd_, ptr, size, 0);
        while (n < 0 && errno == EINTR);
        return n;
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (drop_) return static_cast<ssize_t>(size);
        if (!wait_for(fd_, POLLOUT)) return -1;
        ssize_t n;
        do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { endpoint(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { endpoint(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    int fd_;
    const bool& drop_;
};

// Runs each connection on the accepting thread: one request at a time, the next connection
// waiting in the listen backlog.
struct InlineQueue final : httplib::TaskQueue {
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}  // namespace

bool is_loopback_host(const std::string& host) {
    std::string h = lower(host);
    if (h == "localhost" || h == "::1" || h == "[::1]") return true;
    in_addr v4{};
    return ::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// httplib's server with our own connection handling: one request per connection (answered
// with "Connection: close"), the Host check, GET only, and no answer when the payload fails.
class DashboardServer::Http : public httplib::Server {
public:
    explicit Http(DashboardServer& owner) : owner_(owner) {
        new_task_queue = [] { return new InlineQueue; };
        // Address reuse, but never two servers on one port (httplib's default is SO_REUSEPORT).
        set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            // Another user on this machine reaches the port too; only ours is answered.
            if (!allowed_hosts_.count(lower(req.get_header_value("Host"))) ||
                !platform::peer_is_own_user(req.remote_addr, req.remote_port, req.local_addr, req.local_port)) {
                res.status = 403;
                res.set_content("forbidden", "text/plain");
                return HandlerResponse::Handled;
            }
            if (req.method != "GET") {
                res.status = 501;
                res.set_content(UNSUPPORTED_METHOD_PAGE, "text/html;charset=utf-8");
                return HandlerResponse::Handled;
            }
            return HandlerResponse::Unhandled;
        });
        Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    }

    void allow_port(int port) {
        for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) allowed_hosts_.insert(lower(host_port(h, port)));
        allowed_hosts_.insert(lower(host_port(owner_.host_, port)));
    }

    // Closes the listening socket, also when serving has not begun yet.
    void halt() {
        auto sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
    }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/") {
            res.set_content(std::string(page_html()), "text/html; charset=utf-8");
        } else if (req.path == "/api/sessions") {
            std::string date = req.get_param_value("date");
            if (date.empty()) date = util::today_local();
            try {
                recording::Store store(owner_.db_path_);  // closed on every path
                res.set_content(build_payload(owner_.ctx_, store, date).text(), "application/json");
            } catch (const std::exception& e) {
                util::log::error("dashboard", std::string("cannot build the day's report: ") + e.what());
                drop_ = true;
            }
        } else {
            res.status = 404;
            res.set_content("not found", "text/plain");
        }
    }

    bool process_and_close_socket(socket_t sock) override {
        drop_ = false;
        ConnectionStream stream(sock, drop_);
        bool closed = false;
        bool ok = process_request(stream, true, closed, nullptr);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    DashboardServer& owner_;
    std::set<std::string> allowed_hosts_;
    bool drop_ = false;
};

DashboardServer::DashboardServer(const ReportContext& ctx, std::string db_path, std::string host, int port)
    : ctx_(ctx), db_path_(std::move(db_path)), host_(std::move(host)), port_(port), http_(std::make_unique<Http>(*this)) {}

DashboardServer::~DashboardServer() { http_->halt(); }

void DashboardServer::bind() {
    errno = 0;
    int bound = -1;
    if (port_ == 0)
        bound = http_->bind_to_any_port(host_, 0);
    else if (http_->bind_to_port(host_, port_))
        bound = port_;
    if (bound <= 0) {
        int err = errno ? errno : EADDRINUSE;
        throw BindError(std::error_code(err, std::system_category()),
                        "cannot listen on " + host_port(host_, port_));
    }
    bound_port_ = bound;
    http_->allow_port(bound);
}

std::string DashboardServer::url() const { return "http://" + host_port(host_, bound_port_) + "/"; }

void DashboardServer::serve() {
    if (stop_requested_) return;
    http_->listen_after_bind();
}

void DashboardServer::stop() {
    stop_requested_ = true;
    http_->halt();
}

void run_dashboard(const ReportContext& ctx, const std::string& db_path, const std::string& host, int port,
                   bool open_browser, std::ostream& out, std::stop_token stop,
                   const std::optional<std::string>& opener_path) {
    DashboardServer server(ctx, db_path, host, port);
    server.bind();
    out << "kestrova: dashboard at " << server.url() << ". Ctrl+C to stop." << std::endl;
    if (open_browser) platform::open_url(server.url(), opener_path);
    {
        std::stop_callback on_stop(stop, [&server] { server.stop(); });
        server.serve();
    }
    if (stop.stop_requested()) out << "\nkestrova: stopping dashboard." << std::endl;
}

}  // namespace kestrova::reporting::dashboard
