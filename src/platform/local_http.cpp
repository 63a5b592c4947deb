#include "platform/local_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/peer_user.h"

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

// A connection whose headers were already read: those bytes come first, then the connection's,
// and every read and write ends by one deadline.
class HeldStream final : public httplib::Stream {
public:
    HeldStream(Connection& conn, std::string head, Clock::time_point deadline)
        : conn_(conn), head_(std::move(head)), deadline_(deadline) {}
    bool is_readable() const override { return at_ < head_.size() || conn_.buffered() || wait_until(conn_.fd(), POLLIN, deadline_); }
    bool is_writable() const override { return !dropped && wait_until(conn_.fd(), POLLOUT, deadline_); }
    ssize_t read(char* ptr, size_t size) override {
        if (at_ < head_.size()) {
            size_t n = std::min(size, head_.size() - at_);
            std::memcpy(ptr, head_.data() + at_, n);
            at_ += n;
            return static_cast<ssize_t>(n);
        }
        return move([&](Connection::Want& want) { return conn_.read(ptr, size, want); });
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (dropped) return static_cast<ssize_t>(size);
        return move([&](Connection::Want& want) { return conn_.write(ptr, size, want); });
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { socket_endpoint(conn_.fd(), true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { socket_endpoint(conn_.fd(), false, ip, port); }
    socket_t socket() const override { return conn_.fd(); }

private:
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
    std::string head_;
    size_t at_ = 0;
    Clock::time_point deadline_;
};

// A short answer, sent if the socket takes it at once; then the connection closes.
void say_and_close(Connection& conn, const char* status, const std::string& body = "") {
    const std::string answer = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    Connection::Want want;
    conn.write(answer.data(), answer.size(), want);
    conn.finish();
    ::close(conn.fd());
}

}  // namespace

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
    auto drop = [&](std::map<int, Pending>::iterator it, const char* status) {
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
                drop(it, nullptr);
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
                drop(it, nullptr);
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
                drop(it, "431 Request Header Fields Too Large");
                return false;
            }
        }
    };
    std::vector<pollfd> fds;
    while (!halted_) {
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        if (pending.size() < options_.max_pending) fds.push_back({listen_fd_, POLLIN, 0});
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
                for (std::size_t n = pending.size(); n < options_.max_pending; ++n) {
                    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c < 0) break;
                    std::string ip, local_ip;
                    int port = 0, local_port = 0;
                    socket_endpoint(c, true, ip, port);
                    socket_endpoint(c, false, local_ip, local_port);
                    if (!peer_allowed(ip, port, local_ip, local_port)) {
                        Connection plain(c);
                        say_and_close(plain, "403 Forbidden", "forbidden");
                        continue;
                    }
                    if (options_.max_per_address) {
                        std::lock_guard lock(mu_);
                        auto& open = per_address_[ip];
                        if (open >= options_.max_per_address) {
                            Connection plain(c);
                            say_and_close(plain, "503 Service Unavailable", "too many connections");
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
                it = drop(it, "408 Request Timeout");
            else
                ++it;
        }
    }
    for (auto it = pending.begin(); it != pending.end();) it = drop(it, nullptr);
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

void LocalHttpServer::answer(Ready ready) {
    dropped = false;
    {
        HeldStream stream(*ready.conn, std::move(ready.head), Clock::now() + options_.request_deadline);
        bool closed = false;
        process_request(stream, true, closed, nullptr);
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
