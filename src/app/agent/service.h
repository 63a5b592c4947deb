// A background job of the agent on a thread it owns: started, asked to stop, joined, and its
// status readable from any thread, so a menu or a status file never says "running" of a job
// that is dead.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "util/time.h"

namespace kestrova::app::agent {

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

// "Detection: failing (database is locked) since 14:02": the status's own line, else `label`
// and the generic words for its state.
std::string status_line(const std::string& label, const ServiceStatus& status);

// "14:02": a moment as local hours and minutes.
std::string local_hh_mm(std::chrono::system_clock::time_point t);

// The first line of `text`, cut to `max` characters: a reason fit for a status line.
std::string first_line(std::string text, std::size_t max = 120);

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
    std::jthread thread_;   // last: it uses everything above
};

}  // namespace kestrova::app::agent
