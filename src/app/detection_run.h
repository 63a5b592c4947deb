// The detection engine with its two enrichment workers on the configured database: what
// `kestrova monitor` runs in the foreground and the agent runs on its engine thread.
#pragma once

#include <functional>
#include <stop_token>

#include "app/context.h"
#include "recording/engine.h"

namespace kestrova::app {

struct DetectionHooks {
    // Each recorded event, on the engine thread.
    recording::EventCallback on_event;
    // A row whose enrichment status changed, on a worker thread.
    std::function<void(const recording::SessionRow&)> on_status_change;
    // Each change of the engine's status (running, failing and why, stopped).
    std::function<void(const recording::EngineStatus&)> on_engine_status;
    // The engine is built; detection begins right after.
    std::function<void(recording::DetectionEngine&)> on_ready;
    // Serve the telemetry receiver alongside (once; the agent runs it as a service of its own,
    // retrying a taken port).
    bool serve_telemetry = true;
};

// Polls until `halt` is requested, then stops the detectors and waits until every queued
// enrichment has finished. The caller holds the engine lock. Throws when the store cannot be
// opened.
void run_detection(const AppContext& app, std::stop_token halt, const DetectionHooks& hooks = {});

}  // namespace kestrova::app
