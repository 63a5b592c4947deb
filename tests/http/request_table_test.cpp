// Raw requests and the status each must get, against a real server on loopback.
#include "http/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/test_support.h"

namespace kestrova::http {
namespace {

// Starts a fresh server before each test, with an echo route and a page route, and talks to it
// over plain sockets so that malformed bytes arrive exactly as written. Tests compare the raw
// answer with the expected text, and a counter raised by the echo handler shows whether a request
// got that far. The handler runs while the test thread waits on its socket, so the counter is
// shared between threads. Stopping and joining come before the fixture the handler points into is
// destroyed.
class RequestTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServerConfig c;
        c.limits.max_body = 1000;
        // Shorter than the 5 s a client read waits, so a request that runs into this deadline ends
        // before the client gives up.
        c.limits.request_deadline = std::chrono::milliseconds(1500);
        c.routes.add("POST", "/echo", [this](const Request& req, Answer& res) {
            ++handled;
            // Raw body and parsed field are echoed side by side, so a test can see which source
            // the field came from.
            res.set_content("body=" + req.body + ";csrf=" + req.form_value("csrf"), "text/plain");
        });
        c.routes.add("GET", "/page", [](const Request& req, Answer& res) {
            res.set_content("page;q=" + req.query_value("q"), "text/plain");
        });
        server = std::make_unique<Server>(std::move(c));
        // A true result means failure. Port 0 lets the system pick a free port, so the number can
        // be read only after this call.
        ASSERT_FALSE(server->bind("127.0.0.1", 0));
        port = server->port();
        server->start();
    }
    void TearDown() override {
        server->stop();
        server->join();
    }

    // Sends `request`, then (when `half_close`) says it will send no more, and reads to the close.
    std::string exchange(const std::string& request, bool half_close) const {
        const int fd = testing::connect_loopback(port);
        if (fd < 0) return "no connection";
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Closes the sending direction only; the answer can still be read from the same socket.
        if (half_close) ::shutdown(fd, SHUT_WR);
        std::string raw;
        char buf[4096];
        // Ends on the server's close (0) or on an error or 5 s of silence (-1). The caller gets
        // whatever came before and can't tell these apart.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return raw;
    }
    static std::string body_of(const std::string& raw) {
        // The first blank line ends the headers, and its four bytes are skipped. Text without one,
        // such as "no connection", gives an empty body.
        auto at = raw.find("\r\n\r\n");
        return at == std::string::npos ? "" : raw.substr(at + 4);
    }

    std::unique_ptr<Server> server;
    int port = 0;
    std::atomic<int> handled{0};
};

TEST_F(RequestTableTest, EachRawRequestGetsItsStatus) {
    struct Case {
        const char* what;
        std::string request;
        const char* status;  // the answer's first line begins "HTTP/1.1 " and this
        // Checked for POST rows only: the page route doesn't raise the counter, which is why the
        // HTTP/1.0 row pairs 200 with false.
        bool reaches_handler;
    };
    // Leaves the headers open: each row adds its own fields, the blank line and the body.
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    const Case cases[] = {
        {"one length", post + "Content-Length: 2\r\n\r\nok", "200", true},
        {"the same length twice", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nok", "200", true},
        {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nok!", "400", false},
        {"two lengths in one field", post + "Content-Length: 2, 3\r\n\r\nok!", "400", false},
        {"an empty length", post + "Content-Length: \r\n\r\n", "400", false},
        {"a length and chunks", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "400", false},
        {"chunks and a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nok\r\n0\r\n\r\n", "400", false},
        {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "400", false},
        {"another coding, then chunked", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         "400", false},
        {"chunks", post + "Transfer-Encoding: chunked\r\n\r\n2;x=1\r\nok\r\n0\r\nX-Trailer: t\r\n\r\n", "200", true},
        {"a chunk size ended by a bare LF", post + "Transfer-Encoding: chunked\r\n\r\n2\nok\r\n0\r\n\r\n", "400", false},
        {"a space before a chunk size", post + "Transfer-Encoding: chunked\r\n\r\n 2\r\nok\r\n0\r\n\r\n", "400", false},
        {"a space after a chunk size", post + "Transfer-Encoding: chunked\r\n\r\n2 \r\nok\r\n0\r\n\r\n", "400", false},
        {"a chunk not ended by CRLF", post + "Transfer-Encoding: chunked\r\n\r\n2\r\nokX0\r\n\r\n", "400", false},
        {"a trailer cut short", post + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Trailer: t\r\n", "400", false},
        {"a body cut short", post + "Content-Length: 5\r\n\r\nok", "400", false},
        {"HTTP/1.1 without Host", "GET /page HTTP/1.1\r\n\r\n", "400", false},
        {"HTTP/1.1 with two Hosts", "GET /page HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400", false},
        {"HTTP/1.0 without Host", "GET /page HTTP/1.0\r\n\r\n", "200", false},
        {"a folded header", "GET /page HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", "400", false},
        {"a header line ended by a bare LF", "GET /page HTTP/1.1\r\nHost: x\nX-A: a\r\n\r\n", "400", false},
        {"HTTP/2", "GET /page HTTP/2\r\nHost: x\r\n\r\n", "400", false},
        {"another transfer coding", post + "Transfer-Encoding: gzip\r\n\r\n", "501", false},
    };
    for (const auto& c : cases) {
        // The counter runs on across rows, so each row is judged by its difference.
        const int before = handled;
        // Every request is followed by the client's end of sending: a request cut short is then
        // known to be cut short.
        const std::string raw = exchange(c.request, true);
        // Nine characters of "HTTP/1.1 " and three of status make 12. An empty answer yields an
        // empty string here and fails the comparison instead of throwing.
        EXPECT_EQ(raw.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what << ": " << raw;
        if (c.request.starts_with("POST")) {
            EXPECT_EQ(handled - before, c.reaches_handler ? 1 : 0) << c.what;
        }
    }
}

// A form's fields are the form's, the query's are the query's: one cannot stand in for the other.
TEST_F(RequestTableTest, QueryAndFormParametersAreKeptApart) {
    const std::string form = "csrf=good";
    const std::string raw = exchange("POST /echo?csrf=evil HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                     "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
                                     true);
    // Had the query's value been used for the field, the end would read "csrf=evil".
    EXPECT_EQ(body_of(raw), "body=csrf=good;csrf=good") << raw;
}

// Bytes sent after the request are read before the connection closes: closing on unread bytes
// resets the connection, and the client can lose the answer.
TEST_F(RequestTableTest, PipelinedBytesAreDrainedBeforeTheClose) {
    std::string request = "GET /page?q=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    // Adds 14,690 bytes behind the 35 of the first request.
    for (int i = 0; i < 400; ++i) request += "GET /page?q=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // Whether a reset shows depends on timing, so one clean round would prove little.
    for (int round = 0; round < 5; ++round) {
        const int fd = testing::connect_loopback(port);
        ASSERT_GE(fd, 0);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // The answer and the close arrive before the client reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string raw;
        char buf[4096];
        // Declared outside the loop because its last value tells an orderly close (0) from a
        // failure (-1).
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
        // Saved at once, since later calls may overwrite errno. A read time-out counts as a
        // failure too.
        int err = n < 0 ? errno : 0;
        // A reset that follows the end is a close on unread bytes too.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        socklen_t len = sizeof err;
        // Asked only when the read ended cleanly; otherwise a result of 0 would wipe out the error
        // already recorded.
        if (!err) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ::close(fd);
        EXPECT_EQ(err, 0) << "round " << round << ": " << std::strerror(err);
        // Everything after the first blank line is compared, so an answer to a second pipelined
        // request would fail this.
        EXPECT_EQ(body_of(raw), "page;q=1") << "round " << round;
    }
}

}  // namespace
}  // namespace kestrova::http
