#include "app/agent/production.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "account/pairing.h"
#include "account/sync.h"
#include "app/agent/status_file.h"
#include "app/detection_run.h"
#include "app/telemetry_port.h"
#include "platform/peer_user.h"
#include "usage/telemetry.h"
#include "usage/telemetry_receiver.h"
#include "platform/open_url.h"
#include "platform/subprocess.h"
#include "recording/store.h"
#include "reporting/budget.h"
#include "reporting/dashboard/server.h"
#include "reporting/conversations.h"
#include "reporting/daily_rows.h"
#include "reporting/payload.h"
#include "util/log.h"
#include "util/time.h"

namespace kestrova::app::agent {

std::string today_summary(const AppContext& ctx) {
    try {
        // `kestrova status` looks without making a database where none is yet.
        std::error_code ec;
        recording::Store store(std::filesystem::exists(ctx.settings.DB_PATH, ec) ? ctx.settings.DB_PATH : ":memory:");
        const reporting::ReportContext rctx{ctx.settings, ctx.catalogue.by_tool(), std::nullopt, &ctx.usage};
        // The dashboard's own fold, so the line and the page never disagree.
        auto payload = reporting::build_payload(rctx, store, util::today_local());
        store.close();
        return reporting::headline_text(payload.headline());
    } catch (const std::exception& e) {
        static util::log::Episode episode("agent", "summary refresh");
        episode.failed(e.what());
        return summary_unavailable_text(error_kind(e));
    }
}

namespace {

// The database files' sizes and times: any commit moves one of them.
std::string database_stamp(const std::string& db_path) {
    std::string out;
    for (const auto& f : {db_path, db_path + "-wal"}) {
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0) {
            out += "-;";
            continue;
        }
        out += std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + ";";
    }
    return out;
}

}  // namespace

// The summary line is worked out again only when something it is made of may have changed: the
// database, the watched log folders, the day, or a minute gone by (a running session's figures
// start after its first minute, and a stale conversation drops out with time). Otherwise the
// refresh every 5 seconds costs a few stats, whatever the history holds.
std::string SummaryMemo::text(const AppContext& ctx) {
    using Clock = std::chrono::steady_clock;
    std::lock_guard lock(mutex_);
    std::string state = util::today_local().text() + "|" + database_stamp(ctx.settings.DB_PATH) + "|" +
                        std::to_string(ctx.usage.watch().generation());
    const auto now = Clock::now();
    if (text_ && state == state_ && now - made_ < std::chrono::seconds(60)) return *text_;
    std::string text = today_summary(ctx);
    // Taken again after the build: what the build itself read (a first look at a folder) is not
    // a change.
    state_ = util::today_local().text() + "|" + database_stamp(ctx.settings.DB_PATH) + "|" +
             std::to_string(ctx.usage.watch().generation());
    if (state_ != state) state_.clear();
    made_ = now;
    text_ = text;
    return text;
}

std::vector<Notification> budget_alerts(const AppContext& ctx) {
    const auto& s = ctx.settings;
    if (!s.BUDGET_DAILY && !s.BUDGET_MONTHLY) return {};
    try {
        recording::Store store(s.DB_PATH);
        const reporting::ReportContext rctx{s, ctx.catalogue.by_tool(), std::nullopt, &ctx.usage};
        const util::Day today = util::today_local();
        auto payload = reporting::build_payload(rctx, store, today);
        auto lines = reporting::budget_lines(s, store, today, payload.headline());
        store.close();
        std::vector<Notification> out;
        const auto state = std::filesystem::path(s.DB_PATH).parent_path() / "budget-alerts.json";
        for (const auto& l : reporting::untold_budget_alerts(lines, state))
            out.push_back({"Kestrova", "Budget", reporting::budget_alert_text(l)});
        return out;
    } catch (const std::exception& e) {
        static util::log::Episode episode("agent", "budget check");
        episode.failed(e.what());
        return {};
    }
}

void interruptible_sleep(double seconds, std::stop_token halt) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, halt, std::chrono::duration<double>(seconds), [] { return false; });
}

AgentServices production_services(const AppContext& ctx) {
    AgentServices s;
    const auto& settings = ctx.settings;
    s.acquire_engine_lock = [&settings] { return recording::acquire_monitor_lock(settings.DB_PATH); };
    s.run_engine = [&ctx](std::stop_token halt, Service& self) {
        DetectionHooks hooks;
        hooks.serve_telemetry = false;  // the agent's own service, below
        hooks.on_engine_status = [&self](const recording::EngineStatus& st) {
            if (st.state == recording::EngineState::Running) self.running();
            if (st.state == recording::EngineState::Failing) self.failing(st.reason);
        };
        run_detection(ctx, halt, hooks);
    };
    s.run_dashboard = [&ctx](std::stop_token halt) {
        const auto& st = ctx.settings;
        const reporting::ReportContext rctx{st, ctx.catalogue.by_tool(), std::nullopt, &ctx.usage};
        reporting::dashboard::DashboardServer server(rctx, st.DB_PATH, st.DASHBOARD_HOST, st.DASHBOARD_PORT);
        server.bind();  // a busy port is a BindError, a std::system_error
        std::stop_callback stop_serving(halt, [&server] { server.stop(); });
        server.serve();
    };
    s.telemetry_port = [&settings] { return receiver_port(settings); };
    s.run_telemetry = [&settings](std::stop_token halt, int port) {
        std::string token;
        try {
            token = usage::telemetry_token(settings.TELEMETRY_TOKEN_PATH);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("the telemetry token: ") + e.what());  // no port at fault
        }
        recording::Store store(settings.DB_PATH);
        usage::TelemetryReceiver receiver(store, token);
        receiver.start(port);  // a busy port is a std::system_error
        // Served until the stop, or until `telemetry on` chooses another port.
        while (!halt.stop_requested() && receiver_port(settings) == port) interruptible_sleep(2, halt);
        receiver.stop();
        store.close();
    };
    s.foreign_listener = [](int port) -> std::optional<unsigned> {
        if (auto owner = platform::foreign_listener(port)) return static_cast<unsigned>(*owner);
        return std::nullopt;
    };
    // Both read the credential store anew, so a pairing made after start-up counts at once.
    s.sync_enabled = [&settings] { return account::is_enabled(settings); };
    // The upload thread's one store, opened at its first upload and kept for its life.
    auto sync_store = std::make_shared<std::optional<recording::Store>>();
    s.sync_once = [&ctx, sync_store] {
        if (!*sync_store) sync_store->emplace(ctx.settings.DB_PATH);
        const reporting::ReportContext rctx{ctx.settings, ctx.catalogue.by_tool(), std::nullopt, &ctx.usage};
        account::sync_once(account::account_context(ctx.settings), rctx, **sync_store);
    };
    s.pairing_configured = [&settings] { return account::is_configured(settings); };
    s.begin_pairing = [&settings] {
        auto account = account::account_context(settings);
        auto begun = account::begin(account);
        return Pairing{begun.url,
                       [account, begun](std::stop_token stop) {
                           return account::wait_for_token(account, begun, account::POLL_TIMEOUT_SECONDS, stop);
                       },
                       begun.user_code};
    };
    s.connected_account = [&settings] { return account::connected_text(account::credential_store(settings)); };
    s.open_url = [](const std::string& url) { return platform::open_url(url); };
    s.today_summary = [&ctx, memo = std::make_shared<SummaryMemo>()] { return memo->text(ctx); };
    s.budget_alerts = [&ctx] { return budget_alerts(ctx); };
    s.sleep = interruptible_sleep;
    s.publish_status = [path = status_file_path(settings)](const std::vector<std::string>& lines) {
        write_status_file(path, lines);
    };
    return s;
}

platform::LoginItem production_login_item(const config::Settings& s) {
    const auto os = platform::current_os();
    return platform::LoginItem(os, platform::login_item_path(os, s.HOME, s.AUTOSTART_DIR),
                               {platform::own_executable_path()}, [](const std::vector<std::string>& argv) {
                                   try {
                                       platform::SubprocessOptions o;
                                       o.timeout_seconds = 10;
                                       platform::run_subprocess(argv, o);
                                   } catch (const std::exception& e) {
                                       util::log::warning("agent", std::string("login item command: ") + e.what());
                                   }
                               });
}

}  // namespace kestrova::app::agent
