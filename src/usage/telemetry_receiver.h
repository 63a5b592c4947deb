// The agent's receiver of the assistants' own telemetry: OTLP/HTTP with JSON bodies on loopback,
// POST /v1/logs and /v1/metrics, from senders holding the token; the requests it reports go to
// the store at once, so a running session's figures move the moment a request is answered.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "recording/store.h"

namespace kestrova::usage {

// A body bigger than this, as sent or once unpacked, is refused (413).
inline constexpr std::size_t MAX_TELEMETRY_BODY = 8 * 1024 * 1024;

class TelemetryReceiver {
public:
    TelemetryReceiver(recording::Store& store, std::string token, std::string host = "127.0.0.1");
    ~TelemetryReceiver();
    TelemetryReceiver(const TelemetryReceiver&) = delete;
    TelemetryReceiver& operator=(const TelemetryReceiver&) = delete;

    // Binds the port (0: the OS chooses) and serves on a thread of its own; throws
    // std::system_error when the port cannot be bound.
    void start(int port);
    int port() const { return port_; }
    void stop();

    // Requests kept so far (repeats of a kept request are not counted).
    std::size_t kept() const { return kept_; }

private:
    class Http;
    recording::Store& store_;
    std::string token_, host_;
    int port_ = 0;
    std::unique_ptr<Http> http_;  // serves on a thread of its own
    std::atomic<std::size_t> kept_{0};
};

}  // namespace kestrova::usage
