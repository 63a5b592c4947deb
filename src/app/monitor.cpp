#include "app/monitor.h"

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <stop_token>
#include <thread>

#include "config/settings.h"
#include "detection/detectors/catalogue.h"
#include "platform/process_table.h"
#include "recording/engine.h"
#include "recording/engine_lock.h"
#include "recording/store.h"

namespace kestrova::app {

std::string event_line(const recording::Event& event) {
    std::string pid = "?";
    std::string command;
    if (auto it = event.metadata.find("pid"); it != event.metadata.end() && it->is_number_integer())
        pid = std::to_string(it->get<std::int64_t>());
    if (auto it = event.metadata.find("command"); it != event.metadata.end() && it->is_string())
        command = it->get<std::string>();
    return event.timestamp + "  " + std::string(event.event.text()) + "  " + event.tool + "  pid " + pid + "  " + command;
}

int run_monitor(std::ostream& out, std::ostream& err) {
    const auto& s = config::settings();
    // One kept reference per process needs more descriptors than the usual default of 1024.
    platform::raise_open_file_limit();

    std::optional<recording::MonitorLock> lock;
    try {
        lock = recording::acquire_monitor_lock(s.DB_PATH);
    } catch (const std::exception& e) {
        err << "kestrova monitor: " << e.what() << "\n";
        return 1;
    }
    if (!lock) {
        err << "Detection: running elsewhere\n";
        return 1;
    }

    // SIGINT and SIGTERM are taken by one waiting thread, which asks the loop to stop.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::stop_source halt;
    std::thread([stop_signals, halt]() mutable {
        int sig = 0;
        while (sigwait(&stop_signals, &sig) != 0) {
        }
        halt.request_stop();
    }).detach();

    try {
        recording::Store store(s.DB_PATH);
        recording::DetectionEngine engine(store, detection::ENGINE_DETECTORS());
        err << "kestrova monitor: watching " << engine.detectors().size() << " tools, recording into " << s.DB_PATH << "\n";
        engine.run_forever(
            [&out](const recording::Event& event) { out << event_line(event) << std::endl; },
            s.POLL_INTERVAL_SECONDS, halt.get_token());
        store.close();
    } catch (const std::exception& e) {
        err << "kestrova monitor: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace kestrova::app
