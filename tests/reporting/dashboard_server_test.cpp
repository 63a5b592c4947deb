// The dashboard server over real sockets on an OS-chosen loopback port.
#include "reporting/dashboard/server.h"

#include "config/version.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <iostream>
#include <thread>

#include "platform/peer_user.h"
#include "reporting/payload.h"
#include "usage/shared_caches.h"
#include "report_fixture.h"

using namespace kestrova;
using namespace kestrova::reporting;
using dashboard::BindError;
using dashboard::DashboardServer;
using kestrova::testing::claude_entry;
using kestrova::testing::iso_ago;
using kestrova::testing::local_iso;
using util::Json;
using namespace kestrova::util::literals;

namespace {

struct Reply {
    std::string raw;  // everything the server sent before closing
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return "";
    }
};

// Sends `request` as it is and reads until the server closes the connection.
Reply exchange(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Reply r;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        ADD_FAILURE() << "cannot connect to port " << port;
        return r;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) r.raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto end = r.raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    std::istringstream head(r.raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    r.status = std::stoi(line.substr(line.find(' ') + 1, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(": ");
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    r.body = r.raw.substr(end + 4);
    return r;
}

struct ServerFixture : kestrova::testing::ReportFixture {
    std::string db_path = home.str("data/k.db");
    std::unique_ptr<DashboardServer> server;
    std::thread serving;

    void start(const std::string& path) {
        server = std::make_unique<DashboardServer>(ctx, path, "127.0.0.1", 0);
        server->bind();
        serving = std::thread([this] { server->serve(); });
    }
    void SetUp() override {
        answer("codex", Json::array());
        start(db_path);
    }
    void TearDown() override {
        server->stop();
        serving.join();
    }

    Reply get(const std::string& target, const std::string& host = "") {
        std::string h = host.empty() ? "127.0.0.1:" + std::to_string(server->port()) : host;
        return exchange(server->port(), "GET " + target + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n");
    }
    Json api(const std::string& query = "") {
        auto r = get("/api/sessions" + query);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        return Json::parse(r.body);
    }
};

TEST_F(ServerFixture, RoutesAnswerWithTheirStatusTypeAndBody) {
    const std::string page(dashboard::page_html());
    ASSERT_NE(std::string(dashboard::icon_svg()).find("<svg"), std::string::npos);
    const std::string port = std::to_string(server->port());
    struct Case {
        std::string request;  // the request line and headers, without the blank line
        int status;
        std::string type;
        std::string body;  // "*" for any
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port, 200, "text/html; charset=utf-8", page},
        {"GET /?date=2026-01-01&x HTTP/1.1\r\nHost: localhost:" + port, 200, "text/html; charset=utf-8", page},
        {"GET / HTTP/1.1\r\nHost: [::1]:" + port, 200, "text/html; charset=utf-8", page},
        // The packaged icon, for the page's link and for a browser's own guess.
        {"GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1:" + port, 200, "image/svg+xml", std::string(dashboard::icon_svg())},
        {"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:" + port, 200, "image/svg+xml", std::string(dashboard::icon_svg())},
        {"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + port, 404, "text/plain", "not found"},
        {"GET /api/sessions/ HTTP/1.1\r\nHost: 127.0.0.1:" + port, 404, "text/plain", "not found"},
        {"GET /api HTTP/1.1\r\nHost: 127.0.0.1:" + port, 404, "text/plain", "not found"},
        {"GET /api/range?from=2026-01-01&to=2026-01-03 HTTP/1.1\r\nHost: 127.0.0.1:" + port, 200, "application/json",
         "*"},
        {"GET /api/range?from=2026-02-01&to=2026-01-01 HTTP/1.1\r\nHost: 127.0.0.1:" + port, 400, "text/plain",
         "from is after to"},
        {"GET /api/range?from=2026-01-01 HTTP/1.1\r\nHost: 127.0.0.1:" + port, 400, "text/plain",
         "to must be a date, YYYY-MM-DD"},
        // A page of rows is asked for by whole numbers.
        {"GET /api/sessions?offset=-1 HTTP/1.1\r\nHost: 127.0.0.1:" + port, 400, "text/plain",
         "offset must be a whole number, not '-1'"},
        {"GET /api/sessions?limit=1e3 HTTP/1.1\r\nHost: 127.0.0.1:" + port, 400, "text/plain",
         "limit must be a whole number, not '1e3'"},
        {"GET /api/sessions?limit=99999999999 HTTP/1.1\r\nHost: 127.0.0.1:" + port, 400, "text/plain",
         "limit must be a whole number, not '99999999999'"},
        {"POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 0", 501, "text/plain",
         "unsupported method"},
        // A page elsewhere reaching us through a rebound name, or another port's name.
        {"GET /api/sessions HTTP/1.1\r\nHost: attacker.example:" + port, 403, "text/plain", "forbidden"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1", 403, "text/plain", "forbidden"},
        {"GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1", 403, "text/plain", "forbidden"},
        {"GET /api/sessions HTTP/1.0", 403, "text/plain", "forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto r = exchange(server->port(), c.request + "\r\n\r\n");
        EXPECT_EQ(r.status, c.status);
        if (c.type != "*") {
            EXPECT_EQ(r.header("Content-Type"), c.type);
        }
        if (c.body != "*") {
            EXPECT_EQ(r.body, c.body);
        }
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        // One request per connection, and nothing that widens who may read the answer.
        EXPECT_EQ(r.header("Connection"), "close");
        for (const auto& [name, value] : r.headers)
            EXPECT_TRUE(name == "Content-Type" || name == "Content-Length" || name == "Connection") << name;
    }
    // GET only; a HEAD answer carries no body, so it is checked apart.
    EXPECT_EQ(exchange(server->port(), "HEAD / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n").status, 501);
}

TEST_F(ServerFixture, ApiAnswersForTheAskedDateOrToday) {
    const std::string today = util::today_local().text();
    for (const std::string query : {"", "?date=", "?other=1"}) EXPECT_EQ(api(query)["date"], today) << query;
    EXPECT_EQ(api("?date=2026-07-15&date=2026-07-16")["date"], "2026-07-15");
    // A real date asks the conversation listing; text that is no date gets an empty day under
    // that text and asks nothing.
    answer("codex", Json::array());
    const int before_date = runs("codex");
    api("?date=2026-07-15");
    const int before = runs("codex");
    ASSERT_GT(before, before_date);
    for (const char* text : {"not-a-date", "2026-13-45", "2026-02-30", "2026-7-15", "2026-07-15T00:00:00"}) {
        SCOPED_TRACE(text);
        auto bad = api(std::string("?date=") + text);
        EXPECT_EQ(bad["date"], text);
        EXPECT_EQ(bad["sessions"], Json::array());
        EXPECT_EQ(bad["per_tool"], Json::object());
        EXPECT_EQ(bad["hidden_noise_count"], 0);
        for (const auto& [k, v] : bad["totals"].items())
            if (k != "unpriced_models" && k != "headline") {
                EXPECT_EQ(v, 0) << k;
            }
        EXPECT_EQ(bad["totals"]["unpriced_models"], Json::array());
        EXPECT_EQ(bad["totals"]["headline"], "");  // no day, so no figure of one
    }
    EXPECT_EQ(runs("codex"), before);
}

TEST_F(ServerFixture, ApiSendsThePayloadOfTheDay) {
    const std::string day = "2026-07-15";
    // Noise only on the 14th; on the 15th a row paid for without tokens and one listed row.
    for (const char* status : {"lost", "duplicate", "too_short"})
        row("Aider", local_iso("2026-07-14"_day, 10), local_iso("2026-07-14"_day, 10, 0, 30), {{"enrichment_status", std::string(status)}});
    row("Claude Code", local_iso("2026-07-15"_day, 10), local_iso("2026-07-15"_day, 10, 5),
        {{"enrichment_status", std::string("matched")}, {"cost_usd", 0.5}, {"tokens_total", std::int64_t{0}}});
    row("Aider", local_iso("2026-07-15"_day, 11), local_iso("2026-07-15"_day, 11, 5),
        {{"enrichment_status", std::string("matched")}, {"cost_usd", 0.25}, {"tokens_total", std::int64_t{100}}},
        Json{{"repo", "/home/u/caf\u00e9"}});

    auto noise = api("?date=2026-07-14");
    EXPECT_EQ(noise["sessions"], Json::array());
    EXPECT_EQ(noise["hidden_noise_count"], 3);

    auto r = get("/api/sessions?date=" + day);
    // The exact text the reporting layer builds for a page: keys in order, non-ASCII escaped.
    EXPECT_EQ(r.body, build_payload(ctx, db(), "2026-07-15"_day, false, {}, true, RowWindow{}).text());
    EXPECT_NE(r.body.find("caf\\u00e9"), std::string::npos);
    auto p = Json::parse(r.body);
    ASSERT_EQ(p["sessions"].size(), 1u);
    EXPECT_EQ(p["sessions"][0]["tool"], "Aider");
    EXPECT_EQ(p["totals"]["total_cost"], 0.75);
    EXPECT_EQ(p["totals"]["active_tools"], 2);
    // The hours hold the day's whole cost, the row paid for without tokens too.
    ASSERT_EQ(p["cost_by_hour"].size(), 24u);
    double hours = 0;
    std::map<std::string, double> by_tool;
    for (const auto& h : p["cost_by_hour"])
        for (const auto& [tool, cost] : h["cost_by_tool"].items()) {
            hours += cost.get<double>();
            by_tool[tool] += cost.get<double>();
        }
    EXPECT_NEAR(hours, 0.75, 1e-9);
    EXPECT_NEAR(by_tool["Claude Code CLI"], 0.5, 1e-9);
    EXPECT_FALSE(build_payload(ctx, db(), "2026-07-15"_day).to_json().contains("cost_by_hour"));
}

TEST_F(ServerFixture, ApiListsAPageOfRowsAskedByOffsetLimitAndFilter) {
    const util::Day day = "2026-07-15"_day;
    for (int c = 0; c < 7; ++c)
        row(c % 2 ? "Aider" : "Claude Code", local_iso(day, 10, c), local_iso(day, 10, c, 30),
            {{"enrichment_status", std::string("matched")}, {"cost_usd", 0.5}, {"tokens_total", std::int64_t{10 + c}}},
            Json{{"repo", "/home/u/r" + std::to_string(c)}});
    auto tokens = [](const Json& p) {
        std::vector<int> out;
        for (const auto& r : p["sessions"]) out.push_back(r["tokens_total"].get<int>() - 10);
        return out;
    };
    auto p = api("?date=2026-07-15");
    EXPECT_EQ(p["sessions_total"], 7);
    EXPECT_EQ(p["sessions_offset"], 0);
    EXPECT_EQ(tokens(p), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    const struct {
        std::string query;
        std::vector<int> rows;
        int total;
    } cases[] = {
        {"&offset=2&limit=3", {2, 3, 4}, 7},
        {"&offset=5", {5, 6}, 7},
        {"&offset=9", {}, 7},
        {"&limit=0", {}, 7},
        {"&limit=2&rows=all", {0, 1, 2, 3, 4, 5, 6}, 7},
        {"&limit=3", {4, 5, 6}, 7},  // unasked, the newest rows
        {"&tool=Aider&limit=2", {3, 5}, 3},
        {"&tool=Aider&limit=2&offset=0", {1, 3}, 3},
        {"&q=R5%20aider", {5}, 1},
        {"&q=claude+code&offset=1", {2, 4, 6}, 4},
    };
    for (const auto& c : cases) {
        auto page = api("?date=2026-07-15" + c.query);
        EXPECT_EQ(tokens(page), c.rows) << c.query;
        EXPECT_EQ(page["sessions_total"], c.total) << c.query;
        // The day's figures whatever the page.
        EXPECT_EQ(page["totals"], p["totals"]) << c.query;
        EXPECT_EQ(page["per_tool"], p["per_tool"]) << c.query;
        EXPECT_EQ(page["cost_by_hour"], p["cost_by_hour"]) << c.query;
    }
    EXPECT_EQ(api("?date=not-a-date")["sessions_total"], 0);
}

// A day's answer is kept while nothing it is made of changes: a row written since is in the next
// one, and today's plan limits are worked out for every answer.
TEST_F(ServerFixture, AKeptDayFollowsTheDatabaseAndTodaysLimitsTheClock) {
    server->stop();
    serving.join();
    usage::SharedCaches services(settings, home.path() / "views");
    ctx.usage_services = &services;
    start(db_path);
    const auto day = "2026-07-15"_day;
    const auto with = [&](const char* tool, int hour) {
        row(tool, local_iso(day, hour), local_iso(day, hour, 5),
            {{"enrichment_status", std::string("matched")}, {"cost_usd", 0.25}, {"tokens_total", std::int64_t{100}}});
    };
    with("Aider", 10);
    auto first = get("/api/sessions?date=" + day.text());
    EXPECT_EQ(first.body, build_payload(ctx, db(), day, false, {}, true, RowWindow{}).text());
    with("Aider", 11);
    auto second = get("/api/sessions?date=" + day.text());
    EXPECT_EQ(second.body, build_payload(ctx, db(), day, false, {}, true, RowWindow{}).text());
    EXPECT_EQ(Json::parse(second.body)["sessions"].size(), 2u);

    auto now = api();
    util::process_clock().run_from(util::now() + std::chrono::seconds(2));  // the clock moves on; nothing else does
    auto later = api();
    ASSERT_TRUE(now.contains("limits") && later.contains("limits"));
    EXPECT_GT(later["limits"]["now"].get<std::int64_t>(), now["limits"]["now"].get<std::int64_t>());
    later.erase("limits");
    now.erase("limits");
    EXPECT_EQ(later, now);
    server->stop();
    serving.join();
    ctx.usage_services = nullptr;
    start(db_path);
}

TEST_F(ServerFixture, AnOpenSessionCarriesLiveCost) {
    auto open = row("Claude Code", iso_ago(600));
    answer("claude", Json::array({claude_entry("conv-live", iso_ago(500), iso_ago(10), 300, 0.75)}));
    auto day = util::local_date(*util::parse_instant(*db().get_session(open)->text("started_at")));
    auto p = api("?date=" + day.text());
    ASSERT_EQ(p["sessions"].size(), 1u);
    EXPECT_EQ(p["sessions"][0]["is_live"], true);
    EXPECT_EQ(p["totals"]["live_cost_total"], 0.75);
    EXPECT_EQ(p["totals"]["total_cost"], 0.0);
}

TEST_F(ServerFixture, ASecondServerOnThePortFailsAtOnce) {
    DashboardServer second(ctx, db_path, "127.0.0.1", server->port());
    EXPECT_THROW(second.bind(), BindError);
    DashboardServer nowhere(ctx, db_path, "192.0.2.1", 0);  // an address this machine lacks
    EXPECT_THROW(nowhere.bind(), BindError);
    EXPECT_EQ(get("/").status, 200);
}

TEST_F(ServerFixture, AFailedPayloadClosesWithoutAnAnswerAndServingGoesOn) {
    TearDown();
    // The database's folder cannot be made while a file holds its name.
    const std::string blocked = home.write("blocked", "a file");
    start(blocked + "/k.db");
    EXPECT_EQ(get("/api/sessions").raw, "");
    EXPECT_EQ(get("/").status, 200);
    std::filesystem::remove(blocked);
    EXPECT_EQ(api()["date"], util::today_local().text());  // a new connection per request: the fix is seen
}

TEST(DashboardServer, StopsBeforeOrWhileServing) {
    kestrova::testing::TempDir home;
    auto settings = config::load_settings({{"HOME", home.str()}});
    detection::DetectorMap none;
    ReportContext ctx{settings, none};
    DashboardServer early(ctx, home.str("k.db"), "127.0.0.1", 0);
    early.bind();
    early.stop();
    early.serve();  // returns at once
    DashboardServer s(ctx, home.str("k.db"), "127.0.0.1", 0);
    s.bind();
    EXPECT_EQ(s.url(), "http://127.0.0.1:" + std::to_string(s.port()) + "/");
    std::thread t([&] { s.serve(); });
    s.stop();
    t.join();
}

// Any user on the machine can reach the port; only the agent's own user is answered.
// Clients that open a connection and trickle their request hold nobody up: the owner's request
// is answered while all twenty are still connected, and each slow one is closed at its deadline.
TEST_F(ServerFixture, SlowClientsHoldNobodyUp) {
    const int port = server->port();
    std::vector<int> slow;
    for (int i = 0; i < 20; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string part = "GET /api/sessions HTTP/1.1\r\nHo";
        ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int fd : slow) ::send(fd, "s", 1, MSG_NOSIGNAL);  // still sending, a byte at a time
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/api/sessions").status, 200);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    std::cout << "owner's request with 20 slow clients connected: " << took * 1000 << " ms\n";
    // None of the slow ones has been let go yet, so none of them was in the owner's way.
    for (int fd : slow) {
        char c;
        EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), -1);
    }
    for (int fd : slow) {
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        EXPECT_TRUE(n > 0 && std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 408")) << n;
        ::close(fd);
    }
}

TEST_F(ServerFixture, AnotherLocalUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root (CI runs as root)";
    const int port = server->port();
    auto answer = kestrova::testing::request_as_nobody(
        port, "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    ASSERT_TRUE(answer);
    const std::string& raw = *answer;
    EXPECT_EQ(raw.rfind("HTTP/1.1 403", 0), 0u) << raw;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "forbidden");
    EXPECT_EQ(get("/api/sessions").status, 200);  // and the owner still is
}

// The kernel's socket table, as a fixture: the owner of a socket found by its local end.
TEST(PeerUser, OwnerOfASocketFromTheKernelsTable) {
    kestrova::testing::TempDir proc;
    const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    proc.write("net/tcp", head +
        "   0: 0100007F:20E4 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0 100 0 0 10 0\n"
        "   1: 0100007F:C350 0100007F:20E4 01 00000000:00000000 00:00000000 00000000    65534        0 2 1 0 20 4 30 10 -1\n");
    proc.write("net/tcp6", head +
        "   0: 00000000000000000000000001000000:D431 00000000000000000000000001000000:20E4 01 00000000:00000000 00:00000000 00000000  1000        0 3 1\n"
        "   1: 0000000000000000FFFF00000100007F:D432 0000000000000000FFFF00000100007F:20E4 01 00000000:00000000 00:00000000 00000000  42        0 4 1\n");
    EXPECT_EQ(kestrova::platform::tcp_socket_owner("127.0.0.1", 50000, proc.str()), 65534u);
    EXPECT_EQ(kestrova::platform::tcp_socket_owner("127.0.0.1", 8420, proc.str()), 1000u);
    EXPECT_EQ(kestrova::platform::tcp_socket_owner("::1", 54321, proc.str()), 1000u);
    EXPECT_EQ(kestrova::platform::tcp_socket_owner("127.0.0.1", 54322, proc.str()), 42u);  // v4 on a v6 socket
    EXPECT_EQ(kestrova::platform::tcp_socket_owner("127.0.0.1", 1, proc.str()), std::nullopt);
    EXPECT_EQ(kestrova::platform::tcp_socket_owner("not an address", 50000, proc.str()), std::nullopt);
    EXPECT_FALSE(kestrova::platform::peer_is_own_user("127.0.0.1", 1, proc.str()));
    EXPECT_TRUE(kestrova::platform::peer_is_own_user("192.0.2.7", 1, proc.str()));  // another machine
}

// A small reader of the text exposition format: every sample line under a family that was
// declared first, names and labels well formed. Sample to value.
std::map<std::string, double> parse_prometheus(const std::string& text) {
    static const std::regex sample(R"re(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*",?)*\})? (-?[0-9.eE+-]+|NaN|[+-]Inf)$)re");
    static const std::regex comment(R"re(^# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+)$)re");
    std::map<std::string, double> out;
    std::set<std::string> typed;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, comment)) {
            if (m[1] == "TYPE") {
                EXPECT_TRUE(m[3] == "counter" || m[3] == "gauge") << line;
                typed.insert(m[2]);
            }
            continue;
        }
        EXPECT_TRUE(std::regex_match(line, m, sample)) << "not a sample: " << line;
        if (m.empty()) continue;
        EXPECT_TRUE(typed.count(m[1])) << "no TYPE before " << line;
        out[m[1].str() + m[2].str()] = std::stod(m[m.size() - 1]);
    }
    return out;
}

TEST_F(ServerFixture, MetricsAreTheLedgersSumsInTheTextFormat) {
    recording::LedgerRow a;
    a.slug = "claude";
    a.conversation_id = "a";
    a.day = "2026-01-02";
    a.tool = "Claude Code CLI";
    a.tokens.input = 10;
    a.tokens.output = 5;
    a.tokens.total = 18;  // 3 of them thinking, in no other kind
    a.cost_usd = 1.25;
    a.models = "claude-sonnet-4";
    recording::LedgerRow b = a;
    b.conversation_id = "b";
    b.day = "2026-03-04";
    b.cost_usd = 0.5;
    recording::LedgerRow odd = a;
    odd.conversation_id = "c";
    odd.tool = "odd \"tool\"\\";
    odd.cost_usd = 2.0;
    db().upsert_ledger({a, b, odd});
    db().add_telemetry({{"claude", "b", "r1", local_iso("2026-03-04"_day, 10), "m", std::nullopt, {1, 1, 0, 0}, 0.75}});
    db().set_ledger_completed_day("claude", "2026-03-04");
    row("Claude Code", iso_ago(30));

    auto r = get("/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const auto samples = parse_prometheus(r.body);
    double total = 0, expected = 0;
    for (const auto& [name, v] : samples)
        if (name.starts_with("kestrova_cost_dollars_total{")) total += v;
    for (const auto& l : db().ledger_shown_between("0000-01-01"_day, "9999-12-31"_day)) expected += l.cost_usd.value_or(0);
    EXPECT_DOUBLE_EQ(total, expected);
    EXPECT_DOUBLE_EQ(expected, 1.25 + 0.75 + 2.0);  // b's telemetry stands in for its log reading
    EXPECT_EQ(samples.at("kestrova_cost_dollars_total{tool=\"odd \\\"tool\\\"\\\\\",slug=\"claude\",model=\"claude-sonnet-4\"}"), 2.0);
    // One label set: tools as the views name them, the usage report's slug and the models beside
    // them; b's requests name their own model.
    const std::string claude = "tool=\"Claude Code CLI\",slug=\"claude\",model=\"claude-sonnet-4\"";
    const std::string by_telemetry = "tool=\"Claude Code CLI\",slug=\"claude\",model=\"m\"";
    EXPECT_EQ(samples.at("kestrova_tokens_total{" + claude + ",kind=\"input\"}"), 10);
    EXPECT_EQ(samples.at("kestrova_tokens_total{" + by_telemetry + ",kind=\"input\"}"), 1);
    EXPECT_EQ(samples.at("kestrova_cost_dollars_total{" + by_telemetry + "}"), 0.75);
    EXPECT_EQ(samples.at("kestrova_build_info{version=\"" + std::string(build_config::VERSION) + "\"}"), 1);
    EXPECT_EQ(samples.at("kestrova_open_sessions{tool=\"Claude Code CLI\"}"), 1);
    // The kinds add up to what the views show: a's thinking tokens are a kind of their own.
    double kinds = 0;
    for (const auto& labels : {claude, by_telemetry})
        for (const char* kind : {"input", "output", "cache_read", "cache_creation", "reasoning"})
            kinds += samples.at("kestrova_tokens_total{" + labels + ",kind=\"" + kind + "\"}");
    std::int64_t shown = 0;
    for (const auto& l : db().ledger_shown_between("0000-01-01"_day, "9999-12-31"_day))
        if (l.tool == "Claude Code CLI") shown += l.tokens.total;
    EXPECT_EQ(kinds, shown);
    EXPECT_EQ(samples.at("kestrova_tokens_total{" + claude + ",kind=\"reasoning\"}"), 3);
    // Known tools read 0 rather than vanishing.
    EXPECT_EQ(samples.at("kestrova_open_sessions{tool=\"Codex CLI\"}"), 0);
    EXPECT_EQ(samples.at("kestrova_cost_dollars_total{tool=\"Codex CLI\",slug=\"codex\",model=\"\"}"), 0);
    EXPECT_EQ(samples.at("kestrova_tokens_total{tool=\"Codex CLI\",slug=\"codex\",model=\"\",kind=\"input\"}"), 0);
    EXPECT_EQ(samples.at("kestrova_service_up{service=\"detection\"}"), 0);  // no monitor on this store
    EXPECT_EQ(samples.at("kestrova_service_up{service=\"dashboard\"}"), 1);
    EXPECT_GT(samples.at("kestrova_last_sweep_timestamp_seconds{slug=\"claude\"}"), 1.7e9);
}

TEST(DashboardServer, LoopbackHosts) {
    for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "LocalHost", "::1", "[::1]"})
        EXPECT_TRUE(dashboard::is_loopback_host(h)) << h;
    for (const char* h : {"0.0.0.0", "192.168.1.2", "::", "example.com", ""})
        EXPECT_FALSE(dashboard::is_loopback_host(h)) << h;
}

}  // namespace
