// The set-up every loopback server of ours shares. Connections are accepted and their request
// line and headers read by one thread that waits on all of them at once, so a client that
// trickles its request a byte at a time holds no worker and delays nobody; a connection from
// another local user is refused before a byte of it is read; a complete request goes to one of a
// few workers, which read its body and answer within a deadline. One request per connection;
// what is read and written is in http_message.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_message.h"

namespace kestrova::platform {

// One accepted connection's bytes, on a non-blocking socket: in the clear by default; a server
// that speaks TLS wraps them. It never closes the socket; the server does.
class Connection {
public:
    // What a step waits for before it can go on; Closed: it failed for good.
    enum class Want { Nothing, Read, Write, Closed };
    explicit Connection(int fd) : fd_(fd) {}
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // One step of the opening exchange; Nothing once it is done.
    virtual Want handshake() { return Want::Nothing; }
    // As recv and send: bytes moved (0 from read: the peer closed), or -1 with `want` set.
    virtual ssize_t read(char* data, std::size_t size, Want& want);
    virtual ssize_t write(const char* data, std::size_t size, Want& want);
    // Bytes already taken off the socket and not yet read.
    virtual bool buffered() const { return false; }
    // A polite end, before the socket closes.
    virtual void finish() {}
    int fd() const { return fd_; }

private:
    int fd_;
};

struct LocalHttpOptions {
    std::size_t workers = 4;
    // From accept to the end of the request's headers.
    std::chrono::milliseconds header_deadline{2000};
    // From the end of the headers to the end of the answer.
    std::chrono::milliseconds request_deadline{5000};
    // Connections still sending their headers, at most; more wait in the listen backlog.
    std::size_t max_pending = 256;
    std::size_t max_header_bytes = 16 * 1024;
    // Connections one client address may hold at once (0: no bound); more are answered 503.
    std::size_t max_per_address = 0;
    // A body past this (unpacked) is refused with 413.
    std::size_t max_body = 1024 * 1024;
};

class BodySource;

using HttpHandler = std::function<void(const HttpRequest&, HttpAnswer&)>;
// Looks at a request before a byte of its body is read; true when it has answered it.
using HttpScreen = std::function<bool(const HttpRequest&, HttpAnswer&)>;

class LocalHttpServer {
public:
    explicit LocalHttpServer(LocalHttpOptions options = {});
    virtual ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    // Set up before serve(), not while serving.
    // The handler for `method` on exactly `path`, with a screen of its own run after the
    // server's.
    void route(std::string method, std::string path, HttpHandler handler, HttpScreen screen = {});
    // The handler for what no route takes (by default 404).
    void set_fallback(HttpHandler handler) { fallback_ = std::move(handler); }
    // Run for every request before its route's screen.
    void set_screen(HttpScreen screen) { screen_ = std::move(screen); }
    // Run on every answer, last.
    void set_finish(HttpHandler finish) { finish_ = std::move(finish); }
    // How a body that cannot be taken is answered: 413 too large, 415 packed in a way we do not
    // read, 400 unreadable. Plain text by default.
    void set_body_refusal(std::function<void(const HttpRequest&, HttpAnswer&, int status)> refusal) {
        refusal_ = std::move(refusal);
    }
    void set_max_body(std::size_t bytes) { options_.max_body = bytes; }
    // Binds `host`:`port` (0: the OS chooses); the bound port, or -1 with errno set.
    int bind_local(const std::string& host, int port);
    // Serves until halt(); returns at once when halted before.
    void serve();
    // From any thread: serve() returns soon after, the requests in hand answered first.
    void halt();

    // Called from a handler: the connection closes without any answer.
    static void drop_answer();

protected:
    // Whether the peer may be answered; by default, this user's own connections only.
    virtual bool peer_allowed(const std::string& ip, int port, const std::string& local_ip, int local_port) const;
    // The connection for a newly accepted socket; in the clear by default.
    virtual std::unique_ptr<Connection> open_connection(int fd) { return std::make_unique<Connection>(fd); }

private:
    struct Ready {
        std::unique_ptr<Connection> conn;
        std::string head;  // what was read: the headers and maybe the start of the body
        std::string address;
    };
    struct Route {
        std::string method, path;
        HttpHandler handler;
        HttpScreen screen;
    };
    void release(const std::string& address);
    void work();
    void answer(Ready ready);
    // Works out the answer to a request whose head is read; false when none is to be sent.
    bool respond(BodySource& source, HttpRequest& req, HttpAnswer& res);
    void refuse_body(const HttpRequest& req, HttpAnswer& res, int status) const;

    std::vector<Route> routes_;
    HttpHandler fallback_, finish_;
    HttpScreen screen_;
    std::function<void(const HttpRequest&, HttpAnswer&, int)> refusal_;

    LocalHttpOptions options_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> halted_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Ready> ready_;
    bool done_ = false;
    std::map<std::string, std::size_t> per_address_;  // open connections, under mu_
};

// The address and port of a connected socket's peer (`peer`) or of its own end.
void socket_endpoint(int fd, bool peer, std::string& ip, int& port);

// "HOST:PORT", bracketing an IPv6 address.
std::string host_port(const std::string& host, int port);

}  // namespace kestrova::platform
