// TCP sockets as our servers use them: a non-blocking listener, accepted connections, their
// endpoints, and waiting on many at once. Every call that can fail says so in its result.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "platform/fd.h"

namespace kestrova::platform {

struct Endpoint {
    std::string ip;
    int port = 0;
};

struct Listening {
    Fd fd;
    int port = 0;           // the bound port (the chosen one for port 0)
    std::error_code error;  // set when nothing was bound
};

// Binds and listens on `host`:`port` (brackets around an IPv6 address are allowed), non-blocking,
// with address reuse; never two servers on one port.
Listening listen_tcp(const std::string& host, int port);

// The next waiting connection, non-blocking; an invalid Fd when none waits.
Fd accept_connection(const Fd& listener);

// The two ends of a connected socket; empty when the socket has none.
Endpoint peer_endpoint(int fd);
Endpoint local_endpoint(int fd);

// As recv and send without blocking: bytes moved (0 from receive: the peer closed), or -1 with
// `would_block` telling a full or empty socket from a failed one.
ssize_t receive_some(int fd, char* data, std::size_t size, bool& would_block);
ssize_t send_some(int fd, const char* data, std::size_t size, bool& would_block);

// Our end says it will send no more; the peer's bytes can still be read.
void shutdown_sending(int fd);

// One socket to wait on: `want_read`/`want_write` in, `ready` out (readable, writable, closed or
// failed).
struct Watch {
    int fd = -1;
    bool want_read = false, want_write = false;
    bool ready = false;
};

// Waits until one of `watches` is ready or `timeout` passes.
void wait_for_any(std::vector<Watch>& watches, std::chrono::milliseconds timeout);

// Waits until `fd` is ready for reading (or writing) or `deadline` passes; false on the deadline.
bool wait_for_one(int fd, bool write, std::chrono::steady_clock::time_point deadline);

// Wakes a thread waiting in wait_for_any from any other thread: watch fd() for reading.
class Waker {
public:
    Waker();
    void wake() const;
    // Takes the wake-ups that are in, so the next wait waits again.
    void clear() const;
    int fd() const { return read_.get(); }

private:
    Fd read_, write_;
};

}  // namespace kestrova::platform
