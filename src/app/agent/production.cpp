#include "app/agent/production.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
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
#include "platform/service_notify.h"
#include "platform/subprocess.h"
#include "recording/store.h"
#include "limits/limits.h"
#include "reporting/budget.h"
#include "reporting/dashboard/server.h"
#include "reporting/conversations.h"
#include "reporting/daily_rows.h"
#include "reporting/payload.h"
#include "util/lifecycle.h"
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

std::int64_t unix_now() { return static_cast<std::int64_t>(util::to_epoch_seconds(util::now())); }

// Codex's rollouts, read on from where the last pass ended.
std::mutex codex_reader_mutex;
std::optional<limits::CodexRolloutReader> codex_reader;  // guarded by codex_reader_mutex

// Takes in what the status line spooled and Codex wrote since, and gives the views now.
std::vector<limits::LimitView> take_in_limits(const AppContext& ctx, recording::Store& store, std::int64_t now) {
    const auto& s = ctx.settings;
    std::vector<limits::LimitSnapshot> fresh = limits::read_spool(limits::spool_path(s.DB_PATH));
    {
        std::lock_guard lock(codex_reader_mutex);
        if (!codex_reader) codex_reader.emplace(s.CODEX_SESSIONS_DIR);
        for (auto& snap : codex_reader->read_new(now)) fresh.push_back(std::move(snap));
    }
    store.add_limit_snapshots(fresh);
    return limits::limit_views(store.limit_snapshots_since(now - limits::window_seconds(limits::SEVEN_DAY) - 3600), now);
}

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

std::string limits_line(const AppContext& ctx) {
    try {
        recording::Store store(ctx.settings.DB_PATH);
        const std::int64_t now = unix_now();
        std::string out;
        for (const auto& v : take_in_limits(ctx, store, now)) {
            if (v.reset) continue;
            out += (out.empty() ? "" : " | ") + limits::limit_line(v, now);
        }
        return out;
    } catch (const std::exception& e) {
        static util::log::Episode episode("agent", "limits refresh");
        episode.failed(e.what());
        return "";
    }
}

std::vector<Notification> limit_alerts(const AppContext& ctx) {
    try {
        recording::Store store(ctx.settings.DB_PATH);
        const std::int64_t now = unix_now();
        auto views = take_in_limits(ctx, store, now);
        store.close();
        std::vector<Notification> out;
        const auto state = std::filesystem::path(ctx.settings.DB_PATH).parent_path() / "limit-alerts.json";
        for (const auto& a : limits::untold_limit_alerts(limits::limit_alerts(views, now), views, state))
            out.push_back({"Kestrova", "Plan limit", a.text});
        return out;
    } catch (const std::exception& e) {
        static util::log::Episode episode("agent", "limit check");
        episode.failed(e.what());
        return {};
    }
}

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
    // Plan limits first: they come before money runs out.
    std::vector<Notification> limit_notes = limit_alerts(ctx);
    if (!s.BUDGET_DAILY && !s.BUDGET_MONTHLY) return limit_notes;
    try {
        recording::Store store(s.DB_PATH);
        const reporting::ReportContext rctx{s, ctx.catalogue.by_tool(), std::nullopt, &ctx.usage};
        const util::Day today = util::today_local();
        auto payload = reporting::build_payload(rctx, store, today);
        auto lines = reporting::budget_lines(s, store, today, payload.headline());
        store.close();
        std::vector<Notification> out = std::move(limit_notes);
        const auto state = std::filesystem::path(s.DB_PATH).parent_path() / "budget-alerts.json";
        for (const auto& l : reporting::untold_budget_alerts(lines, state))
            out.push_back({"Kestrova", "Budget", reporting::budget_alert_text(l)});
        return out;
    } catch (const std::exception& e) {
        static util::log::Episode episode("agent", "budget check");
        episode.failed(e.what());
        return limit_notes;
    }
}

namespace {

// What a service manager that started the agent (systemd, Type=notify) is told: ready once
// detection and the dashboard have each come up, or failed and are trying again (their status
// lines say why: a start held up by a busy port would only end in a restart loop), then each
// change of the status lines, and that it is stopping.
class Readiness {
public:
    explicit Readiness(std::string socket) : socket_(std::move(socket)) {}

    void engine_settled() { settled(engine_); }
    void dashboard_settled() { settled(dashboard_); }
    void status(const std::vector<std::string>& lines) {
        if (socket_.empty()) return;
        if (lines.empty()) {
            platform::notify_service_manager(socket_, "STOPPING=1");
            return;
        }
        std::string text = "STATUS=";
        for (const auto& line : lines) text += (&line == &lines.front() ? "" : "; ") + line;
        // The lines are published at every summary refresh too: only a change is news.
        std::lock_guard lock(mutex_);
        if (text == last_status_) return;
        last_status_ = text;
        platform::notify_service_manager(socket_, text);
    }

private:
    void settled(bool& which) {
        if (socket_.empty()) return;
        std::lock_guard lock(mutex_);
        which = true;
        if (engine_ && dashboard_ && !sent_) sent_ = platform::notify_service_manager(socket_, "READY=1");
    }

    const std::string socket_;
    std::mutex mutex_;
    bool engine_ = false;     // guarded by mutex_
    bool dashboard_ = false;  // guarded by mutex_
    bool sent_ = false;       // guarded by mutex_
    std::string last_status_;  // guarded by mutex_
};

}  // namespace

AgentServices production_services(const AppContext& ctx) {
    AgentServices s;
    const auto& settings = ctx.settings;
    const char* notify_socket = std::getenv("NOTIFY_SOCKET");
    auto readiness = std::make_shared<Readiness>(notify_socket ? notify_socket : "");
    s.acquire_engine_lock = [&settings, readiness] {
        try {
            auto lock = recording::acquire_monitor_lock(settings.DB_PATH);
            if (!lock) readiness->engine_settled();  // detection runs elsewhere: nothing to wait for
            return lock;
        } catch (...) {
            readiness->engine_settled();
            throw;
        }
    };
    s.run_engine = [&ctx, readiness](std::stop_token halt, Service& self) {
        DetectionHooks hooks;
        hooks.serve_telemetry = false;  // the agent's own service, below
        hooks.on_engine_status = [&self, readiness](const recording::EngineStatus& st) {
            if (st.state == recording::EngineState::Running) self.running();
            if (st.state == recording::EngineState::Failing) self.failing(st.reason);
            readiness->engine_settled();
        };
        try {
            run_detection(ctx, halt, hooks);
        } catch (...) {
            readiness->engine_settled();
            throw;
        }
    };
    s.run_dashboard = [&ctx, readiness](std::stop_token halt) {
        const auto& st = ctx.settings;
        const reporting::ReportContext rctx{st, ctx.catalogue.by_tool(), std::nullopt, &ctx.usage};
        reporting::dashboard::DashboardServer server(rctx, st.DB_PATH, st.DASHBOARD_HOST, st.DASHBOARD_PORT);
        try {
            server.bind();  // a busy port is a BindError, a std::system_error
        } catch (...) {
            readiness->dashboard_settled();
            throw;
        }
        readiness->dashboard_settled();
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
        if (auto bound = receiver.start(port); !bound)  // a busy port: a std::system_error, retried
            throw std::system_error(bound.error(), "cannot listen on 127.0.0.1:" + std::to_string(port));
        // Served until the stop, until `telemetry on` chooses another port, or until the receiver
        // itself ends (then it is bound again, never shown receiving while dead).
        while (!halt.stop_requested() && receiver_port(settings) == port &&
               receiver.status().state == util::ServiceState::Running)
            util::wait_for(halt, std::chrono::seconds(2));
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
    s.limits_line = [&ctx] { return limits_line(ctx); };
    s.sleep = [](double seconds, std::stop_token halt) { util::wait_for(halt, std::chrono::duration<double>(seconds)); };
    s.publish_status = [path = status_file_path(settings), readiness](const std::vector<std::string>& lines) {
        write_status_file(path, lines);
        readiness->status(lines);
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
