// The HTTP server every one of ours is: the dashboard, the telemetry receiver and kestrova-server.
// One thread waits on every connection at once and reads each request there, its TLS handshake,
// head and body alike, so a client that trickles any of it holds no worker and delays nobody; a
// connection from a peer the accept policy refuses is refused before a byte of it is read; a
// request whose head is in is screened on a worker before its body is read, and answered on a
// worker once it is whole. Deadlines run from accept. One request per connection; bytes the
// client sends past it are read and dropped before the close, so the answer is never lost to a
// reset. A server is put together from an accept policy, routes and limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "http/message.h"
#include "platform/fd.h"
#include "platform/socket.h"
#include "util/lifecycle.h"

namespace kestrova::http {

// One accepted connection's bytes, on a non-blocking socket it owns: in the clear by default; a
// server that speaks TLS wraps them.
class Connection {
public:
    // What a step waits for before it can go on; Closed: it failed for good.
    enum class Want { Nothing, Read, Write, Closed };
    explicit Connection(platform::Fd fd) : fd_(std::move(fd)) {}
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
    int fd() const { return fd_.get(); }

private:
    platform::Fd fd_;
};

struct Limits {
    std::size_t workers = 4;
    // From accept to the end of the request's head.
    std::chrono::milliseconds header_deadline{2000};
    // From the end of the head to the end of the answer.
    std::chrono::milliseconds request_deadline{5000};
    // The longest wait for the next bytes of a body.
    std::chrono::milliseconds body_idle{2000};
    // Connections still sending their heads, at most; more wait in the listen backlog.
    std::size_t max_pending = 256;
    std::size_t max_header_bytes = 16 * 1024;
    // Connections one client may hold at once (0: no bound); more are answered 503.
    std::size_t max_per_address = 0;
    // A body past this (as sent, and unpacked) is refused with 413.
    std::size_t max_body = 1024 * 1024;
    // Body bytes held for all connections still sending theirs (0: 64 MiB or 4 bodies, the more);
    // past it, they wait to be read.
    std::size_t body_budget = 0;
};

using Handler = std::function<void(const Request&, Answer&)>;
// Looks at a request before a byte of its body is read; true when it has answered it.
using Screen = std::function<bool(const Request&, Answer&)>;
// How a body that cannot be taken is answered: 413 too large, 415 packed in a way we do not read,
// 400 unreadable.
using Refusal = std::function<void(const Request&, Answer&, int status)>;

struct Routes {
    struct Route {
        std::string method, path;
        Handler handler;
        Screen screen;  // run after the server-wide one
    };
    // The handler for `method` on exactly `path` (a GET route takes HEAD too).
    void add(std::string method, std::string path, Handler handler, Screen screen = {});
    const Route* find(const std::string& method, const std::string& path) const;

    std::vector<Route> list;
    Handler fallback;  // what no route takes; 404 "not found" when empty
    Screen screen;     // every request, before its route's
    Handler finish;    // every answer, last
    Refusal refusal;   // plain text when empty
};

struct AcceptPolicy {
    // Whether the peer may be answered; empty: this user's own connections only.
    std::function<bool(const platform::Endpoint& peer, const platform::Endpoint& local)> peer_allowed;
    // The connection for a newly accepted socket (nullptr: refused); empty: in the clear.
    std::function<std::unique_ptr<Connection>(platform::Fd)> open;
    // The reverse proxy whose X-Forwarded-For names the client: its connections are counted (and
    // their requests' client_addr set) by the address it names.
    std::string trusted_proxy;
};

struct ServerConfig {
    AcceptPolicy accept;
    Routes routes;
    Limits limits;
};

class Server {
public:
    enum class Status { Idle, Bound, Serving, Stopped, Failed };

    explicit Server(ServerConfig config);
    ~Server();  // stops and joins
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds `host`:`port` (0: the OS chooses); Failed and the reason when it cannot.
    std::error_code bind(const std::string& host, int port);
    int port() const;
    // Serves on this thread until stop(); returns at once when stopped before or not bound.
    void serve();
    // serve() on a thread of its own.
    void start();
    // From any thread: serving ends soon after, the requests in hand answered first.
    void stop();
    void join();
    Status status() const;
    // The serving thread start() runs, as every background job reports itself.
    util::ServiceStatus service_status() const;
    // Body bytes read and held now for requests still arriving (bounded by Limits::body_budget).
    std::size_t body_bytes_held() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "HOST:PORT", bracketing an IPv6 address.
std::string host_port(const std::string& host, int port);

}  // namespace kestrova::http
