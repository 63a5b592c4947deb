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
