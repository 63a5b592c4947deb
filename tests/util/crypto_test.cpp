#include <gtest/gtest.h>

#include <set>
#include <stop_token>
#include <thread>

#include "util/base64.h"
#include "util/crypto.h"
#include "util/expected.h"
#include "util/lifecycle.h"

namespace kestrova::util {
namespace {

std::string hex(const unsigned char* d, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

// RFC 4231's test cases 1, 2 and 6 (a key longer than the block is hashed first).
TEST(HmacSha256, KnownAnswers) {
    struct Case {
        std::string key, data;
        const char* want;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        const auto mac = hmac_sha256(c.key, c.data);
        EXPECT_EQ(hex(mac.data(), mac.size()), c.want) << c.data;
    }
}

TEST(RandomBytes, FillsTheWholeBufferDifferentlyEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        unsigned char b[64] = {};
        ASSERT_TRUE(random_bytes(b, sizeof b));
        seen.insert(hex(b, sizeof b));
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(Blake2b, SevenByteDigestAndSizesOutOfRange) {
    unsigned char d[7];
    ASSERT_TRUE(blake2b(d, sizeof d, "abc"));
    // The 7-byte output is its own function of the input, not a cut 64-byte one.
    unsigned char full[64];
    ASSERT_TRUE(blake2b(full, sizeof full, "abc"));
    EXPECT_EQ(hex(full, 64),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    EXPECT_NE(hex(d, 7), hex(full, 7));
    unsigned char none[1];
    EXPECT_FALSE(blake2b(none, 0, "abc"));
    unsigned char big[65];
    const auto too_big = blake2b(big, sizeof big, "abc");
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "BLAKE2b output must be 1 to 64 bytes");
}

// One codec for every reader: what an encoder writes round-trips; anything else is refused.
TEST(Base64, StrictTable) {
    using A = Base64Alphabet;
    using P = Base64Padding;
    struct Case {
        std::string text;
        A alphabet;
        P padding;
        std::optional<std::string> want;
    } cases[] = {
        // RFC 4648's test vectors.
        {"", A::Standard, P::Required, ""},
        {"Zg==", A::Standard, P::Required, "f"},
        {"Zm8=", A::Standard, P::Required, "fo"},
        {"Zm9v", A::Standard, P::Required, "foo"},
        {"Zm9vYg==", A::Standard, P::Required, "foob"},
        {"Zm9vYmE=", A::Standard, P::Required, "fooba"},
        {"Zm9vYmFy", A::Standard, P::Required, "foobar"},
        // Both alphabets, each refusing the other's two letters.
        {"-_8=", A::UrlSafe, P::Required, "\xfb\xff"},
        {"+/8=", A::Standard, P::Required, "\xfb\xff"},
        {"+/8=", A::UrlSafe, P::Required, std::nullopt},
        {"-_8=", A::Standard, P::Required, std::nullopt},
        // Padding: required, forbidden or either.
        {"Zg", A::Standard, P::Required, std::nullopt},
        {"Zg", A::Standard, P::None, "f"},
        {"Zg==", A::Standard, P::None, std::nullopt},
        {"Zg", A::UrlSafe, P::Optional, "f"},
        {"Zg==", A::UrlSafe, P::Optional, "f"},
        {"Zm8", A::UrlSafe, P::Optional, "fo"},
        // Padding misplaced, too long or too short, and a lone character in the last group.
        {"Zg=", A::Standard, P::Optional, std::nullopt},
        {"Zg===", A::Standard, P::Optional, std::nullopt},
        {"Zm8==", A::Standard, P::Optional, std::nullopt},
        {"Zm9v====", A::Standard, P::Optional, std::nullopt},
        {"Z===", A::Standard, P::Optional, std::nullopt},
        {"Zm9vY", A::Standard, P::Optional, std::nullopt},
        {"Zg==Zg==", A::Standard, P::Required, std::nullopt},
        {"=Zg=", A::Standard, P::Required, std::nullopt},
        // Bits past the last byte are zero when an encoder writes them (libcrypto's decoder took
        // "Zh==" for "f").
        {"Zh==", A::Standard, P::Required, std::nullopt},
        {"Zm9=", A::Standard, P::Required, std::nullopt},
        // Characters outside the alphabet, white space included.
        {"Zm9v\n", A::Standard, P::Required, std::nullopt},
        {"Zm 9v", A::Standard, P::Optional, std::nullopt},
        {"Zm9v!A==", A::Standard, P::Required, std::nullopt},
        {std::string("Zm\0v", 4), A::Standard, P::Required, std::nullopt},
        {"\xc3\xa9\xc3\xa9", A::Standard, P::Required, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_decode(c.text, c.alphabet, c.padding), c.want) << "\"" << c.text << "\"";
        if (c.want && c.padding != P::Optional) {
            EXPECT_EQ(base64_encode(*c.want, c.alphabet, c.padding), c.text) << "\"" << c.text << "\"";
        }
    }
    // Every byte value and every length of the last group round-trips.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t n = 0; n <= all.size(); n += 1 + n / 8)
        for (auto a : {A::Standard, A::UrlSafe})
            for (auto p : {P::Required, P::None}) {
                const std::string data = all.substr(0, n);
                EXPECT_EQ(base64_decode(base64_encode(data, a, p), a, p), data) << n;
            }
    const unsigned char d[] = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64url(d, 2), "-_8");
    EXPECT_EQ(base64url(d, 3), "-_-_");
}

TEST(Expected, ValueOrError) {
    auto half = [](int n) -> Expected<int, std::string> {
        if (n % 2) return unexpected(std::string("odd"));
        return n / 2;
    };
    ASSERT_TRUE(half(4));
    EXPECT_EQ(*half(4), 2);
    EXPECT_FALSE(half(3));
    EXPECT_EQ(half(3).error(), "odd");
    EXPECT_EQ(half(3).value_or(-1), -1);
    EXPECT_THROW((void)half(3).value(), std::logic_error);
    EXPECT_THROW((void)half(4).error(), std::logic_error);
}

// A job that returns is stopped; one that throws is stopped with the error as its reason; either
// way it has ended. The one wait ends at once when asked to stop.
TEST(Service, EndsStoppedWithItsReasonAndTheWaitEndsAtTheStop) {
    Service quiet("kestrova-test", [](std::stop_token, Service& self) { self.running(); });
    quiet.start();
    quiet.join();
    EXPECT_TRUE(quiet.ended());
    EXPECT_EQ(quiet.status().state, ServiceState::Stopped);
    EXPECT_EQ(quiet.status().reason, "");

    Service broken("kestrova-test", [](std::stop_token, Service&) { throw std::runtime_error("disk full"); });
    broken.start();
    broken.join();
    EXPECT_EQ(broken.status().state, ServiceState::Stopped);
    EXPECT_EQ(broken.status().reason, "disk full");

    bool waited_all = true;
    Service waiting("kestrova-test", [&](std::stop_token halt, Service& self) {
        self.running();
        waited_all = wait_for(halt, std::chrono::hours(1));
    });
    waiting.start();
    while (waiting.status().state != ServiceState::Running) std::this_thread::yield();
    EXPECT_FALSE(waiting.ended());
    waiting.request_stop();
    waiting.join();  // not an hour
    EXPECT_FALSE(waited_all);
    EXPECT_TRUE(wait_for(std::stop_token{}, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace kestrova::util
