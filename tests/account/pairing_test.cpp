/*
 * Runs pairing from start to end against an AccountServer: begin opens a nonce, the test claims it
 * in place of a signed-in person, and wait_for_token polls until the token can be collected and
 * stored. The service reports a nonce by its SHA-256, so the tests hash their own copy to compare.
 * Waits that must be watched or stopped midway run on a second thread and report through an atomic
 * that starts at -1. The smaller tests check the parts begin relies on: address rules, nonces,
 * machine ids and the sign-in address.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "account/pairing.h"
#include "platform/http_client.h"
#include "support/account_server.h"
#include "support/test_support.h"
#include "util/base64.h"
#include "util/crypto.h"

namespace kestrova::account {
namespace {

using testing::eventually;
using testing::TempDir;
using testing::AccountServer;

// The order of the members matters: the service puts its database in dir, and make() reads both
// dir and the service's address, so ctx has to come last.
struct PairingFixture : ::testing::Test {
    TempDir dir;
    AccountServer service{dir.str("service/accounts.db")};
    AccountContext ctx = make();

    AccountContext make() {
        AccountContext c;
        c.api_base_url = service.api_url();
        c.web_base_url = "https://web.example";
        // The keyring is switched off, so tokens go to the file whatever keychain tools the
        // machine running the tests has.
        c.credentials = CredentialStore{dir.str("agent/credentials.json"), platform::Os::Linux, false, "", dir.str()};
        c.machine_id_path = dir.write("machine-id", "0123456789abcdef0123456789abcdef\n");
        c.poll_interval_seconds = 0.05;
        return c;
    }
    // The SHA-256 of the nonce the service saw opened last (it keeps no more of it).
    std::string nonce_hash_opened() {
        // EXPECT is used because ASSERT returns without a value and so can't stand in a function
        // that returns a string. The check after it keeps back() from being called on an empty
        // list.
        EXPECT_TRUE(eventually([&] { return !service.opened().empty(); }));
        return service.opened().empty() ? "" : service.opened().back().nonce_hash;
    }
};

TEST_F(PairingFixture, NotConfiguredOrUnsafeBaseSendsNothing) {
    struct Case {
        std::string api, web, message;
    };
    const std::vector<Case> cases = {
        {"", "https://web.example", "pairing needs KESTROVA_API_URL and KESTROVA_WEB_URL to be set"},
        {service.api_url(), "", "pairing needs KESTROVA_API_URL and KESTROVA_WEB_URL to be set"},
        {"http://api.example.com", "https://web.example", "KESTROVA_API_URL must be an https:// address"},
        {"http://10.0.0.5:8080", "https://web.example", "KESTROVA_API_URL must be an https:// address"},
    };
    for (const auto& c : cases) {
        // Each case changes a copy, so the shared context keeps its working addresses.
        auto x = ctx;
        x.api_base_url = c.api;
        x.web_base_url = c.web;
        try {
            begin(x);
            ADD_FAILURE() << c.api << " began";
        } catch (const PairingError& e) {
            // rfind with position 0 tests for a prefix, so the error may add details after the
            // fixed message.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
    // The second case has a working API address, so a count of zero shows that both settings are
    // checked before anything is sent.
    EXPECT_EQ(service.requests("/v1/pairing/open"), 0);
}

TEST(PairingUrls, OnlyHttpsOrThisMachineMayCarryASecret) {
    struct Case {
        const char* url;
        bool safe;
    };
    for (const auto& c : {Case{"https://api.example.com", true}, Case{"HTTPS://API.example.com/x", true},
                          Case{"http://127.0.0.1:9000", true}, Case{"http://127.8.9.10", true},
                          Case{"http://localhost:1", true}, Case{"http://[::1]:80", true},
                          Case{"http://example.com", false}, Case{"http://127.0.0.1.evil.com", false},
                          Case{"http://localhost.evil.com", false}, Case{"http://user@10.1.1.1", false},
                          Case{"http://127.0.0.1@evil.com", false}, Case{"ftp://127.0.0.1", false},
                          Case{"127.0.0.1:80", false}, Case{"https://", false},
                          // Read as the connecting library reads them: short and hex forms of 127.0.0.1.
                          Case{"http://127.1:9000", true}, Case{"http://0x7f.1/", true},
                          Case{"http://[::ffff:8.8.8.8]/", false}})
        EXPECT_EQ(platform::is_safe_base_url(c.url), c.safe) << c.url;
}

TEST(PairingNonce, UrlSafeBase64Of32RandomBytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto n = make_nonce();
        // 32 bytes are 256 bits. At six bits a character that is 42 full characters and one more
        // for the last four bits, 43 in all without padding.
        EXPECT_TRUE(std::regex_match(n, std::regex("[A-Za-z0-9_-]{43}"))) << n;
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 20u);
    // RFC 4648's vectors, in the URL-safe alphabet without padding.
    struct Case {
        std::string in, out;
    };
    // The last row reaches the two characters in which the alphabets differ: fb ff bf splits into
    // 62, 63, 62, 63, which is "-_-_" here and "+/+/" in ordinary base64.
    for (const auto& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg"},
                          Case{"fooba", "Zm9vYmE"}, Case{"foobar", "Zm9vYmFy"}, Case{"\xfb\xff\xbf", "-_-_"}})
        EXPECT_EQ(util::base64url(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()), c.out) << c.in;
}

TEST(PairingMachineId, EachPlatformsSource) {
    // ioreg output as the tool prints it.
    const std::string ioreg = R"(+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000110, registered, matched>
    {
      "IOPlatformSerialNumber" = "C02XX"
      "IOPlatformUUID" = "9A3F1C2E-1111-4E5B-8C3D-ABCDEF012345"
      "IOPlatformUUID" = "SECOND"
    })";
    // The first match wins, so the "SECOND" line is ignored.
    EXPECT_EQ(detail::parse_ioreg_uuid(ioreg), "9A3F1C2E-1111-4E5B-8C3D-ABCDEF012345");
    EXPECT_EQ(detail::parse_ioreg_uuid(R"("IOPlatformUUID"="X")"), "X");
    // An empty value, a key without its quotes and a colon in place of the equals sign are each
    // refused.
    for (const char* bad : {"", R"("IOPlatformUUID" = "")", R"(IOPlatformUUID = "X")", R"("IOPlatformUUID" : "X")"})
        EXPECT_EQ(detail::parse_ioreg_uuid(bad), std::nullopt) << bad;

    // Surrounding blanks and the line ending are trimmed. What is blank after that counts as no
    // id, the same as no value at all.
    EXPECT_EQ(detail::machine_guid(std::string("  4c4c4544-0031  \r\n")), "4c4c4544-0031");
    EXPECT_EQ(detail::machine_guid(std::string(" \n")), std::nullopt);
    EXPECT_EQ(detail::machine_guid(std::nullopt), std::nullopt);

    // Linux: a UUID derived from the machine id, stable, never the raw value.
    const std::string raw = "0123456789abcdef0123456789abcdef";
    auto a = detail::app_specific_machine_id(raw + "\n");
    ASSERT_TRUE(a);
    // The pattern fixes the version digit at 4 and the variant digit at 8, 9, a or b, so the
    // result has the form of a version 4 UUID although it is derived and repeatable.
    EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << *a;
    EXPECT_EQ(a, detail::app_specific_machine_id(raw));
    EXPECT_NE(a, detail::app_specific_machine_id("fedcba9876543210fedcba9876543210"));
    // The dashes go first; otherwise they alone would make the two strings differ, even if the
    // digits were the raw id.
    std::string hex = *a;
    std::erase(hex, '-');
    EXPECT_NE(hex, raw);
    EXPECT_EQ(detail::app_specific_machine_id(" \n"), std::nullopt);

    TempDir dir;
    AccountContext ctx;
    ctx.os = platform::Os::Linux;
    ctx.machine_id_path = dir.str("missing");
    EXPECT_EQ(machine_id(ctx), std::nullopt);
    ctx.machine_id_path = dir.write("empty", "");
    EXPECT_EQ(machine_id(ctx), std::nullopt);
    ctx.os = platform::Os::Windows;
    EXPECT_EQ(machine_id(ctx), std::nullopt);
    // macOS through a stand-in ioreg on the search path.
    dir.write("ioreg", "#!/bin/sh\n[ \"$*\" = \"-rd1 -c IOPlatformExpertDevice\" ] || exit 3\ncat <<'X'\n" + ioreg + "\nX\n");
    // The script prints the sample only for exactly these arguments and exits 3 for others, so a
    // change in how ioreg is called shows up below as a missing id.
    std::filesystem::permissions(dir.str("ioreg"), std::filesystem::perms::owner_all);
    ctx.os = platform::Os::MacOS;
    ctx.search_path = dir.str();
    EXPECT_EQ(machine_id(ctx), "9A3F1C2E-1111-4E5B-8C3D-ABCDEF012345");
    // A tool that can't be found gives no id and doesn't throw.
    ctx.search_path = dir.str("nowhere");
    EXPECT_EQ(machine_id(ctx), std::nullopt);
}

TEST(PairingUrl, SignInAddressNamesThePlatform) {
    AccountContext ctx;
    ctx.web_base_url = "https://web.example";
    for (auto [os, slug] : {std::pair{platform::Os::MacOS, "macos"}, {platform::Os::Linux, "linux"},
                            {platform::Os::Windows, "windows"}}) {
        ctx.os = os;
        // The sample nonce holds both "-" and "_", the characters besides letters and digits that
        // a nonce may contain. They must reach the query unescaped.
        EXPECT_EQ(sign_in_url(ctx, "N-_1"), std::string("https://web.example/dashboard?pair=N-_1&platform=") + slug);
    }
}

TEST_F(PairingFixture, OpenCarriesTheMachineIdOnlyWhenKnown) {
    auto first = begin(ctx);
    EXPECT_EQ(first.url, "https://web.example/dashboard?pair=" + first.nonce + "&platform=linux");
    // Without this file there is no id to derive, and the second open must send null for it.
    std::filesystem::remove(ctx.machine_id_path);
    auto second = begin(ctx);
    auto opened = service.opened();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].nonce_hash, util::sha256_hex(first.nonce));
    EXPECT_EQ(opened[1].nonce_hash, util::sha256_hex(second.nonce));
    // make() writes the machine id file again, which was removed above. Asking with ctx before
    // that would give no id to compare with.
    EXPECT_EQ(opened[0].machine_id, machine_id(make()));
    EXPECT_TRUE(opened[1].machine_id.is_null());
    EXPECT_NE(first.nonce, second.nonce);
    // The machine's own name and its upload interval go along, for the site to show.
    char host[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends the name if it
    // is cut short.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(opened[0].hostname, host);
    // The context doesn't set an interval, so 120 is the default.
    EXPECT_EQ(opened[0].upload_interval, 120);
    auto named = ctx;
    named.hostname = "  build-box\n";
    named.upload_interval_seconds = 20;
    begin(named);
    EXPECT_EQ(service.opened().back().hostname, "build-box") << "the service keeps the name as shown";
    EXPECT_EQ(service.opened().back().upload_interval, 20);
    // An empty name isn't the same as one left alone: the first open sent the machine's own name,
    // while this one sends null.
    named.hostname = "";
    begin(named);
    EXPECT_TRUE(service.opened().back().hostname.is_null());
}

TEST_F(PairingFixture, WaitSurvivesFailedCollectsAndStoresTheTokenOnce) {
    auto begun = begin(ctx);
    // Four collects fail with 503 before the service answers properly. By the sixth request the
    // wait has been through all four failures and at least one "not ready" answer, and result must
    // still be -1.
    service.fail_next("/v1/pairing/collect", 4, 503);
    std::atomic<int> result = -1;
    std::thread waiter([&] { result = wait_for_token(ctx, begun, 30); });
    ASSERT_TRUE(eventually([&] { return service.requests("/v1/pairing/collect") >= 6; }));
    EXPECT_EQ(result, -1) << "not ready is not the end of the wait";
    ASSERT_TRUE(service.claim(begun.nonce, begun.user_code));
    waiter.join();
    EXPECT_EQ(result, 1);
    auto token = load(ctx.credentials);
    ASSERT_TRUE(token);
    EXPECT_TRUE(device_id(ctx.credentials));
    EXPECT_EQ(service.device_count(), 1);
    // The service hands the token out once: a second wait gets nothing.
    EXPECT_FALSE(wait_for_token(ctx, begun, 0.3));
    // The wait that got nothing must leave the stored token as it was.
    EXPECT_EQ(load(ctx.credentials), token);

    // The same machine pairing again keeps its device and gets a new token.
    auto again = begin(ctx);
    ASSERT_TRUE(service.claim(again.nonce, again.user_code));
    EXPECT_TRUE(wait_for_token(ctx, again, 10));
    // The machine id is the same, so the service finds the existing device and adds no second one.
    EXPECT_EQ(service.device_count(), 1);
    EXPECT_NE(load(ctx.credentials), token);
}

TEST_F(PairingFixture, WaitEndsOnStopOrDeadlineAndAServiceThatIsDown) {
    auto begun = begin(ctx);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(wait_for_token(ctx, begun, 30, stopped.get_token()));
    EXPECT_EQ(service.requests("/v1/pairing/collect"), 0) << "a stop before the first pass sends nothing";

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_token(ctx, begun, 0.3));
    // Only a lower bound: a "not ready" answer must not end the wait before its 0.3 seconds are
    // used up.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_GT(service.requests("/v1/pairing/collect"), 0);

    // A long wait stopped from another thread ends promptly, even inside a long pause.
    ctx.poll_interval_seconds = 60;
    std::stop_source later;
    std::atomic<bool> done = false;
    // The wait may last 630 seconds and pauses 60 between polls, so join can return promptly only
    // if the stop request wakes it from the pause.
    std::thread waiter([&] { done = !wait_for_token(ctx, begun, 630, later.get_token()); });
    ASSERT_TRUE(eventually([&] { return service.requests("/v1/pairing/collect") >= 2; }));
    later.request_stop();
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(is_paired(ctx.credentials));

    // Nobody listening: begin fails with the reach message; a wait just times out.
    auto down = ctx;
    // A loopback address passes the address check, so the error has to come from the failed
    // connection and not from the settings.
    down.api_base_url = "http://127.0.0.1:1";
    try {
        begin(down);
        ADD_FAILURE() << "began without a service";
    } catch (const PairingError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("could not reach the Kestrova API: ", 0), 0u) << e.what();
    }
    down.poll_interval_seconds = 0.05;
    // begin can't supply a Begun while the service is down, so one is made by hand. Connection
    // failures don't throw out of the wait; it returns false at its deadline.
    EXPECT_FALSE(wait_for_token(down, Begun{"n", "", "", ""}, 0.3));
}

// The wait for the token ends with it, or as soon as its owner asks it to stop.
TEST_F(PairingFixture, TheWaitEndsPairedOrWhenStopped) {
    ctx.poll_interval_seconds = 0.05;
    auto begun = begin(ctx);
    EXPECT_EQ(begun.url, sign_in_url(ctx, begun.nonce));
    EXPECT_EQ(nonce_hash_opened(), util::sha256_hex(begun.nonce));
    std::atomic<int> outcome = -1;
    // std::jthread hands its own stop token to the function, so request_stop on the thread reaches
    // wait_for_token.
    std::jthread waiting([&](std::stop_token stop) { outcome = wait_for_token(ctx, begun, 30, stop); });
    ASSERT_TRUE(service.claim(begun.nonce, begun.user_code));
    ASSERT_TRUE(eventually([&] { return outcome != -1; }));
    EXPECT_EQ(outcome, 1);
    EXPECT_TRUE(is_paired(ctx.credentials));

    outcome = -1;
    // The thread holds begun by reference. outcome is written after the first wait has returned,
    // so begun is no longer being read when it is replaced here.
    begun = begin(ctx);
    waiting = std::jthread([&](std::stop_token stop) { outcome = wait_for_token(ctx, begun, 30, stop); });
    const auto asked = std::chrono::steady_clock::now();
    waiting.request_stop();
    waiting.join();
    EXPECT_EQ(outcome, 0);
    // Five seconds is far below the 30 the wait was given, so it ended because of the stop and not
    // by its deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kestrova::account
