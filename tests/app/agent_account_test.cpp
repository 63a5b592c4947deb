// "Open Dashboard" against the real account server: the real pairing and upload.
#include "agent_fixture.h"
#include "recording/store.h"
#include "util/sha256.h"
#include "util/time.h"
#include "support/account_server.h"

namespace kestrova::testing::agent {
namespace {

struct AgentAccountTest : AgentTest {
    TempDir service_dir;
    std::unique_ptr<AccountServer> service;

    void SetUp() override {
        service = std::make_unique<AccountServer>(service_dir.str("service/accounts.db"));
        env_extra = {{"KESTROVA_API_URL", service->api_url()}, {"KESTROVA_WEB_URL", service->server_url()},
                     {"KESTROVA_KEYRING", "0"}};
        AgentTest::SetUp();
        auto real = production_services(*ctx);
        services.sync_enabled = real.sync_enabled;
        services.sync_once = real.sync_once;
        services.pairing_configured = real.pairing_configured;
        services.begin_pairing = real.begin_pairing;
        options.sync_interval_seconds = 120;
    }
};

// A click starts a pairing and opens its sign-in page; once the account claims it the machine
// is paired and the day is uploaded at once, not a sync interval later.
TEST_F(AgentAccountTest, PairingFromTheMenuUploadsAtOnce) {
    {
        recording::Store store(ctx->settings.DB_PATH);
        auto id = store.open_session(recording::Event("Aider", recording::EventType::SESSION_STARTED, "cli",
                                                      util::Json{{"pid", 4242}, {"repo", "/home/u/p"}},
                                                      util::utcnow_iso()));
        store.close_session(id, util::utcnow_iso());
        store.update_enrichment(id, {{"enrichment_status", "unsupported"}});
    }
    std::optional<Running> running;
    auto& r = running.emplace(*this);
    r.click(MenuItemId::OpenDashboard);
    ASSERT_TRUE(eventually([&] { return !service->opened().empty(); }));
    const auto nonce_hash = service->opened().back().nonce_hash;
    ASSERT_TRUE(eventually([&] { return locked([&] { return opened.size() == 1; }); }));
    const std::string link = locked([&] { return opened[0]; });
    EXPECT_EQ(link.rfind(service->server_url() + "/dashboard?pair=", 0), 0u) << link;
    // The page opened is for the nonce the service was told about.
    const std::string nonce = pairing_nonce(link);
    EXPECT_EQ(util::sha256_hex(nonce), nonce_hash) << link;
    EXPECT_EQ(service->requests("/v1/sessions"), 0);

    ASSERT_TRUE(service->claim(nonce));
    ASSERT_TRUE(eventually([&] { return !service->records().empty(); }, 20s)) << out.str();
    EXPECT_EQ(service->records()[0].agent_session_id, 1);
    running.reset();  // every thread of the app is joined: its output is whole
    EXPECT_NE(out.str().find("This Mac is connected"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace kestrova::testing::agent
