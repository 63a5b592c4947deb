// The agent's receiver of the assistants' own telemetry: OTLP/HTTP with JSON bodies on loopback,
// POST /v1/logs and /v1/metrics, from senders holding the token; the requests it reports go to
// the store at once, so a running session's figures move the moment a request is answered.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>

#include "recording/store.h"
#include "util/expected.h"
#include "util/lifecycle.h"

namespace kestrova::usage {

// A body bigger than this, as sent or once unpacked, is refused (413).
inline constexpr std::size_t MAX_TELEMETRY_BODY = 8 * 1024 * 1024;

class TelemetryReceiver {
public:
    TelemetryReceiver(recording::Store& store, std::string token, std::string host = "127.0.0.1");
    ~TelemetryReceiver();
    TelemetryReceiver(const TelemetryReceiver&) = delete;
    TelemetryReceiver& operator=(const TelemetryReceiver&) = delete;

    // Binds the port (0: the OS chooses) and serves on a thread of its own; the port bound, or
    // why it could not be (EADDRINUSE: taken).
    util::Expected<int, std::error_code> start(int port);
    int port() const { return port_; }
    void request_stop();
    void join();
    void stop();
    // Running while it serves ("Telemetry: receiving on 127.0.0.1:8421"), failing when the port
    // could not be bound, stopped once asked to.
    util::ServiceStatus status() const;

    // Requests kept so far (repeats of a kept request are not counted).
    std::size_t kept() const { return kept_; }

private:
    class Http;
    recording::Store& store_;
    std::string token_, host_;
    int port_ = 0;
    std::unique_ptr<Http> http_;
    std::atomic<std::size_t> kept_{0};
    util::Service job_;  // last: it serves through everything above
};

}  // namespace kestrova::usage
