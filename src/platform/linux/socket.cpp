#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrova::platform {
namespace {

Endpoint endpoint_of(int fd, bool peer) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    Endpoint out;
    if (r != 0) return out;
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        out.port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        out.port = ntohs(a->sin6_port);
    }
    out.ip = buf;
    return out;
}

}  // namespace

Listening listen_tcp(const std::string& host, int port) {
    Listening out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string h = host.starts_with("[") && host.ends_with("]") ? host.substr(1, host.size() - 2) : host;
    if (::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        out.error = std::error_code(EADDRNOTAVAIL, std::system_category());
        return out;
    }
    int err = EADDRNOTAVAIL;
    for (addrinfo* a = found; a && !out.fd; a = a->ai_next) {
        Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!fd) continue;
        int yes = 1;
        // Address reuse, but never two servers on one port.
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
            err = errno;
            continue;
        }
        out.fd = std::move(fd);
    }
    ::freeaddrinfo(found);
    if (!out.fd) {
        out.error = std::error_code(err, std::system_category());
        return out;
    }
    out.port = local_endpoint(out.fd.get()).port;
    return out;
}

Fd accept_connection(const Fd& listener) {
    return Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

Endpoint peer_endpoint(int fd) { return endpoint_of(fd, true); }
Endpoint local_endpoint(int fd) { return endpoint_of(fd, false); }

ssize_t receive_some(int fd, char* data, std::size_t size, bool& would_block) {
    ssize_t n;
    do n = ::recv(fd, data, size, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    would_block = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return n;
}

ssize_t send_some(int fd, const char* data, std::size_t size, bool& would_block) {
    ssize_t n;
    do n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    would_block = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return n;
}

void shutdown_sending(int fd) { ::shutdown(fd, SHUT_WR); }

void wait_for_any(std::vector<Watch>& watches, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    fds.reserve(watches.size());
    for (const auto& w : watches)
        fds.push_back({w.fd, static_cast<short>((w.want_read ? POLLIN : 0) | (w.want_write ? POLLOUT : 0)), 0});
    const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(timeout.count(), 0)));
    for (std::size_t i = 0; i < watches.size(); ++i) watches[i].ready = r > 0 && fds[i].revents != 0;
}

bool wait_for_one(int fd, bool write, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

Waker::Waker() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_ = Fd(fds[0]);
        write_ = Fd(fds[1]);
    }
}

void Waker::wake() const {
    if (!write_) return;
    char c = 1;
    [[maybe_unused]] auto n = ::write(write_.get(), &c, 1);
}

void Waker::clear() const {
    char buf[64];
    while (read_ && ::read(read_.get(), buf, sizeof buf) > 0) {
    }
}

}  // namespace kestrova::platform
