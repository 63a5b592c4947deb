// Which local user holds the other end of a loopback TCP connection. Any user on the machine can
// connect to a loopback port; a server of one user's private data answers only that user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::platform {

// The owner of the socket whose local end is `address`:`port` (the peer of one of our
// connections, as the server saw it), from the kernel's table of TCP sockets under `proc_root`.
// nullopt when no such socket is listed or the address does not read.
std::optional<uid_t> tcp_socket_owner(std::string_view address, int port, const std::string& proc_root = "/proc");

// Whether the connection from `address`:`port` may be answered: a loopback peer only when it is
// this process's own user; a peer on another machine as the caller's address setting allows it.
bool peer_is_own_user(std::string_view address, int port, const std::string& proc_root = "/proc");

// The owner of the peer's socket of the loopback TCP connection between `peer`:`peer_port` and
// our `local`:`local_port`, asked of the kernel for that one socket (sock_diag), without walking
// the machine's socket table. nullopt when the kernel does not answer.
std::optional<uid_t> tcp_peer_owner(std::string_view peer, int peer_port, std::string_view local, int local_port);

// As above, knowing our end of the connection too: the one-socket question first, the table as
// the fallback.
bool peer_is_own_user(std::string_view address, int port, std::string_view local, int local_port);

}  // namespace kestrova::platform
