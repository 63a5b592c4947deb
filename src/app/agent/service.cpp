#include "app/agent/service.h"

#include <pthread.h>

#include <ctime>

#include "util/log.h"

namespace kestrova::app::agent {

std::string local_hh_mm(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char out[8];
    std::strftime(out, sizeof out, "%H:%M", &tm);
    return out;
}

std::string first_line(std::string text, std::size_t max) {
    if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(nl);
    if (text.size() > max) text = text.substr(0, max - 3) + "...";
    return text;
}

std::string status_line(const std::string& label, const ServiceStatus& status) {
    if (!status.text.empty()) return status.text;
    switch (status.state) {
        case ServiceState::Starting:
            return label + ": starting\u2026";
        case ServiceState::Running:
            return label + ": running";
        case ServiceState::Failing:
            return label + ": failing (" + status.reason + ") since " + local_hh_mm(status.since);
        case ServiceState::Stopped:
            break;
    }
    return status.reason.empty() ? label + ": stopped" : label + ": stopped (" + status.reason + ")";
}

Service::Service(std::string thread_name, Body body) : thread_name_(std::move(thread_name)), body_(std::move(body)) {}

Service::~Service() {
    request_stop();
    join();
}

void Service::start() {
    thread_ = std::jthread([this](std::stop_token halt) {
        pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
        try {
            body_(halt, *this);
            if (status().state != ServiceState::Stopped) stopped();
        } catch (const std::exception& e) {
            util::log::error("agent", thread_name_ + " ended: " + e.what());
            stopped(e.what());
        }
    });
}

void Service::request_stop() { thread_.request_stop(); }

void Service::join() {
    if (thread_.joinable()) thread_.join();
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
    if (listener_) listener_();
}

}  // namespace kestrova::app::agent
