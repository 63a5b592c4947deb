#include "app/detection_run.h"

#include "app/telemetry_port.h"

#include "limits/limits.h"
#include "recording/enrichment_pool.h"
#include "recording/store.h"
#include "usage/enrichment.h"
#include "usage/ledger.h"
#include "usage/telemetry.h"
#include "usage/telemetry_receiver.h"
#include "util/log.h"

#include <system_error>

namespace kestrova::app {

void run_detection(const AppContext& app, std::stop_token halt, const DetectionHooks& hooks) {
    const auto& s = app.settings;
    recording::Store store(s.DB_PATH);
    const auto& by_tool = app.catalogue.by_tool();
    const usage::EnrichmentContext ctx{s, std::nullopt, &app.usage};
    recording::EnrichmentPool pool([&](std::int64_t id) {
        auto before = hooks.on_status_change ? store.get_session(id) : std::nullopt;
        usage::enrich_session(ctx, store, by_tool, id);
        auto after = store.get_session(id);
        if (hooks.on_status_change && after &&
            (!before || before->text("enrichment_status") != after->text("enrichment_status")))
            hooks.on_status_change(*after);
        // Still pending or in error: the pool waits longer before each further try.
        const auto status = after ? after->text("enrichment_status") : std::nullopt;
        return !status || (*status != "pending" && *status != "error");
    });
    // The assistants' own figures; the agent runs on without them when the port is taken.
    std::unique_ptr<usage::TelemetryReceiver> telemetry;
    if (const int port = receiver_port(s); hooks.serve_telemetry && port != 0) {
        try {
            telemetry = std::make_unique<usage::TelemetryReceiver>(store, usage::telemetry_token(s.TELEMETRY_TOKEN_PATH));
            if (auto bound = telemetry->start(port); !bound)
                throw std::system_error(bound.error(), "cannot listen on 127.0.0.1:" + std::to_string(port));
        } catch (const std::exception& e) {
            util::log::error("telemetry", std::string("the telemetry receiver is off: ") + e.what());
            telemetry.reset();
        }
    }
    usage::LedgerService ledger(usage::LedgerContext{s, std::nullopt, &app.usage}, s.DB_PATH);
    recording::EngineOptions options;
    // Codex's plan-limit snapshots ride along with the sweep: its rollouts, read on from where
    // the last sweep stopped, without running any tool.
    limits::CodexRolloutReader codex_limits(s.CODEX_SESSIONS_DIR);
    options.sweep_ledger = [&ledger, &store, &codex_limits] {
        ledger.request_sweep();
        try {
            store.add_limit_snapshots(codex_limits.read_new(static_cast<std::int64_t>(util::to_epoch_seconds(util::now()))));
        } catch (const std::exception& e) {
            static util::log::Episode episode("limits", "reading Codex's limits");
            episode.failed(e.what());
        }
    };
    options.submit_enrichment = [&pool](std::int64_t id) { pool.submit(id); };
    options.stop_enrichment = [&pool] { pool.stop(); };
    options.on_status_change = hooks.on_engine_status;
    recording::DetectionEngine engine(store, app.catalogue.make_engine_detectors(), options);
    if (hooks.on_ready) hooks.on_ready(engine);
    engine.run_forever(hooks.on_event, s.POLL_INTERVAL_SECONDS, halt);
    pool.stop();
    ledger.stop();
    if (telemetry) telemetry->stop();
    store.close();
}

}  // namespace kestrova::app
