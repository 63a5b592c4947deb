#include "platform/local_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "platform/peer_user.h"
#include "util/log.h"
#include "util/text.h"

namespace kestrova::platform {
namespace {

using Clock = std::chrono::steady_clock;

thread_local bool dropped = false;

short events_for(Connection::Want want) { return want == Connection::Want::Write ? POLLOUT : POLLIN; }

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_until(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// A short answer, sent if the socket takes it at once; then the connection closes.
void say_and_close(Connection& conn, int status, const std::string& body = "") {
    HttpAnswer res;
    res.status = status;
    res.set_content(body, "text/plain");
    const std::string answer = serialize_response(res);
    Connection::Want want;
    conn.write(answer.data(), answer.size(), want);
    conn.finish();
    ::close(conn.fd());
}

}  // namespace

// A connection whose head was already read: the bytes after it come first, then the
// connection's, and every read and write ends by one deadline.
class BodySource {
public:
    BodySource(Connection& conn, std::string rest, Clock::time_point deadline)
        : conn_(conn), buf_(std::move(rest)), deadline_(deadline) {}

    // Exactly `n` more bytes onto `out`.
    bool read_exact(std::size_t n, std::string& out) {
        while (n > 0) {
            if (at_ == buf_.size() && !fill()) return false;
            const std::size_t take = std::min(n, buf_.size() - at_);
            out.append(buf_, at_, take);
            at_ += take;
            n -= take;
        }
        return true;
    }
    // One line, without its CRLF; false past `max` bytes.
    bool read_line(std::string& line, std::size_t max) {
        line.clear();
        for (;;) {
            if (at_ == buf_.size() && !fill()) return false;
            const auto nl = buf_.find('\n', at_);
            const std::size_t end = nl == std::string::npos ? buf_.size() : nl;
            line.append(buf_, at_, end - at_);
            at_ = nl == std::string::npos ? buf_.size() : nl + 1;
            if (nl != std::string::npos) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line.size() <= max;
            }
            if (line.size() > max + 1) return false;  // room for a CR whose LF is still to come
        }
    }
    // Reads and drops what the peer still sends, until it closes, `limit` bytes or the deadline.
    void drain(std::size_t limit) {
        while (limit > 0) {
            if (at_ == buf_.size() && !fill()) return;
            limit -= std::min(limit, buf_.size() - at_);
            at_ = buf_.size();
        }
    }
    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
    // The request declared a body that was not read: it was answered before.
    bool body_left = false;

    bool write(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = move([&](Connection::Want& want) { return conn_.write(data.data(), data.size(), want); });
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    bool fill() {
        buf_.resize(16384);
        at_ = 0;
        const ssize_t n = move([&](Connection::Want& want) { return conn_.read(buf_.data(), buf_.size(), want); });
        buf_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return n > 0;
    }
    template <typename Step>
    ssize_t move(Step step) {
        for (;;) {
            Connection::Want want = Connection::Want::Closed;
            const ssize_t n = step(want);
            if (n >= 0) return n;
            if (want == Connection::Want::Closed || !wait_until(conn_.fd(), events_for(want), deadline_)) return -1;
        }
    }
    Connection& conn_;
    std::string buf_;
    std::size_t at_ = 0;
    Clock::time_point deadline_;
};

ssize_t Connection::read(char* data, std::size_t size, Want& want) {
    ssize_t n;
    do n = ::recv(fd_, data, size, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) want = errno == EAGAIN || errno == EWOULDBLOCK ? Want::Read : Want::Closed;
    return n;
}

ssize_t Connection::write(const char* data, std::size_t size, Want& want) {
    ssize_t n;
    do n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) want = errno == EAGAIN || errno == EWOULDBLOCK ? Want::Write : Want::Closed;
    return n;
}

void socket_endpoint(int fd, bool peer, std::string& ip, int& port) {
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

std::string host_port(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos && !host.starts_with("[");
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

LocalHttpServer::LocalHttpServer(LocalHttpOptions options) : options_(options) {
    if (options_.workers == 0) options_.workers = 1;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

LocalHttpServer::~LocalHttpServer() {
    halt();
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

int LocalHttpServer::bind_local(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string h = host.starts_with("[") && host.ends_with("]") ? host.substr(1, host.size() - 2) : host;
    if (int rc = ::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    int fd = -1, err = EADDRNOTAVAIL;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int yes = 1;
        // Address reuse, but never two servers on one port.
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
            err = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        errno = err;
        return -1;
    }
    listen_fd_ = fd;
    std::string ip;
    int bound = -1;
    socket_endpoint(fd, false, ip, bound);
    return bound;
}

void LocalHttpServer::halt() {
    halted_ = true;
    if (wake_[1] >= 0) {
        char c = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }
}

void LocalHttpServer::drop_answer() { dropped = true; }

bool LocalHttpServer::peer_allowed(const std::string& ip, int port, const std::string& local_ip, int local_port) const {
    return peer_is_own_user(ip, port, local_ip, local_port);
}

void LocalHttpServer::serve() {
    if (listen_fd_ < 0) return;
    {
        std::lock_guard lock(mu_);
        done_ = false;
    }
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < options_.workers; ++i) workers.emplace_back([this] { work(); });

    struct Pending {
        std::unique_ptr<Connection> conn;
        std::string head;
        Clock::time_point deadline;
        std::string address;
        bool opening = true;  // still in the connection's opening exchange
        short events = POLLIN;
    };
    std::map<int, Pending> pending;
    // `status` 0: closed without a word.
    auto drop = [&](std::map<int, Pending>::iterator it, int status) {
        if (status && !it->second.opening)
            say_and_close(*it->second.conn, status);
        else
            ::close(it->first);
        release(it->second.address);
        return pending.erase(it);
    };
    // Moves a connection on as far as its socket allows: through the opening exchange, then
    // reading until the headers are complete. False when it is done with (handed on or dropped).
    auto advance = [&](std::map<int, Pending>::iterator it) {
        Pending& p = it->second;
        Connection::Want want = Connection::Want::Nothing;
        if (p.opening) {
            want = p.conn->handshake();
            if (want == Connection::Want::Closed) {
                drop(it, 0);
                return false;
            }
            if (want != Connection::Want::Nothing) {
                p.events = events_for(want);
                return true;
            }
            p.opening = false;
        }
        for (;;) {
            char buf[4096];
            const ssize_t n = p.conn->read(buf, sizeof buf, want);
            if (n == 0 || (n < 0 && want == Connection::Want::Closed)) {
                drop(it, 0);
                return false;
            }
            if (n < 0) {
                p.events = events_for(want);
                return true;
            }
            p.head.append(buf, static_cast<std::size_t>(n));
            if (p.head.find("\r\n\r\n") != std::string::npos) {
                Ready ready{std::move(p.conn), std::move(p.head), std::move(p.address)};
                pending.erase(it);
                {
                    std::lock_guard lock(mu_);
                    ready_.push_back(std::move(ready));
                }
                cv_.notify_one();
                return false;
            }
            if (p.head.size() > options_.max_header_bytes) {
                drop(it, 431);
                return false;
            }
        }
    };
    // The oldest pending connection of the address holding the most of them, when that is not
    // `newcomer` (whose pending count is then below it); pending.end() otherwise.
    auto busiest_oldest = [](std::map<int, Pending>& all, const std::string& newcomer) {
        std::map<std::string_view, std::size_t> counts;
        for (const auto& [fd, p] : all) ++counts[p.address];
        std::string_view busiest;
        std::size_t most = 0;
        for (const auto& [address, n] : counts)
            if (n > most) most = n, busiest = address;
        const auto mine = counts.find(newcomer);
        auto oldest = all.end();
        if (most == 0 || (mine != counts.end() && mine->second + 1 >= most)) return oldest;
        for (auto it = all.begin(); it != all.end(); ++it)
            if (it->second.address == busiest && (oldest == all.end() || it->second.deadline < oldest->second.deadline))
                oldest = it;
        return oldest;
    };
    std::vector<pollfd> fds;
    while (!halted_) {
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        // Watched even when full: a new address may take the place of the busiest one's oldest.
        fds.push_back({listen_fd_, POLLIN, 0});
        auto next = Clock::now() + std::chrono::seconds(1);
        for (const auto& [fd, p] : pending) {
            fds.push_back({fd, p.events, 0});
            next = std::min(next, p.deadline);
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0) + 1));
        if (r < 0 && errno != EINTR) break;
        const auto now = Clock::now();
        for (const auto& p : fds) {
            if (!p.revents || p.fd == wake_[0]) continue;
            if (p.fd == listen_fd_) {
                for (std::size_t n = 0; n < std::max<std::size_t>(options_.max_pending, 64); ++n) {
                    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c < 0) break;
                    std::string ip, local_ip;
                    int port = 0, local_port = 0;
                    socket_endpoint(c, true, ip, port);
                    socket_endpoint(c, false, local_ip, local_port);
                    if (!peer_allowed(ip, port, local_ip, local_port)) {
                        Connection plain(c);
                        say_and_close(plain, 403, "forbidden");
                        continue;
                    }
                    if (pending.size() >= options_.max_pending) {
                        // Full: the address with the most connections still sending their
                        // headers gives up its oldest one, unless the newcomer is that address.
                        auto victim = busiest_oldest(pending, ip);
                        if (victim == pending.end()) {
                            Connection plain(c);
                            say_and_close(plain, 503, "too many connections");
                            continue;
                        }
                        drop(victim, 503);
                    }
                    if (options_.max_per_address) {
                        std::lock_guard lock(mu_);
                        auto& open = per_address_[ip];
                        if (open >= options_.max_per_address) {
                            Connection plain(c);
                            say_and_close(plain, 503, "too many connections");
                            continue;
                        }
                        ++open;
                    }
                    auto conn = open_connection(c);
                    if (!conn) {
                        ::close(c);
                        release(ip);
                        continue;
                    }
                    auto [it, fresh] = pending.insert_or_assign(c, Pending{std::move(conn), std::string(), now + options_.header_deadline, ip});
                    advance(it);
                }
                continue;
            }
            auto it = pending.find(p.fd);
            if (it != pending.end()) advance(it);
        }
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second.deadline <= now)
                it = drop(it, 408);
            else
                ++it;
        }
    }
    for (auto it = pending.begin(); it != pending.end();) it = drop(it, 0);
    ::close(listen_fd_);
    listen_fd_ = -1;
    {
        std::lock_guard lock(mu_);
        done_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers) w.join();
}

void LocalHttpServer::work() {
    for (;;) {
        Ready ready;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return done_ || !ready_.empty(); });
            if (ready_.empty()) return;
            ready = std::move(ready_.front());
            ready_.pop_front();
        }
        answer(std::move(ready));
    }
}

void LocalHttpServer::route(std::string method, std::string path, HttpHandler handler, HttpScreen screen) {
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler), std::move(screen)});
}

void LocalHttpServer::refuse_body(const HttpRequest& req, HttpAnswer& res, int status) const {
    res = HttpAnswer{};
    if (refusal_) {
        res.status = status;
        refusal_(req, res, status);
        res.status = status;
        return;
    }
    res.status = status;
    res.set_content(util::ascii_lower(status_text(status)), "text/plain");
}

bool LocalHttpServer::respond(BodySource& source, HttpRequest& req, HttpAnswer& res) {
    const Route* found = nullptr;
    for (const auto& r : routes_)
        if (r.path == req.path && (r.method == req.method || (r.method == "GET" && req.method == "HEAD"))) {
            found = &r;
            break;
        }
    source.body_left = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
    if ((screen_ && screen_(req, res)) || (found && found->screen && found->screen(req, res))) return true;

    // The body: by length or in chunks, never both; refused before it is read when too large.
    const std::string te = util::ascii_lower(req.get_header_value("Transfer-Encoding"));
    const std::string length = req.get_header_value("Content-Length");
    const bool chunked = te == "chunked";
    if ((!te.empty() && !chunked) || (chunked && req.has_header("Content-Length"))) {
        refuse_body(req, res, te.empty() || chunked ? 400 : 501);
        return true;
    }
    std::size_t size = 0;
    if (!length.empty()) {
        if (length.size() > 19 || !std::all_of(length.begin(), length.end(), [](unsigned char c) { return std::isdigit(c); })) {
            refuse_body(req, res, 400);
            return true;
        }
        size = std::stoull(length);
        if (size > options_.max_body) {
            refuse_body(req, res, 413);
            return true;
        }
    }
    if ((chunked || size > 0) && util::ascii_lower(req.get_header_value("Expect")) == "100-continue" &&
        !source.write("HTTP/1.1 100 Continue\r\n\r\n"))
        return false;
    if (chunked) {
        std::string line;
        for (;;) {
            if (!source.read_line(line, 1024)) return false;
            const std::string_view digits = util::trim(std::string_view(line).substr(0, line.find(';')));
            std::size_t n = 0;
            if (digits.empty() || digits.size() > 15 ||
                !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); })) {
                refuse_body(req, res, 400);
                return true;
            }
            n = std::stoull(std::string(digits), nullptr, 16);
            if (n == 0) break;
            if (req.body.size() + n > options_.max_body) {
                refuse_body(req, res, 413);
                return true;
            }
            if (!source.read_exact(n, req.body) || !source.read_line(line, 0) || !line.empty()) return false;
        }
        // Trailers, unread, to the blank line.
        for (std::size_t lines = 0; source.read_line(line, 8192) && !line.empty(); ++lines)
            if (lines > 64) return false;
    } else if (size > 0 && !source.read_exact(size, req.body)) {
        return false;
    }
    source.body_left = false;
    const std::string encoding = util::ascii_lower(req.get_header_value("Content-Encoding"));
    if (!encoding.empty() && encoding != "identity") {
        if (encoding != "gzip" && encoding != "x-gzip" && encoding != "deflate") {
            refuse_body(req, res, 415);
            return true;
        }
        bool too_big = false;
        auto plain = inflate_body(req.body, options_.max_body, too_big);
        if (!plain) {
            refuse_body(req, res, too_big ? 413 : 400);
            return true;
        }
        req.body = std::move(*plain);
    }
    if (util::ascii_lower(req.get_header_value("Content-Type")).starts_with("application/x-www-form-urlencoded"))
        parse_query(req.body, req.params);

    try {
        if (found)
            found->handler(req, res);
        else if (fallback_)
            fallback_(req, res);
        else {
            res.status = 404;
            res.set_content("not found", "text/plain");
        }
    } catch (const std::exception& e) {
        util::log::error("http", req.method + " " + req.path + " failed: " + e.what());
        res = HttpAnswer{};
        res.status = 500;
        res.set_content("internal error", "text/plain");
    }
    return true;
}

void LocalHttpServer::answer(Ready ready) {
    dropped = false;
    {
        const auto deadline = Clock::now() + options_.request_deadline;
        const auto end = ready.head.find("\r\n\r\n");
        BodySource source(*ready.conn, ready.head.substr(end + 4), deadline);
        HttpAnswer res;
        auto req = parse_request_head(std::string_view(ready.head).substr(0, end));
        bool send = true;
        if (!req) {
            res.status = 400;
            res.set_content("bad request", "text/plain");
        } else {
            socket_endpoint(ready.conn->fd(), true, req->remote_addr, req->remote_port);
            send = respond(source, *req, res);
            if (send && finish_) finish_(*req, res);
        }
        if (send && !dropped && source.write(serialize_response(res, req && req->method == "HEAD")) && source.body_left) {
            // Answered before its body was read (refused, or too large): closing now would reset
            // the connection under a client still sending, and it could lose the answer. So the
            // sending side is closed first and what still comes is read and dropped, briefly.
            ready.conn->finish();
            ::shutdown(ready.conn->fd(), SHUT_WR);
            source.set_deadline(std::min(deadline, Clock::now() + std::chrono::seconds(2)));
            source.drain(std::max<std::size_t>(std::size_t{64} << 20, 4 * options_.max_body));
        }
    }
    dropped = false;
    ready.conn->finish();
    const int fd = ready.conn->fd();
    ready.conn.reset();
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    release(ready.address);
}

void LocalHttpServer::release(const std::string& address) {
    if (!options_.max_per_address) return;
    std::lock_guard lock(mu_);
    auto it = per_address_.find(address);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

}  // namespace kestrova::platform
