#include "app/agent/status_line.h"

#include <ctime>

namespace kestrova::app::agent {

std::string local_hh_mm(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char out[8];
    std::strftime(out, sizeof out, "%H:%M", &tm);
    return out;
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

}  // namespace kestrova::app::agent
