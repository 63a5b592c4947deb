#include "platform/peer_user.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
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

std::optional<uid_t> find_in(const std::string& file, const std::string& local) {
    std::ifstream in(file);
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

bool peer_is_own_user(std::string_view address, int port, const std::string& proc_root) {
    std::string text(address);
    in_addr v4{};
    in6_addr v6{};
    bool loopback = false;
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        loopback = (ntohl(v4.s_addr) >> 24) == 127;
    else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        loopback = IN6_IS_ADDR_LOOPBACK(&v6) ||
                   (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    else
        return false;
    if (!loopback) return true;  // another machine: the address setting decided
    auto owner = tcp_socket_owner(address, port, proc_root);
    return owner && *owner == ::geteuid();
}

}  // namespace kestrova::platform
