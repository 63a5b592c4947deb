#include "http/server.h"

#include "http/request_reader.h"
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include "support/test_support.h"

namespace kestrova::http {
namespace {

// The head of `text` (a request line and headers, without the blank line), as the reader reads
// it from bytes; nullopt when it refuses it.
std::optional<Request> read_head(const std::string& text) {
    RequestReader reader(16 * 1024);
    // One byte at a time: the reader keeps its place across pieces.
    const std::string whole = text + "\r\n\r\n";
    RequestReader::State st = RequestReader::State::Head;
    for (std::size_t i = 0; i < whole.size() && st == RequestReader::State::Head; ++i) st = reader.feed(whole.substr(i, 1));
    if (st != RequestReader::State::HeadDone) return std::nullopt;
    return reader.head();
}

TEST(HttpHeadTest, ReadsTheRequestLineHeadersAndQuery) {
    auto req = read_head(
        "GET /a%20b/c?date=2026-07-01&x=1+2&flag&x=%3D HTTP/1.1\r\nHost: 127.0.0.1:8420\r\nX-Thing:  padded \t\r\n"
        "x-thing: second");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "GET");
    EXPECT_EQ(req->path, "/a b/c");
    EXPECT_EQ(req->target, "/a%20b/c?date=2026-07-01&x=1+2&flag&x=%3D");
    EXPECT_EQ(req->query_value("date"), "2026-07-01");
    EXPECT_EQ(req->query_value("x"), "1 2");  // the first of two
    EXPECT_EQ(req->query.count("x"), 2u);
    EXPECT_TRUE(req->has_query("flag"));
    EXPECT_FALSE(req->has_query("missing"));
    EXPECT_FALSE(req->has_form("date"));
    EXPECT_EQ(req->get_header_value("host"), "127.0.0.1:8420");
    EXPECT_EQ(req->get_header_value("X-THING"), "padded");
    EXPECT_FALSE(req->has_header("Cookie"));
    EXPECT_EQ(req->get_header_value("Cookie"), "");
    EXPECT_EQ(url_decode("%zz%4", false), "%zz%4");  // malformed escapes stay as sent
}

TEST(HttpHeadTest, RefusesWhatIsNotAPlainRequest) {
    for (const char* head : {
             "",
             "GET / HTTP/1.1 extra",
             "GET /",
             "GET / HTTP/2",
             "GET http://elsewhere/ HTTP/1.1\r\nHost: x",  // only the origin form
             "GET * HTTP/1.1\r\nHost: x",
             "G(T / HTTP/1.1\r\nHost: x",
             "GET /a\x01 HTTP/1.1\r\nHost: x",
             "GET / HTTP/1.1\r\nHost: x\r\nNoColon",
             "GET / HTTP/1.1\r\nHost : spaced",
             "GET / HTTP/1.1\r\nHost: a\r\n folded",
             "GET / HTTP/1.1\r\nHost: x\r\nX: a\rb",
         })
        EXPECT_FALSE(read_head(head)) << head;
}

TEST(HttpHeadTest, AnswersCannotCarryInjectedHeaders) {
    Answer res;
    res.status = 404;
    res.set_header("X-Echo", "a\r\nSet-Cookie: stolen=1");
    res.set_content("gone", "text/plain");
    const std::string wire = serialize_response(res);
    EXPECT_EQ(wire.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << wire;
    EXPECT_NE(wire.find("X-Echo: aSet-Cookie: stolen=1\r\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("Content-Length: 4\r\nConnection: close\r\n\r\ngone"), std::string::npos) << wire;
    EXPECT_EQ(serialize_response(res, true).find("gone"), std::string::npos);
}

std::string gzip(const std::string& plain) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, plain.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A server with an echoing route, a route that throws and one screened before its body.
class LocalHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServerConfig c;
        c.limits.max_body = 1000;
        c.limits.request_deadline = std::chrono::milliseconds(1500);
        c.routes.add("POST", "/echo", [this](const Request& req, Answer& res) {
            ++handled;
            std::string names;
            for (const auto& [k, v] : req.form) names += k + "=" + v + ";";
            if (!req.query.empty()) names += "?";
            for (const auto& [k, v] : req.query) names += k + "=" + v + ";";
            res.set_content(req.body + "|" + names, "text/plain");
        });
        c.routes.add("GET", "/page", [](const Request&, Answer& res) { res.set_content("hello", "text/html"); });
        c.routes.add("GET", "/throws", [](const Request&, Answer&) -> void { throw std::runtime_error("secret detail"); });
        c.routes.add(
            "POST", "/guarded", [this](const Request&, Answer&) { ++handled; },
            [](const Request& req, Answer& res) {
                if (req.get_header_value("Authorization") == "yes") return false;
                res.status = 401;
                return true;
            });
        server = std::make_unique<Server>(std::move(c));
        ASSERT_FALSE(server->bind("127.0.0.1", 0));
        port = server->port();
        ASSERT_GT(port, 0);
        server->start();
    }
    void TearDown() override {
        server->stop();
        server->join();
    }

    // Sends `request` (in pieces of `piece` bytes when set) and reads the answer to the close.
    std::string exchange(const std::string& request, std::size_t piece = 0) const {
        const int fd = testing::connect_loopback(port);
        if (fd < 0) return "no connection";
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (std::size_t at = 0; at < request.size();) {
            const std::size_t n = piece ? std::min(piece, request.size() - at) : request.size() - at;
            if (::send(fd, request.data() + at, n, MSG_NOSIGNAL) < 0) break;
            at += n;
            if (piece) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::string raw;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return raw;
    }
    static std::string post(const std::string& path, const std::string& headers, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
    }
    static std::string body_of(const std::string& raw) {
        auto at = raw.find("\r\n\r\n");
        return at == std::string::npos ? "" : raw.substr(at + 4);
    }

    std::unique_ptr<Server> server;
    int port = 0;
    std::atomic<int> handled{0};
};

TEST_F(LocalHttpTest, BodiesArriveWholeHoweverTheyAreSent) {
    // By length, in pieces.
    std::string raw = exchange(post("/echo", "Content-Length: 5\r\n", "a=1&b"), 3);
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
    EXPECT_EQ(body_of(raw), "a=1&b|");
    // A form's fields, apart from the query's.
    raw = exchange(post("/echo?q=1", "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 11\r\n", "a=%41+b&c=2"));
    EXPECT_EQ(body_of(raw), "a=%41+b&c=2|a=A b;c=2;?q=1;");
    // In chunks, with an extension and a trailer.
    raw = exchange(post("/echo", "Transfer-Encoding: chunked\r\n", "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n"), 4);
    EXPECT_EQ(body_of(raw), "abc0123456789|") << raw;
    // Packed with gzip, in chunks.
    const std::string packed = gzip(std::string(900, 'z'));
    char size[16];
    std::snprintf(size, sizeof size, "%zx", packed.size());
    raw = exchange(post("/echo", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                        std::string(size) + "\r\n" + packed + "\r\n0\r\n\r\n"));
    EXPECT_EQ(body_of(raw), std::string(900, 'z') + "|");
    // Asked to say it will take the body first, as curl does.
    raw = exchange(post("/echo", "Expect: 100-continue\r\nContent-Length: 2\r\n", "ok"));
    EXPECT_EQ(raw.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << raw;
    EXPECT_EQ(body_of(body_of(raw)), "ok|");
}

TEST_F(LocalHttpTest, BodiesItCannotTakeAreRefusedWithoutTheHandler) {
    struct Case {
        const char* what;
        std::string headers, body;
        const char* status;
    };
    const std::string bomb = gzip(std::string(5000, 'a'));  // small packed, past the bound unpacked
    const Case cases[] = {
        {"too long by its length", "Content-Length: 1001\r\n", std::string(1001, 'x'), "413"},
        {"too long in chunks", "Transfer-Encoding: chunked\r\n", "3e9\r\n" + std::string(1001, 'x') + "\r\n0\r\n\r\n", "413"},
        {"too long unpacked", "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n", bomb, "413"},
        {"not gzip", "Content-Encoding: gzip\r\nContent-Length: 4\r\n", "nope", "400"},
        {"packed unknown", "Content-Encoding: br\r\nContent-Length: 4\r\n", "abcd", "415"},
        {"length and chunks", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", "400"},
        {"other transfer coding", "Transfer-Encoding: gzip\r\n", "", "501"},
        {"length not a number", "Content-Length: 4x\r\n", "abcd", "400"},
        {"chunk size not hex", "Transfer-Encoding: chunked\r\n", "zz\r\n", "400"},
    };
    for (const auto& c : cases) {
        const std::string raw = exchange(post("/echo", c.headers, c.body));
        EXPECT_EQ(raw.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.what << ": " << raw;
    }
    EXPECT_EQ(handled, 0);
    // A body cut short is never handled either, and the server goes on.
    EXPECT_EQ(exchange(post("/echo", "Content-Length: 10\r\n", "abc")), "");
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(body_of(exchange(post("/echo", "Content-Length: 2\r\n", "ok"))), "ok|");
}

TEST_F(LocalHttpTest, ScreensRoutesFailuresAndHead) {
    // Screened before its body is read: refused unread, then taken when the screen passes.
    EXPECT_EQ(exchange(post("/guarded", "Content-Length: 3\r\n", "abc")).rfind("HTTP/1.1 401", 0), 0u);
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(exchange(post("/guarded", "Authorization: yes\r\nContent-Length: 3\r\n", "abc")).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(handled, 1);
    // Answered before a large body is read: the client, still sending, gets the answer whole
    // rather than a reset connection.
    const std::string large(8 << 20, 'x');
    for (const auto& [path, status] : {std::pair{"/guarded", "401"}, std::pair{"/echo", "413"}}) {
        const std::string answer = exchange(post(path, "Content-Length: " + std::to_string(large.size()) + "\r\n", large));
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + status, 0), 0u) << path << ": " << answer.substr(0, 100);
    }
    EXPECT_EQ(handled, 1);
    // curl gives up on a request whose sending fails, so it sees the answer only when the rest
    // of the body was taken in.
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(platform::post_json(url + "/guarded", large, {}, 10).status, 401);
    EXPECT_EQ(platform::post_json(url + "/echo", large, {}, 10).status, 413);
    // A handler that throws: 500 without its detail, and serving goes on.
    std::string raw = exchange("GET /throws HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(raw.rfind("HTTP/1.1 500", 0), 0u) << raw;
    EXPECT_EQ(raw.find("secret detail"), std::string::npos);
    // No route: 404; a route with another method: 404 too.
    EXPECT_EQ(exchange("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(exchange("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
    // HEAD: a GET's headers without its body.
    raw = exchange("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(raw.find("Content-Length: 5\r\n"), std::string::npos) << raw;
    EXPECT_EQ(body_of(raw), "");
    // Not HTTP at all.
    EXPECT_EQ(exchange("hello\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
    EXPECT_EQ(body_of(exchange("GET /page HTTP/1.0\r\n\r\n")), "hello");
}


// A connection to 127.0.0.1:`port` from 127.0.0.`host`, with a 5 s read time-out.
int connect_from(int host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | static_cast<unsigned>(host));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_to_close(int fd) {
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    return raw;
}

// Slow clients of a few addresses fill every place for connections still sending headers; a
// client of a new address is still heard at once, in the place of the busiest address's oldest
// connection, which is told 503. The busiest address itself gets no more.
TEST(LocalHttpShareTest, ANewAddressIsHeardWhenSlowClientsFillThePool) {
    ServerConfig c;
    c.limits.max_pending = 12;
    c.limits.max_per_address = 64;
    c.limits.header_deadline = std::chrono::seconds(60);  // the slow ones are never timed out here
    c.accept.peer_allowed = [](const platform::Endpoint&, const platform::Endpoint&) { return true; };  // as the account service
    c.routes.add("GET", "/page", [](const Request&, Answer& res) { res.set_content("hello", "text/html"); });
    Server server(std::move(c));
    ASSERT_FALSE(server.bind("127.0.0.1", 0));
    const int port = server.port();
    server.start();
    std::vector<int> slow;
    // 7 from .2 and 5 from .3: the pool is full, .2 the busiest.
    for (int i = 0; i < 12; ++i) {
        const int fd = connect_from(i < 7 ? 2 : 3, port);
        ASSERT_GE(fd, 0);
        ::send(fd, "GET /pa", 7, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all taken in
    const int fresh = connect_from(9, port);
    ASSERT_GE(fresh, 0);
    const std::string request = "GET /page HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fresh, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = read_to_close(fresh);
    ::close(fresh);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "the new address was not heard: \"" << answer << "\"";
    // The oldest of .2 made room.
    EXPECT_EQ(read_to_close(slow[0]).rfind("HTTP/1.1 503", 0), 0u);
    // Full again with .2 still the busiest (6 + 5 + 1): one more of .2 is turned away, not let in.
    const int filler = connect_from(4, port);
    ::send(filler, "GET /pa", 7, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int greedy = connect_from(2, port);
    ASSERT_GE(greedy, 0);
    ::send(greedy, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_to_close(greedy).rfind("HTTP/1.1 503", 0), 0u);
    ::close(greedy);
    ::close(filler);
    server.stop();
    server.join();
    for (int fd : slow) ::close(fd);
}

// Body bytes held across connections stay within the budget: while one request's body fills it,
// the next body is read no further, and is read and answered once the first is done.
TEST(LocalHttpShareTest, BodiesPastTheBudgetWaitForTheFirstAndAllArriveWhole) {
    constexpr std::size_t BUDGET = 64 * 1024, PIECE = 16 * 1024;  // PIECE: the server's read size
    ServerConfig c;
    c.limits.max_body = BUDGET;
    c.limits.body_budget = BUDGET;
    std::mutex mu;
    std::vector<std::string> order;
    c.routes.add("POST", "/up", [&](const Request& req, Answer& res) {
        std::lock_guard lock(mu);
        order.push_back(req.get_header_value("X-Name") + ":" + std::to_string(req.body.size()));
        res.set_content("ok", "text/plain");
    });
    Server server(std::move(c));
    ASSERT_FALSE(server.bind("127.0.0.1", 0));
    server.start();
    auto head = [](const char* name, std::size_t length) {
        return std::string("POST /up HTTP/1.1\r\nHost: x\r\nX-Name: ") + name + "\r\nContent-Length: " + std::to_string(length) +
               "\r\nConnection: close\r\n\r\n";
    };
    const std::string big(60000, 'a'), small(30000, 'b');
    const int first = testing::connect_loopback(server.port(), head("first", BUDGET) + big);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(testing::eventually([&] { return server.body_bytes_held() == big.size(); })) << server.body_bytes_held();
    const int second = testing::connect_loopback(server.port(), head("second", small.size()) + small);
    ASSERT_GE(second, 0);
    // The second body is read until the budget is passed, by at most one read, and no further.
    ASSERT_TRUE(testing::eventually([&] { return server.body_bytes_held() >= BUDGET; }));
    EXPECT_LE(server.body_bytes_held(), BUDGET + PIECE);
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(order.empty());
    }
    const std::string rest(BUDGET - big.size(), 'a');
    ::send(first, rest.data(), rest.size(), MSG_NOSIGNAL);
    timeval tv{5, 0};
    for (int fd : {first, second}) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_NE(read_to_close(fd).find("200 OK"), std::string::npos);
        ::close(fd);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first:65536", "second:30000"}));
    EXPECT_EQ(server.body_bytes_held(), 0u);
    // Its thread reports itself as every background job does.
    EXPECT_TRUE(testing::eventually([&] { return server.service_status().state == util::ServiceState::Running; }));
    EXPECT_EQ(server.service_status().text, "serving on port " + std::to_string(server.port()));
    server.stop();
    server.join();
    EXPECT_EQ(server.service_status().state, util::ServiceState::Stopped);
}

}  // namespace
}  // namespace kestrova::http
