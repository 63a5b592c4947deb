#include "platform/peer_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace kestrova::platform {
namespace {

// The kernel writes addresses as the raw bytes of each 32-bit word printed in host order.
std::string hex_words(const unsigned char* bytes, std::size_t n) {
    std::string out;
    char buf[9];
    for (std::size_t i = 0; i < n; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, bytes + i, 4);
        std::snprintf(buf, sizeof buf, "%08X", word);
        out += buf;
    }
    return out;
}

// The whole table in as few reads as the kernel allows: each read of these files walks the
// machine's whole socket table again.
std::string read_table(const std::string& file) {
    std::string text;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    std::size_t chunk = 256 * 1024;
    for (;;) {
        const std::size_t at = text.size();
        text.resize(at + chunk);
        ssize_t n = ::read(fd, text.data() + at, chunk);
        if (n < 0 && errno == EINTR) {
            text.resize(at);
            continue;
        }
        text.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n <= 0) break;
    }
    ::close(fd);
    return text;
}

std::optional<uid_t> find_in(const std::string& file, const std::string& local) {
    std::istringstream in(read_table(file));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (strcasecmp(local_address.c_str(), local.c_str()) != 0) continue;
        char* end = nullptr;
        unsigned long value = std::strtoul(uid.c_str(), &end, 10);
        if (end == uid.c_str() || *end) continue;
        return static_cast<uid_t>(value);
    }
    return std::nullopt;
}

// Whether the address is this machine's; nullopt when it does not read as an address at all.
std::optional<bool> is_loopback(std::string_view address) {
    std::string text(address);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> tcp_socket_owner(std::string_view address, int port, const std::string& proc_root) {
    if (port <= 0 || port > 65535) return std::nullopt;
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, ":%04X", port);
    std::string text(address);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const std::string local = hex_words(reinterpret_cast<const unsigned char*>(&v4), 4) + port_hex;
        if (auto uid = find_in(proc_root + "/net/tcp", local)) return uid;
        // A v4 client of a dual-stack socket is listed as ::ffff:a.b.c.d.
        in6_addr mapped{};
        mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
        std::memcpy(&mapped.s6_addr[12], &v4, 4);
        return find_in(proc_root + "/net/tcp6", hex_words(mapped.s6_addr, 16) + port_hex);
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return find_in(proc_root + "/net/tcp6", hex_words(v6.s6_addr, 16) + port_hex);
    return std::nullopt;
}

std::optional<uid_t> tcp_peer_owner(std::string_view peer, int peer_port, std::string_view local, int local_port) {
    if (peer_port <= 0 || peer_port > 65535 || local_port <= 0 || local_port > 65535) return std::nullopt;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 r;
    } req{};
    const std::string p(peer), l(local);
    in_addr p4{}, l4{};
    in6_addr p6{}, l6{};
    if (::inet_pton(AF_INET, p.c_str(), &p4) == 1 && ::inet_pton(AF_INET, l.c_str(), &l4) == 1) {
        req.r.sdiag_family = AF_INET;
        std::memcpy(req.r.id.idiag_src, &p4, 4);
        std::memcpy(req.r.id.idiag_dst, &l4, 4);
    } else if (::inet_pton(AF_INET6, p.c_str(), &p6) == 1 && ::inet_pton(AF_INET6, l.c_str(), &l6) == 1) {
        req.r.sdiag_family = AF_INET6;
        std::memcpy(req.r.id.idiag_src, &p6, 16);
        std::memcpy(req.r.id.idiag_dst, &l6, 16);
    } else {
        return std::nullopt;
    }
    req.nlh.nlmsg_len = sizeof req;
    req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.nlh.nlmsg_flags = NLM_F_REQUEST;
    req.r.sdiag_protocol = IPPROTO_TCP;
    req.r.idiag_states = ~0u;
    // The peer's own socket: its local end is the peer's address, its remote end ours.
    req.r.id.idiag_sport = htons(static_cast<std::uint16_t>(peer_port));
    req.r.id.idiag_dport = htons(static_cast<std::uint16_t>(local_port));
    req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    std::optional<uid_t> owner;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof req)) {
        alignas(nlmsghdr) char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        auto* h = reinterpret_cast<nlmsghdr*>(buf);
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
            owner = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
    }
    ::close(fd);
    return owner;
}

std::vector<uid_t> parse_listener_owners(std::string_view table, int port) {
    std::vector<uid_t> owners;
    if (port <= 0 || port > 65535) return owners;
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, ":%04X", port);
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state != "0A") continue;  // TCP_LISTEN
        const auto colon = local.find(':');
        if (colon == std::string::npos || strcasecmp(local.c_str() + colon, port_hex) != 0) continue;
        const std::string addr = local.substr(0, colon);
        // Who can be reached on loopback: 127/8, ::1, the v4-mapped 127/8, and "every address".
        const bool reachable =
            (addr.size() == 8 && (addr == "00000000" || strcasecmp(addr.substr(6).c_str(), "7F") == 0)) ||
            (addr.size() == 32 &&
             (addr == std::string(32, '0') || strcasecmp(addr.c_str(), "00000000000000000000000001000000") == 0 ||
              (strcasecmp(addr.substr(0, 24).c_str(), "0000000000000000FFFF0000") == 0 &&
               strcasecmp(addr.substr(30).c_str(), "7F") == 0)));
        if (!reachable) continue;
        char* end = nullptr;
        const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
        if (end == uid.c_str() || *end) continue;
        owners.push_back(static_cast<uid_t>(value));
    }
    return owners;
}

std::optional<uid_t> foreign_listener(int port, const std::string& proc_root) {
    const uid_t self = ::geteuid();
    for (const char* table : {"/net/tcp", "/net/tcp6"})
        for (uid_t owner : parse_listener_owners(read_table(proc_root + table), port))
            if (owner != self) return owner;
    return std::nullopt;
}

bool peer_is_own_user(std::string_view address, int port, std::string_view local, int local_port) {
    const auto loopback = is_loopback(address);
    if (!loopback) return false;
    if (!*loopback) return true;  // another machine: the address setting decided
    if (auto owner = tcp_peer_owner(address, port, local, local_port)) return *owner == ::geteuid();
    return peer_is_own_user(address, port);
}

bool peer_is_own_user(std::string_view address, int port, const std::string& proc_root) {
    const auto loopback = is_loopback(address);
    if (!loopback) return false;
    if (!*loopback) return true;  // another machine: the address setting decided
    auto owner = tcp_socket_owner(address, port, proc_root);
    return owner && *owner == ::geteuid();
}

}  // namespace kestrova::platform
