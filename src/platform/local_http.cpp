#include "platform/local_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/peer_user.h"

namespace kestrova::platform {
namespace {

using Clock = std::chrono::steady_clock;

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

// A connection whose reads and writes all end by one deadline, so a client that trickles its
// request a byte at a time holds a worker for the deadline at most.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
    bool is_readable() const override { return wait_for(POLLIN); }
    bool is_writable() const override { return wait_for(POLLOUT); }
    ssize_t read(char* ptr, size_t size) override {
        if (!is_readable()) return -1;
        ssize_t n;
        do n = ::recv(fd_, ptr, size, 0);
        while (n < 0 && errno == EINTR);
        return n;
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { endpoint(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { endpoint(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    bool wait_for(short events) const {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            return r > 0;
        }
    }
    int fd_;
    Clock::time_point deadline_;
};

}  // namespace

std::string host_port(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos && !host.starts_with("[");
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

LocalHttpServer::LocalHttpServer(LocalHttpOptions options) : options_(options) {
    const std::size_t workers = options_.workers ? options_.workers : 1;
    new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // Address reuse, but never two servers on one port (httplib's default is SO_REUSEPORT).
    set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

int LocalHttpServer::bind_local(const std::string& host, int port) {
    errno = 0;
    if (port == 0) return bind_to_any_port(host, 0);
    return bind_to_port(host, port) ? port : -1;
}

void LocalHttpServer::halt() {
    auto sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
}

bool LocalHttpServer::peer_allowed(const std::string& ip, int port, const std::string& local_ip, int local_port) const {
    return peer_is_own_user(ip, port, local_ip, local_port);
}

bool LocalHttpServer::process_and_close_socket(socket_t sock) {
    std::string ip, local_ip;
    int port = 0, local_port = 0;
    endpoint(sock, true, ip, port);
    endpoint(sock, false, local_ip, local_port);
    bool ok = true;
    if (!peer_allowed(ip, port, local_ip, local_port)) {
        // Nothing of the request is read: a canned answer, then the connection closes.
        const std::string status = std::to_string(options_.refused_status);
        const std::string answer = "HTTP/1.1 " + status + " Forbidden\r\nContent-Type: text/plain\r\n"
                                   "Content-Length: 9\r\nConnection: close\r\n\r\nforbidden";
        DeadlineStream stream(sock, Clock::now() + std::chrono::milliseconds(500));
        stream.write(answer.data(), answer.size());
    } else {
        DeadlineStream stream(sock, Clock::now() + options_.request_deadline);
        bool closed = false;
        ok = process_request(stream, true, closed, nullptr);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace kestrova::platform
