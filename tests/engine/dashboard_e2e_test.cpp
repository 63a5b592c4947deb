// `kestrova dashboard` over a real socket on what the real monitor records: a running stand-in
// priced live by the real ccusage from packaging/vendor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "monitor_fixture.h"

#include "support/claude_log.h"

using namespace kestrova::testing::e2e;
using kestrova::testing::claude_reply_line;
using kestrova::util::Json;
namespace util = kestrova::util;

namespace {

// The body of a GET, or "" when there is no answer.
std::string http_get(int port, const std::string& target) {
    // Every failure on the way, from a refused connection to a reply without a blank line, ends in
    // "", so callers check the body and not an error code.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Limits each recv rather than the whole exchange, so a slow reply is still read to its end
    // while bytes keep coming.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[65536];
        // The request does not ask for the connection to be closed. The loop therefore ends when
        // the server closes it (0) or when the timeout expires (-1).
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    auto end = raw.find("\r\n\r\n");
    return end == std::string::npos ? "" : raw.substr(end + 4);
}

struct DashboardE2E : MonitorTest {
    void SetUp() override {
        MonitorTest::SetUp();
        price_with_real_ccusage();
    }
};

TEST_F(DashboardE2E, AnOpenSessionIsServedWithItsLiveCost) {
    if (HasFatalFailure()) return;
    auto m = monitor();
    auto claude = tool("claude", {});
    Row row;
    ASSERT_TRUE(eventually([&] {
        auto rows = rows_of(db, claude.pid());
        if (rows.size() == 1) row = rows[0];
        return rows.size() == 1;
    })) << read_file(err(1));
    auto started = *util::parse_instant(*row["started_at"]);
    const auto dir = kestrova::testing::claude_project_dir(home, project);
    fs::create_directories(dir);
    std::ofstream(dir / "conv-live.jsonl") << kestrova::testing::jsonl({
        claude_reply_line(kestrova::testing::claude_timestamp(started + 100ms), "m-1", 1000, 400, 0, 0, "conv-live"),
        claude_reply_line(kestrova::testing::claude_timestamp(started + 400ms), "m-2", 500, 600, 0, 0, "conv-live"),
    });
    // Both replies are stamped ahead of the clock when written; waiting until 1500 ms after the
    // start puts the stamps at 100 and 400 ms in the past before the dashboard reads them.
    kestrova::testing::sleep_until_clock(started + 1500ms);

    auto env_dash = env();
    env_dash["KESTROVA_VENDOR_DIR"] = kestrova::testing::CCUSAGE_VENDOR;
    // Port 0 lets the system pick a free port, so the number has to be read back from the printed
    // address.
    Child dash({KESTROVA_BIN, "dashboard", "--no-browser", "--port", "0"}, tmp.path(), env_dash,
               tmp.path() / "dash.out", tmp.path() / "dash.err");
    int port = 0;
    ASSERT_TRUE(eventually([&] {
        std::smatch match;
        std::string text = read_file(tmp.path() / "dash.out");
        if (std::regex_search(text, match, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) port = std::stoi(match[1]);
        return port != 0;
    })) << read_file(tmp.path() / "dash.err");

    // Parsing without exceptions turns an empty or broken body into a discarded value, and the
    // next line then fails with the dashboard's own errors.
    auto payload = Json::parse(http_get(port, "/api/sessions"), nullptr, false);
    ASSERT_FALSE(payload.is_discarded()) << read_file(tmp.path() / "dash.err");
    ASSERT_EQ(payload["sessions"].size(), 1u) << payload.dump(2);
    const auto& r = payload["sessions"][0];
    EXPECT_EQ(r["is_live"], true);
    EXPECT_EQ(r["status"], "live");
    EXPECT_EQ(r["conversation_id"], "conv-live");
    EXPECT_GT(r["cost_usd"].get<double>(), 0.0);
    // One session is live, so the live total must equal its cost; 1e-4 leaves room for rounding.
    EXPECT_NEAR(payload["totals"]["live_cost_total"].get<double>(), r["cost_usd"].get<double>(), 1e-4);
    // The cost of an open session counts in the live total and stays out of total_cost.
    EXPECT_EQ(payload["totals"]["total_cost"].get<double>(), 0.0);

    dash.signal(SIGTERM);
    EXPECT_EQ(dash.wait(), 0);
    EXPECT_NE(read_file(tmp.path() / "dash.out").find("\nkestrova: stopping dashboard.\n"), std::string::npos);
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);
}

}  // namespace
