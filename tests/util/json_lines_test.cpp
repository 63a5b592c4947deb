#include "util/json_lines.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.h"

using namespace kestrova::util::jsonl;
using kestrova::testing::TempDir;

namespace {

std::vector<std::string> read_all(LineReader& reader) {
    std::vector<std::string> out;
    std::string_view line;
    while (reader.next(line)) out.emplace_back(line);
    return out;
}

// A log with short lines around lines of every awkward length: longer than the read buffer but
// within the cap, exactly the cap, just over it, and far over it with no "\n" at the end.
struct LongLines : ::testing::Test {
    TempDir dir;
    std::string path = dir.str("log.jsonl");
    std::string two_mb = std::string(2 * 1024 * 1024, 'a');
    std::string at_cap = std::string(MAX_LINE_BYTES, 'b');
    std::vector<std::string> kept = {"{\"n\":1}", two_mb, "{\"n\":2}", at_cap, "{\"n\":3}", "{\"n\":4}"};

    void SetUp() override {
        std::ofstream out(path, std::ios::binary);
        out << kept[0] << '\n' << kept[1] << '\n' << kept[2] << '\n' << kept[3] << '\n';
        out << std::string(MAX_LINE_BYTES + 1, 'c') << '\n' << kept[4] << '\n' << kept[5] << '\n';
        out << std::string(MAX_LINE_BYTES + 3 * 1024 * 1024, 'd');  // the last line, unfinished
    }
};

TEST_F(LongLines, OverLongLinesArePassedOverWithoutBeingHeld) {
    {
        LineReader reader(path);
        EXPECT_EQ(read_all(reader), kept);
        EXPECT_EQ(reader.passed_over(), 2u);
        EXPECT_FALSE(reader.read_failed());
        // The longest line handed out had to be held once, and nothing more than that.
        EXPECT_LT(reader.peak_buffer_bytes(), MAX_LINE_BYTES + 2 * 1024 * 1024);
    }
    // Passing over costs no more than the read buffer, however long the line.
    std::ofstream(path, std::ios::binary) << "{\"n\":1}\n" << std::string(3 * MAX_LINE_BYTES, 'e');
    LineReader reader(path);
    EXPECT_EQ(read_all(reader), std::vector<std::string>{"{\"n\":1}"});
    EXPECT_EQ(reader.passed_over(), 1u);
    EXPECT_LT(reader.peak_buffer_bytes(), 2u * 1024 * 1024);
}

TEST_F(LongLines, RangesTogetherReadEveryLineOnce) {
    const auto size = std::filesystem::file_size(path);
    // Cuts inside short lines, inside long ones and on line starts.
    for (std::uint64_t cut : {std::uint64_t{3}, std::uint64_t{9}, std::uint64_t{1024 * 1024},
                              std::uint64_t{MAX_LINE_BYTES}, std::uint64_t{MAX_LINE_BYTES + 2 * 1024 * 1024 + 40},
                              size / 2, size - 5}) {
        LineReader first(path, 0, cut), second(path, cut, UINT64_MAX);
        auto lines = read_all(first);
        auto rest = read_all(second);
        lines.insert(lines.end(), rest.begin(), rest.end());
        EXPECT_EQ(lines, kept) << "cut at " << cut;
        EXPECT_LT(second.peak_buffer_bytes(), MAX_LINE_BYTES + 2 * 1024 * 1024) << "cut at " << cut;
    }
}

}  // namespace
