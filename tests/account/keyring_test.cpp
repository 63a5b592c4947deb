// Runs only inside with_private_keyring.sh: a private session bus and a throw-away keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "account/credentials.h"
#include "platform/subprocess.h"
#include "support/test_support.h"

namespace kestrova::account {
namespace {

TEST(Keyring, TokenLivesInTheSecretServiceAndTheFileKeepsTheDeviceId) {
    auto env = config::process_environment();
    // These two checks use ASSERT so that the test stops before it writes. The item has fixed
    // service and account names, so save and clear on a person's own session bus would replace and
    // then delete their real token.
    ASSERT_FALSE(env["DBUS_SESSION_BUS_ADDRESS"].empty()) << "run through with_private_keyring.sh";
    ASSERT_NE(env["KESTROVA_DB_PATH"].find("/keyring."), std::string::npos) << "the database must lie in the temp folder";
    auto s = config::load_settings(env);
    auto c = credential_store(s, platform::Os::Linux);
    ASSERT_TRUE(keychain_available(c));

    save(c, "kd_secret_value", std::string("dev-7"));
    EXPECT_EQ(testing::read_file(c.file), R"({"device_id": "dev-7"})");
    EXPECT_EQ(load(c), "kd_secret_value");
    EXPECT_EQ(token_place(c), TokenPlace::Keyring);
    // Asks the tool directly and not through load, which shows that the item really lies in the
    // secret service under these attributes.
    auto lookup = platform::run_subprocess({"secret-tool", "lookup", "service", "ai.kestrova.agent", "account", "device-token"});
    EXPECT_EQ(lookup.stdout_text, "kd_secret_value");

    save(c, "kd_second", std::nullopt);  // replaces the item, not a second one
    EXPECT_EQ(load(c), "kd_second");
    clear(c);
    EXPECT_EQ(load(c), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(c.file));
    // The tool exits non-zero when nothing matches, so clear removed the item itself and not just
    // the file.
    EXPECT_NE(platform::run_subprocess({"secret-tool", "lookup", "service", "ai.kestrova.agent", "account",
                                        "device-token"}).exit_code, 0);
}

}  // namespace
}  // namespace kestrova::account
