// The set-up every loopback server of ours shares. Connections are accepted and their request
// line and headers read by one thread that waits on all of them at once, so a client that
// trickles its request a byte at a time holds no worker and delays nobody; a connection from
// another local user is refused before a byte of it is read; a complete request goes to one of a
// few workers, which read its body and answer within a deadline. One request per connection.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
};

class LocalHttpServer : public httplib::Server {
public:
    explicit LocalHttpServer(LocalHttpOptions options = {});
    ~LocalHttpServer() override;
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
    void release(const std::string& address);
    void work();
    void answer(Ready ready);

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
