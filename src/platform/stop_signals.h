// SIGINT and SIGTERM, taken by one thread of our own rather than by whichever thread they land
// on, and a bound on how long stopping may take.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "util/lifecycle.h"

namespace kestrova::platform {

// Blocks both signals in the calling thread and so in every thread it starts later; call it
// first thing, before any thread exists.
sigset_t block_stop_signals();

// Takes the stop signals while it lives. The first calls `on_stop` (on its own thread). From
// then on, or from shutting_down(), the process has `grace` to end by itself; a second signal,
// or the end of the grace, ends it at once (exit status 0: the stop was asked for, and nothing
// is left half-written in the database).
class StopSignals {
public:
    // `component` names the program in what it logs ("agent", "dashboard", "server").
    StopSignals(std::function<void()> on_stop, std::chrono::milliseconds grace, std::string component = "agent");
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The caller is ending for its own reason (a quit from the menu, say): `on_stop` is not
    // called any more, and the grace begins if it has not.
    void shutting_down();

    // Running while it takes the signals (the reason says once one came), stopped when the
    // owner ended it.
    util::ServiceStatus status() const { return job_.status(); }

private:
    void start_grace_locked();
    void run(std::stop_token stop, util::Service& self);

    const std::string component_;
    std::mutex mutex_;  // guards on_stop_ and deadline_
    std::function<void()> on_stop_;
    std::chrono::milliseconds grace_;
    std::chrono::steady_clock::time_point deadline_{};  // set once stopping
    bool stopping_ = false;
    sigset_t signals_;
    util::Service job_;  // last: it uses everything above
};

}  // namespace kestrova::platform
