#include "util/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

}  // namespace
}  // namespace kestrova::util::log
