#include "platform/open_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "support/test_support.h"

using namespace kestrova::platform;
using kestrova::testing::TempDir;

namespace {

TEST(OpenUrl, OnlyWebAddressesWithoutSpacesAreOpenable) {
    const struct {
        const char* url;
        bool openable;
    } cases[] = {
        {"http://127.0.0.1:8420", true},
        {"https://example.com/dashboard?pair=abc_-&platform=linux", true},
        {"ftp://example.com", false},
        {"file:///etc/passwd", false},
        {"--help", false},
        {"http://", false},
        {"https://exa mple.com", false},
        {"https://example.com/\n--x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
}

TEST(OpenUrl, RunsTheOpenerOnThePathWithTheAddressAsItsOneArgument) {
    TempDir dir;
    const std::string seen = (dir.path() / "seen").string();
    const std::string opener = (dir.path() / "xdg-open").string();
    {
        std::ofstream f(opener);
        f << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << seen << ".tmp' && mv '" << seen << ".tmp' '" << seen
          << "'\n";
    }
    ::chmod(opener.c_str(), 0755);

    ASSERT_TRUE(open_url("http://127.0.0.1:8420", dir.path().string()));
    ASSERT_TRUE(kestrova::testing::eventually([&] { return std::ifstream(seen).good(); }));
    EXPECT_EQ(kestrova::testing::read_file(seen), "1|http://127.0.0.1:8420");

    EXPECT_FALSE(open_url("--help", dir.path().string()));
}

TEST(OpenUrl, NoOpenerIsNotAnError) {
    TempDir dir;
    EXPECT_FALSE(open_url("http://127.0.0.1:8420", dir.path().string()));
}

}  // namespace
