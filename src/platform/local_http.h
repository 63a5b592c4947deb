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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::platform {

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

private:
    struct Ready {
        int fd;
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
