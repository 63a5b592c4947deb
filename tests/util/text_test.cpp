#include "util/text.h"

#include <gtest/gtest.h>

using namespace kestrova::util;

namespace {

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"claude", "claude"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"a\xff" "b", "a" + R + "b"},
        {"\xc3", R},                              // cut short at the end
        {"\xe2\x82" "x", R + "x"},                // one replacement for a cut-short sequence
        {"\xc0\xaf", R + R},                      // overlong
        {"\xed\xa0\x80", R + R + R},              // surrogate
        {"\xf4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_utf8(c.in), c.out);
        EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.in)));
    }
}

TEST(Text, ControlCharactersBecomeVisibleEscapes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"/x/claude\n2026-01-01T00:00:00+00:00  session_started", "/x/claude\\x0a2026-01-01T00:00:00+00:00  session_started"},
        {"\x1b[2J\r\t", "\\x1b[2J\\x0d\\x09"},
        {std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"caf\xc3\xa9 ~ /src", "caf\xc3\xa9 ~ /src"},  // printable text, UTF-8 included, unchanged
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out);
}

}  // namespace

#include "util/crypto.h"

TEST(Sha256, KnownDigestsAcrossBlockEdges) {
    struct Case {
        std::string data;
        const char* want;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: padding needs a second block
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(kestrova::util::sha256_hex(c.data), c.want) << c.data.size() << " bytes";
}


TEST(Sha1, KnownDigestsAcrossBlockEdges) {
    auto hex = [](const std::array<std::uint8_t, 20>& d) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (std::uint8_t b : d) {
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        }
        return out;
    };
    struct Case {
        std::string data;
        const char* want;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: padding needs a second block
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(kestrova::util::sha1(c.data)), c.want) << c.data.size() << " bytes";
}
