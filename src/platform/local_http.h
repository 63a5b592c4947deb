// The set-up every loopback server of ours shares: a few connections served at once, one
// request per connection within a deadline for the whole request, and only this user answered
// (another local user's connection is refused before a byte of it is read).
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>

namespace kestrova::platform {

struct LocalHttpOptions {
    std::size_t workers = 4;
    // From the connection's accept to the end of its request's body.
    std::chrono::milliseconds request_deadline{5000};
    // The answer to a connection from another user.
    int refused_status = 403;
};

class LocalHttpServer : public httplib::Server {
public:
    explicit LocalHttpServer(LocalHttpOptions options = {});
    // Binds `host`:`port` (0: the OS chooses); the bound port, or -1 with errno set.
    int bind_local(const std::string& host, int port);
    // Closes the listening socket, also when serving has not begun yet; listen_after_bind returns.
    void halt();

protected:
    // Whether the peer may be answered; by default, this user's own connections only.
    virtual bool peer_allowed(const std::string& ip, int port, const std::string& local_ip, int local_port) const;

private:
    bool process_and_close_socket(socket_t sock) override;
    LocalHttpOptions options_;
};

// "HOST:PORT", bracketing an IPv6 address.
std::string host_port(const std::string& host, int port);

}  // namespace kestrova::platform
