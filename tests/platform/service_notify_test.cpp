/*
 * Sends notifications through notify_service_manager to a FakeManager bound to a socket address,
 * then reads back what arrived. An address that is empty, malformed, too long or has nobody
 * listening must give a plain false.
 */
#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/fake_service_manager.h"
#include "support/test_support.h"

using namespace kestrova::platform;
using kestrova::testing::FakeManager;
using kestrova::testing::TempDir;

namespace {

TEST(ServiceNotify, ReachesAManagerAtAPathOrAnAbstractName) {
    TempDir dir;
    const std::string path = (dir.path() / "notify").string();
    // An abstract name has no file that a TempDir could hold, so the process id keeps two test
    // runs at the same time from binding the same name.
    const std::string abstract = "@kestrova-test-" + std::to_string(::getpid());
    for (const auto& address : {path, abstract}) {
        FakeManager manager(address);
        ASSERT_TRUE(manager.bound()) << address;
        EXPECT_TRUE(notify_service_manager(address, "READY=1\nSTATUS=Detection: running")) << address;
        EXPECT_EQ(manager.received(), "READY=1\nSTATUS=Detection: running") << address;
        // The message has two lines, so an empty second read shows that both lines came in the
        // first datagram.
        EXPECT_EQ(manager.received(), std::nullopt) << "one datagram, " << address;
    }
}

TEST(ServiceNotify, NoManagerOrNoAddressIsNotAnError) {
    TempDir dir;
    const struct {
        std::string address;
        const char* why;
    } cases[] = {
        {"", "not started by a service manager"},
        {(dir.path() / "nobody").string(), "nothing bound there"},
        {"relative/notify", "neither a path nor an abstract name"},
        {"/" + std::string(200, 'x'), "longer than a socket address holds"},
        {"@kestrova-test-nobody-" + std::to_string(::getpid()), "no abstract socket of that name"},
    };
    for (const auto& c : cases) EXPECT_FALSE(notify_service_manager(c.address, "READY=1")) << c.why;
}

}  // namespace
