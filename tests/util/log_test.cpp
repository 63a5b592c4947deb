#include "util/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include "support/test_support.h"
#include <string>

namespace kestrova::util::log {
namespace {

// Captures what the logger writes through a memory stream.
struct Captured {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    Captured() { set_sink(f); }
    ~Captured() {
        set_sink(nullptr);
        std::fclose(f);
        std::free(buf);
    }
    std::string text() {
        std::fflush(f);
        return std::string(buf, len);
    }
};

TEST(Log, LevelsFilterAndLinesCannotBeForged) {
    Captured c;
    set_level(Level::Warning);
    info("engine", "hidden");
    warning("engine", "poll failed: x\n2026-01-01 INFO forged");
    set_level(Level::Info);
    const auto text = c.text();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find(" WARNING engine: poll failed: x\\x0a2026-01-01 INFO forged\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(Log, EpisodeLogsOnceUntilItClears) {
    Captured c;
    Episode e("store", "write");
    EXPECT_TRUE(e.failed("disk full"));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(e.failed("disk full"));
    EXPECT_TRUE(e.failing());
    e.succeeded();
    e.succeeded();
    EXPECT_FALSE(e.failing());
    EXPECT_TRUE(e.failed("disk full"));
    const auto text = c.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_NE(text.find("write recovered after 6 failed attempt(s)"), std::string::npos) << text;
}

// The agent's file: a full file moves aside, old files shift up, the oldest beyond `keep` goes.
TEST(Log, FileSinkRotatesBySize) {
    kestrova::testing::TempDir dir;
    const auto path = dir.str("sub/kestrova.log");
    ASSERT_TRUE(set_file_sink(path, 300, 2));
    for (int i = 0; i < 40; ++i) info("agent", "line " + std::to_string(i) + std::string(40, 'x'));
    set_sink(nullptr);
    auto read = [](const std::string& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto current = read(path), older = read(path + ".1"), oldest = read(path + ".2");
    EXPECT_FALSE(std::filesystem::exists(path + ".3"));
    EXPECT_NE(current.find("line 39x"), std::string::npos);
    EXPECT_FALSE(older.empty());
    EXPECT_FALSE(oldest.empty());
    for (const auto* text : {&current, &older, &oldest}) EXPECT_LE(text->size(), 300u);
    // Nothing in between was lost: the three files hold a run of consecutive lines.
    auto first_line = [](const std::string& text) { return std::stoi(text.substr(text.find("line ") + 5)); };
    EXPECT_EQ(first_line(older), first_line(oldest) + static_cast<int>(std::count(oldest.begin(), oldest.end(), '\n')));
    EXPECT_EQ(first_line(current), first_line(older) + static_cast<int>(std::count(older.begin(), older.end(), '\n')));
    // A file that cannot be made leaves the sink as it was.
    EXPECT_FALSE(set_file_sink(path + "/inside.log", 10, 1));
}

}  // namespace
}  // namespace kestrova::util::log
