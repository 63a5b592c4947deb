#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "support/test_support.h"

namespace kestrova::platform {
namespace {

// The signal taker is a job with a status like any other: running while it takes the signals,
// saying once one came (the owner was told), stopped when its owner ends it.
TEST(StopSignals, TakesTheSignalAndSaysSo) {
    std::atomic<int> told{0};
    {
        StopSignals stops([&] { ++told; }, std::chrono::seconds(30));
        ASSERT_TRUE(kestrova::testing::eventually([&] { return stops.status().state == util::ServiceState::Running; }));
        EXPECT_EQ(stops.status().text, "");
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(kestrova::testing::eventually([&] { return told.load() == 1; }));
        EXPECT_EQ(stops.status().text, "stop signal received");
    }
    EXPECT_EQ(told.load(), 1);
}

}  // namespace
}  // namespace kestrova::platform
