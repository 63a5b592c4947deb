#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "platform/fd.h"

namespace kestrova::platform {

bool notify_service_manager(const std::string& socket, std::string_view state) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket.empty() || socket.size() >= sizeof addr.sun_path || (socket[0] != '/' && socket[0] != '@')) return false;
    std::memcpy(addr.sun_path, socket.data(), socket.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
    if (socket[0] == '@')
        addr.sun_path[0] = '\0';  // abstract: the name's length, no terminating NUL
    else
        ++length;
    Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    const auto sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), length);
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace kestrova::platform
