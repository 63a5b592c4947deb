/*
 * Runs a job body on its own thread and keeps a status that other threads can read. start()
 * launches the body, which reports through running(), failing() and stopped(); these meet in
 * set(), which updates the status under the mutex and then calls the listener. Stopping is
 * cooperative: request_stop() only raises the token, and the body has to watch it, for instance
 * through wait_for().
 */
#include "util/lifecycle.h"

#include <pthread.h>

#include <condition_variable>

#include "util/log.h"

namespace kestrova::util {

Service::Service(std::string thread_name, Body body) : thread_name_(std::move(thread_name)), body_(std::move(body)) {}

Service::~Service() {
    request_stop();
    join();
}

void Service::start() {
    {
        // Cleared before the thread exists; done afterwards, it could wipe out the true set by a
        // body that returns at once.
        std::lock_guard lock(mutex_);
        ended_ = false;
    }
    thread_ = std::jthread([this](std::stop_token halt) {
        pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
        try {
            body_(halt, *this);
            // A body that has already called stopped() with a reason keeps it; a second call would
            // blank it.
            if (status().state != ServiceState::Stopped) stopped();
        } catch (const std::exception& e) {
            log::error("service", thread_name_ + " ended: " + e.what());
            stopped(e.what());
        }
        // Set after the last status change, so whoever sees ended() true also sees the final
        // status.
        std::lock_guard lock(mutex_);
        ended_ = true;
    });
}

void Service::request_stop() { thread_.request_stop(); }

void Service::join() {
    if (thread_.joinable()) thread_.join();
}

bool Service::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

ServiceStatus Service::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void Service::running(std::string text) { set(ServiceState::Running, {}, std::move(text)); }
void Service::failing(std::string reason, std::string text) { set(ServiceState::Failing, std::move(reason), std::move(text)); }
void Service::stopped(std::string reason, std::string text) { set(ServiceState::Stopped, std::move(reason), std::move(text)); }

void Service::set(ServiceState state, std::string reason, std::string text) {
    {
        std::lock_guard lock(mutex_);
        if (status_.state == state && status_.reason == reason && status_.text == text) return;
        if (status_.state != state) status_.since = util::now();
        status_.state = state;
        status_.reason = std::move(reason);
        status_.text = std::move(text);
    }
    // Called with the mutex released, so the listener may call status(), which takes the same
    // lock.
    if (listener_) listener_();
}

bool wait_for(std::stop_token halt, std::chrono::duration<double> duration) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies `cv` and the predicate stays false, so only the timeout or a stop ends the
    // wait. The token then decides the result: a stop that coincides with the timeout counts as
    // interrupted.
    return !cv.wait_for(lock, halt, duration, [] { return false; }) && !halt.stop_requested();
}

double retry_wait(int failed_attempts) {
    double wait = 2;
    for (int i = 1; i < failed_attempts && wait < 30; ++i) wait *= 2;
    return wait < 30 ? wait : 30;
}

}  // namespace kestrova::util
