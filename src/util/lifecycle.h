// A background job on a thread it owns: started, asked to stop, joined, and its status (state,
// reason, since when) readable from any thread, so nothing ever says "running" of a job that is
// dead. Every long-lived thread of the programs is one: the agent's jobs, the ledger, the
// enrichment workers, the telemetry receiver and the stop-signal taker.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "util/time.h"

namespace kestrova::util {

enum class ServiceState { Starting, Running, Failing, Stopped };

struct ServiceStatus {
    ServiceState state = ServiceState::Starting;
    // Failing or stopped by an error: why, one line.
    std::string reason;
    // When the state began (a new reason while failing keeps it).
    std::chrono::system_clock::time_point since = util::now();
    // The whole status line, when the job words it itself rather than in the generic words.
    std::string text;
};

class Service {
public:
    using Body = std::function<void(std::stop_token halt, Service& self)>;

    // `thread_name` is cut to the 15 characters Linux keeps.
    Service(std::string thread_name, Body body);
    // Asks the job to stop and waits for it.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Hears each change of status, on the thread that made it; set before start().
    void set_listener(std::function<void()> listener) { listener_ = std::move(listener); }
    void start();
    void request_stop();
    // Waits for the job to end. The process's stop grace bounds how long.
    void join();
    bool started() const { return thread_.joinable(); }
    // The body has returned (or thrown): the job does nothing more until started again.
    bool ended() const;
    const std::string& name() const { return thread_name_; }

    ServiceStatus status() const;

    // What the job says of itself. A body that returns is stopped; one that throws is stopped
    // with the error as its reason.
    void running(std::string text = {});
    void failing(std::string reason, std::string text = {});
    void stopped(std::string reason = {}, std::string text = {});

private:
    void set(ServiceState state, std::string reason, std::string text);

    const std::string thread_name_;
    const Body body_;
    std::function<void()> listener_;
    mutable std::mutex mutex_;
    ServiceStatus status_;  // guarded by mutex_
    bool ended_ = false;    // guarded by mutex_
    std::jthread thread_;   // last: it uses everything above
};

// The one interruptible wait: `duration`, or less when `halt` is requested first. True when it
// waited the whole time.
bool wait_for(std::stop_token halt, std::chrono::duration<double> duration);

// The waits between attempts of a job that keeps failing (a busy port, an engine that will not
// run): 2, 4, 8, 16, 30, 30, ... seconds after the 1st, 2nd, ... failure.
double retry_wait(int failed_attempts);

}  // namespace kestrova::util
