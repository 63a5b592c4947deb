// "Open Dashboard" against the real account server: the real pairing and upload.
#include "agent_fixture.h"
#include "recording/store.h"
#include "util/crypto.h"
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
        services.connected_account = real.connected_account;
        options.sync_interval_seconds = 120;
    }
};

// A click starts a pairing and opens its sign-in page, and the menu shows the code the person
// must type on the site (it is in no link). A wrong code claims nothing; once the account
// claims it with the right one the machine is paired, the menu names the account, and the day
// is uploaded at once, not a sync interval later.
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
    std::string code;
    ASSERT_TRUE(eventually([&] {
        const std::string line = r.title(MenuItemId::Upload);
        const std::string head = "Upload: to connect, type ";
        if (line.rfind(head, 0) == 0) code = line.substr(head.size(), 9);
        return !code.empty();
    })) << r.title(MenuItemId::Upload);
    EXPECT_EQ(code.size(), 9u);
    EXPECT_EQ(link.find(code), std::string::npos);

    // Whoever has only the link cannot claim it: the site wants the code.
    EXPECT_NE(service->confirm_page(nonce).find("name=\"code\""), std::string::npos);
    ASSERT_FALSE(service->claim(nonce, code == "ABCD-EFGH" ? "ABCD-EFGJ" : "ABCD-EFGH"));
    ASSERT_TRUE(service->claim(nonce, code));
    ASSERT_TRUE(eventually([&] { return !service->records().empty(); }, 20s)) << out.str();
    EXPECT_EQ(service->records()[0].agent_session_id, 1);
    // The account it joined is named where the user looks.
    const std::string connected = "Connected to " + AccountServer::email();
    EXPECT_TRUE(eventually([&] { return r.title(MenuItemId::Upload).rfind("Upload: " + connected, 0) == 0; }))
        << r.title(MenuItemId::Upload);
    running.reset();  // every thread of the app is joined: its output is whole
    EXPECT_NE(out.str().find("This Mac is connected"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace kestrova::testing::agent
