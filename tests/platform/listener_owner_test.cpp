// Who holds a listening port, from the kernel's socket table: captured text for the parser, and
// a real listener of another user (nobody) for the look-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/peer_user.h"
#include "support/squatter.h"

namespace kestrova::platform {
namespace {

// Captured from /proc/net/tcp and tcp6 on a machine with listeners on port 8421 (0x20E5).
constexpr const char* TCP = R"(  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0100007F:20E5 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 51234 1 0000000000000000 100 0 0 10 0
   1: 00000000:20E4 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 51235 1 0000000000000000 100 0 0 10 0
   2: 0100007F:20E5 0100007F:D2A4 01 00000000:00000000 00:00000000 00000000 65534        0 0 3 0000000000000000
   3: 0A00020F:20E5 00000000:0000 0A 00000000:00000000 00:00000000 00000000   33        0 51236 1 0000000000000000 100 0 0 10 0
   4: 0200007F:20e5 00000000:0000 0A 00000000:00000000 00:00000000 00000000   77        0 51237 1 0000000000000000 100 0 0 10 0
)";
constexpr const char* TCP6 = R"(  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 00000000000000000000000001000000:20E5 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 61234 1 0000000000000000 100 0 0 10 0
   1: 00000000000000000000000000000000:20E4 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 61235 1 0000000000000000 100 0 0 10 0
   2: 0000000000000000FFFF00000100007F:20E5 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000    12        0 61236 1 0000000000000000 100 0 0 10 0
   3: 000080FE00000000FF0F5A4B3C2D1E0F:20E5 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000    44        0 61237 1 0000000000000000 100 0 0 10 0
)";

TEST(ListenerOwners, ParsesListenersReachableOnLoopback) {
    struct Case {
        const char* label;
        const char* table;
        int port;
        std::vector<uid_t> owners;
    } cases[] = {
        // 127.0.0.1 and 127.0.0.2 listen; an established connection on the port and a listener
        // on 10.2.0.15 (not loopback) are no listeners of ours to worry about.
        {"v4 loopback", TCP, 8421, {1000, 77}},
        {"v4 every address", TCP, 8420, {65534}},
        {"v6 ::1 and v4-mapped 127/8; link-local left out", TCP6, 8421, {65534, 12}},
        {"v6 every address", TCP6, 8420, {1000}},
        {"no listener", TCP, 9000, {}},
        {"a port that is none", TCP, 0, {}},
        {"heading only", "  sl  local_address\n", 8421, {}},
        {"garbage", "x\n1: zz:zz\n\n", 8421, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_listener_owners(c.table, c.port), c.owners) << c.label;
}

TEST(ListenerOwners, AnotherUsersListenerOnEitherFamilyIsFound) {
    ASSERT_EQ(::geteuid(), 0u) << "this test starts a listener as nobody: it runs as root";
    for (const char* address : {"127.0.0.1", "::1"}) {
        testing::Squatter squatter(address, 0);
        ASSERT_GT(squatter.port(), 0) << address;
        EXPECT_EQ(foreign_listener(squatter.port()), testing::NOBODY) << address;
        squatter.leave();
        EXPECT_EQ(foreign_listener(squatter.port()), std::nullopt) << address;
    }
}

}  // namespace
}  // namespace kestrova::platform
