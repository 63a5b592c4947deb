// A service manager's end of the readiness protocol, for tests: a datagram socket bound at a path
// or an abstract name ("@name"), as systemd's $NOTIFY_SOCKET.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace kestrova::testing {

class FakeManager {
public:
    explicit FakeManager(const std::string& address) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (address.empty() || address.size() >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, address.data(), address.size());
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        if (address[0] == '@') addr.sun_path[0] = '\0';
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
    }
    ~FakeManager() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }
    // The next datagram, if one came.
    std::optional<std::string> received() const {
        char buf[4096];
        const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace kestrova::testing
