// Which local user holds the other end of a loopback TCP connection. Any user on the machine can
// connect to a loopback port; a server of one user's private data answers only that user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The owners (uids) of the TCP sockets listening on `port` at a loopback address or at every
// address, read from the text of the kernel's table (/proc/net/tcp or tcp6). Pure: tests hand it
// captured text.
std::vector<uid_t> parse_listener_owners(std::string_view table, int port);

// The owner of a socket listening on `port` on this machine that is not this process's user
// (v4 or v6, loopback or every address: a [::1] squatter beside our 127.0.0.1 counts), or
// nullopt when every listener there is ours or there is none. A port another user holds must
// not be opened, probed or sent to as though it were ours.
std::optional<uid_t> foreign_listener(int port, const std::string& proc_root = "/proc");

}  // namespace kestrova::platform
