#include <gtest/gtest.h>

#include <filesystem>

#include "config/settings.h"
#include "support/test_support.h"
#include "usage/ledger.h"

namespace kestrova::usage {
namespace {

using util::ServiceState;

// The ledger's thread tells how its sweeps go: running while they succeed, failing with the
// reason while they fail (a database that cannot be opened), stopped once asked.
TEST(LedgerService, ItsStatusFollowsItsSweeps) {
    kestrova::testing::TempDir tmp;
    const config::Settings s = config::load_settings(
        {{"HOME", tmp.str("home")}, {"KESTROVA_DB_PATH", tmp.str("k.db")}, {"KESTROVA_VENDOR_DIR", tmp.str("no-vendor")}});

    LedgerService good(LedgerContext{s}, s.DB_PATH);
    ASSERT_TRUE(kestrova::testing::eventually([&] { return good.status().state == ServiceState::Running; }));
    good.request_sweep();
    ASSERT_TRUE(kestrova::testing::eventually([&] { return good.sweeps() == 1; }));
    EXPECT_EQ(good.status().state, ServiceState::Running);
    good.stop();
    EXPECT_EQ(good.status().state, ServiceState::Stopped);

    // A folder where the database file should be.
    std::filesystem::create_directories(tmp.path() / "taken.db");
    LedgerService bad(LedgerContext{s}, tmp.str("taken.db"));
    bad.request_sweep();
    ASSERT_TRUE(kestrova::testing::eventually([&] { return bad.sweeps() == 1; }));
    EXPECT_EQ(bad.status().state, ServiceState::Failing);
    EXPECT_FALSE(bad.status().reason.empty());
}

}  // namespace
}  // namespace kestrova::usage
