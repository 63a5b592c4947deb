// Another local user holding a TCP port: a child that drops to `nobody` (uid 65534) and listens
// on the given loopback address, until it is ended. The tests run as root, so the child can.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/child.h"

namespace kestrova::testing {

inline constexpr uid_t NOBODY = 65534;

class Squatter {
public:
    // Listens on `address` ("127.0.0.1" or "::1") at `port` (0: one the kernel picks).
    Squatter(const std::string& address, int port) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            int chosen = 0;
            const bool v6 = address.find(':') != std::string::npos;
            // The kernel lists as a socket's owner the user that made it: drop first.
            if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(1);
            die_with_parent(parent);  // after setuid, which clears it
            int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_storage st{};
            socklen_t len = 0;
            if (v6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&st);
                a->sin6_family = AF_INET6;
                a->sin6_port = htons(static_cast<uint16_t>(port));
                ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
                len = sizeof *a;
            } else {
                auto* a = reinterpret_cast<sockaddr_in*>(&st);
                a->sin_family = AF_INET;
                a->sin_port = htons(static_cast<uint16_t>(port));
                ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
                len = sizeof *a;
            }
            if (fd >= 0 &&
                ::bind(fd, reinterpret_cast<sockaddr*>(&st), len) == 0 && ::listen(fd, 16) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&st), &len) == 0)
                chosen = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&st)->sin6_port : reinterpret_cast<sockaddr_in*>(&st)->sin_port);
            [[maybe_unused]] auto n = ::write(ready[1], &chosen, sizeof chosen);
            // Answers nothing: a squatter need not speak HTTP to be a fault.
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c >= 0) ::close(c);
                if (c < 0) ::pause();
            }
        }
        ::close(ready[1]);
        if (pid_ > 0 && ::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(ready[0]);
    }
    ~Squatter() { leave(); }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

    // The port it holds; 0 when it could not.
    int port() const { return port_; }
    void leave() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace kestrova::testing
