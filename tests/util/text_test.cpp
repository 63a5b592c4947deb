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

}  // namespace
