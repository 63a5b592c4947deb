#include "app/monitor.h"

#include <iostream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/detection_run.h"
#include "config/settings.h"
#include "detection/detectors/catalogue.h"
#include "platform/process_table.h"
#include "platform/stop_signals.h"
#include "recording/enrichment_pool.h"
#include "recording/engine.h"
#include "recording/engine_lock.h"
#include "recording/store.h"
#include "usage/enrichment.h"
#include "util/json_text.h"
#include "util/time.h"

namespace kestrova::app {

std::string enrichment_line(const recording::SessionRow& row) {
    auto text = [&](const char* col) { return row.text(col).value_or("-"); };
    auto tokens = row.integer("tokens_total");
    auto cost = row.real("cost_usd");
    return util::utcnow_iso() + "  enrichment  #" + std::to_string(row.integer("id").value_or(0)) + "  " +
           text("tool") + "  " + text("enrichment_status") + "  tokens " +
           (tokens ? std::to_string(*tokens) : "-") + "  cost " + (cost ? util::float_text(*cost) : "-");
}

std::string event_line(const recording::Event& event) {
    std::string pid = "?";
    std::string command;
    if (auto it = event.metadata.find("pid"); it != event.metadata.end() && it->is_number_integer())
        pid = std::to_string(it->get<std::int64_t>());
    if (auto it = event.metadata.find("command"); it != event.metadata.end() && it->is_string())
        command = it->get<std::string>();
    return event.timestamp + "  " + std::string(event.event.text()) + "  " + event.tool + "  pid " + pid + "  " + command;
}

int run_monitor(const AppContext& app, std::ostream& out, std::ostream& err) {
    // Before anything else: SIGINT and SIGTERM are blocked (main already did, before the
    // settings; so is every thread started later) and taken by one waiting thread, which asks
    // the loop to stop. A signal that comes while the lock or the store is being opened then
    // waits for it instead of ending us.
    std::stop_source halt;
    platform::StopSignals stops([halt]() mutable { halt.request_stop(); }, STOP_GRACE, "monitor");

    const auto& s = app.settings;
    // One kept reference per process needs more descriptors than the usual default of 1024.
    platform::raise_open_file_limit();

    std::optional<recording::MonitorLock> lock;
    try {
        lock = recording::acquire_monitor_lock(s.DB_PATH);
    } catch (const std::exception& e) {
        err << "kestrova: monitor: " << e.what() << "\n";
        return 1;
    }
    if (!lock) {
        err << "Detection: running elsewhere\n";
        return 1;
    }

    try {
        std::mutex out_mutex;  // event lines come from the engine thread, status lines from workers
        DetectionHooks hooks;
        hooks.on_event = [&](const recording::Event& event) {
            std::lock_guard lock(out_mutex);
            out << event_line(event) << std::endl;
        };
        hooks.on_status_change = [&](const recording::SessionRow& row) {
            std::lock_guard lock(out_mutex);
            out << enrichment_line(row) << std::endl;
        };
        hooks.on_ready = [&](recording::DetectionEngine& engine) {
            err << "kestrova monitor: watching " << engine.detectors().size() << " tools, recording into " << s.DB_PATH
                << "\n";
        };
        run_detection(app, halt.get_token(), hooks);
        stops.shutting_down();
    } catch (const std::exception& e) {
        err << "kestrova: monitor: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace kestrova::app
