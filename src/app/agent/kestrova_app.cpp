/*
 * Runs the agent's jobs on separate threads and turns their state into menu titles and published
 * status lines. Each job with a status line reports through its Service, whose listener calls
 * publish(); that rebuilds the four lines under publish_mutex_. Slow menu work goes through a
 * queue to the actions thread, which also owns the pairing thread. Jobs that fail are retried
 * after a growing failure count or end with a text saying why. The constructor starts the threads,
 * run() blocks in the backend's loop, and the destructor stops and joins them.
 */
#include "app/agent/kestrova_app.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "reporting/payload.h"
#include "util/log.h"
#include "util/time.h"

namespace kestrova::app::agent {

// std::exception is polymorphic, so typeid gives the thrown class and not the base: a
// std::system_error caught as std::exception& still yields "system_error".
std::string error_kind(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. When it
    // fails, the mangled name is used instead.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Namespaces and template arguments say nothing to a person reading the menu.
    if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
    // Must come after the template arguments are cut, as they can hold "::" themselves:
    // "a::Box<b::C>" becomes "a::Box" and then "Box", whereas searching the full name would leave
    // "C>".
    if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

std::string summary_text(std::int64_t sessions, double cost) {
    reporting::Headline h;
    h.sessions = sessions;
    h.final_cost = cost;
    return reporting::headline_text(h);
}

std::string summary_unavailable_text(const std::string& kind) { return "Today: (unavailable \u2014 " + kind + ")"; }

std::string dashboard_address_text(const std::string& host, int port) {
    return "Local data: " + host + ":" + std::to_string(port);
}

std::string dashboard_busy_text(int port) { return "Local data: port " + std::to_string(port) + " busy, retrying"; }

std::string port_taken_text(const std::string& label, int port, unsigned uid) {
    return label + ": port " + std::to_string(port) + " taken by another user (uid " + std::to_string(uid) + ")";
}

std::string telemetry_address_text(int port) { return "Telemetry: receiving on 127.0.0.1:" + std::to_string(port); }

std::string telemetry_busy_text() { return "Telemetry: port taken, retrying"; }

std::string dashboard_unavailable_text(const std::string& kind) { return "Local data: unavailable (" + kind + ")"; }

std::string pairing_code_text(const std::string& user_code) {
    return "Upload: to connect, type " + user_code + " on the website";
}

std::string local_dashboard_url(const std::string& host, int port) {
    return "http://" + host + ":" + std::to_string(port);
}

// refresh_period is not taken from the settings, so it keeps its default of 5000 ms.
AgentOptions agent_options(const config::Settings& s) {
    AgentOptions o;
    o.dashboard_host = s.DASHBOARD_HOST;
    o.dashboard_port = s.DASHBOARD_PORT;
    o.web_dashboard_url = s.WEB_DASHBOARD_URL;
    o.sync_interval_seconds = s.SYNC_INTERVAL_SECONDS;
    return o;
}

KestrovaApp::KestrovaApp(AgentOptions options, AgentServices services, platform::LoginItem login_item,
                         MenuBackend& backend)
    : options_(std::move(options)),
      services_(std::move(services)),
      login_item_(std::move(login_item)),
      backend_(backend),
      dashboard_("kestrova-dashboard", [this](std::stop_token halt, Service& self) { run_dashboard(halt, self); }),
      telemetry_("kestrova-telemetry", [this](std::stop_token halt, Service& self) { run_telemetry(halt, self); }),
      engine_("kestrova-engine", [this](std::stop_token halt, Service& self) { run_engine(halt, self); }),
      sync_("kestrova-sync", [this](std::stop_token halt, Service& self) { run_sync(halt, self); }),
      summary_("kestrova-summary", [this](std::stop_token halt, Service&) { run_summary(halt); }),
      actions_thread_("kestrova-actions", [this](std::stop_token halt, Service&) { run_actions(halt); }) {
    menu_.set_checked(MenuItemId::StartAtLogin, login_item_.installed());
    // Opening the dashboard may send a request to begin a pairing, so it is queued for the actions
    // thread. The other two actions run directly on the thread that activates the menu item.
    menu_.set_action(MenuItemId::OpenDashboard, [this] { post_action([this] { open_dashboard(); }); });
    menu_.set_action(MenuItemId::StartAtLogin, [this] { toggle_login(); });
    menu_.set_action(MenuItemId::Quit, [this] { quit(); });
    // Listeners go in before any service starts, so that the first status a thread reports already
    // reaches the menu. The summary and actions services have no status line and get none.
    for (Service* s : {&dashboard_, &telemetry_, &engine_, &sync_}) s->set_listener([this] { publish(); });
    dashboard_.start();
    telemetry_.start();
    start_engine();
    sync_.start();
    summary_.start();
    actions_thread_.start();
}

KestrovaApp::~KestrovaApp() {
    {
        // What the services say while they stop is for the menu only: a second agent on this
        // database may be taking over, and the file is its now.
        std::lock_guard lock(publish_mutex_);
        // Set under the mutex that publish() holds while it writes: a publish in progress finishes
        // first, and later ones still update the menu but skip publish_status.
        leaving_ = true;
    }
    // All at once, so the slowest sets the time it takes.
    for (Service* s : {&dashboard_, &telemetry_, &engine_, &sync_, &summary_, &actions_thread_}) s->request_stop();
    // Joined before pairing_ is touched, because open_dashboard() replaces pairing_ on that
    // thread. After the join no new pairing can appear.
    actions_thread_.join();
    pairing_ = {};  // asks the pairing to stop and waits for it
    for (Service* s : {&dashboard_, &telemetry_, &engine_, &sync_, &summary_}) s->join();
    // Comes after the joins, so the empty list that marks the agent's end is the last thing this
    // object publishes.
    if (services_.publish_status) services_.publish_status({});
}

void KestrovaApp::run() { backend_.run(menu_); }

bool KestrovaApp::ended(MenuItemId line) const {
    switch (line) {
        case MenuItemId::Detection: return engine_.ended();
        case MenuItemId::Dashboard: return dashboard_.ended();
        case MenuItemId::Upload: return sync_.ended();
        case MenuItemId::Telemetry: return telemetry_.ended();
        default: return false;
    }
}

// Runs on whichever thread changed a status. The lock covers both the reading of the statuses and
// the writing of the titles, so two calls cannot leave an older line over a newer one. The mutex
// is not recursive: nothing called from here may call publish() again, and callers must not hold
// it.
void KestrovaApp::publish() {
    std::lock_guard lock(publish_mutex_);
    // The order is fixed by the indexes below. A fixed detection text replaces the engine's status
    // when no engine runs here, and a waiting pairing code takes the place of the upload status.
    const std::vector<std::string> lines{
        detection_fixed_ ? *detection_fixed_ : status_line("Detection", engine_.status()),
        status_line("Local data", dashboard_.status()),
        pairing_code_.empty() ? status_line("Upload", sync_.status()) : pairing_code_text(pairing_code_),
        status_line("Telemetry", telemetry_.status()),
    };
    menu_.set_title(MenuItemId::Detection, lines[0]);
    menu_.set_title(MenuItemId::Dashboard, lines[1]);
    menu_.set_title(MenuItemId::Upload, lines[2]);
    menu_.set_title(MenuItemId::Telemetry, lines[3]);
    if (services_.publish_status && !leaving_) services_.publish_status(lines);
}

void KestrovaApp::run_dashboard(std::stop_token halt, Service& self) {
    const int port = options_.dashboard_port;
    int failures = 0;
    while (!halt.stop_requested()) {
        // Reported before the call because run_dashboard blocks while it serves; a failed bind
        // then replaces this text in the handler below.
        self.running(dashboard_address_text(options_.dashboard_host, port));
        try {
            services_.run_dashboard(halt);
            return;
        } catch (const std::system_error& e) {
            // This handler must stand before the one for std::exception, the base class, which
            // ends the service instead of retrying. Only the first failure is logged, so a port
            // that stays busy does not add a line at each attempt.
            if (failures == 0) util::log::info("agent", std::string("dashboard port busy, retrying: ") + e.what());
            // Without a foreign_listener service the owner counts as unknown, and the line says
            // "busy" rather than naming a uid.
            const auto owner = services_.foreign_listener ? services_.foreign_listener(port) : std::nullopt;
            if (owner)
                self.failing("port " + std::to_string(port) + " taken", port_taken_text("Local data", port, *owner));
            else
                self.failing("port " + std::to_string(port) + " busy", dashboard_busy_text(port));
            // The count is raised first, so the first wait is retry_wait(1), the second
            // retry_wait(2). A stop request cuts the wait short and the loop condition then ends
            // the thread.
            services_.sleep(util::retry_wait(++failures), halt);
        } catch (const std::exception& e) {
            util::log::error("agent", std::string("dashboard stopped: ") + e.what());
            self.stopped(error_kind(e), dashboard_unavailable_text(error_kind(e)));
            return;
        }
    }
}

// The receiver of the assistants' telemetry, kept trying on the schedule of the dashboard's port:
// a port another user holds is said to be theirs, and taken up the moment they leave it.
void KestrovaApp::run_telemetry(std::stop_token halt, Service& self) {
    // Both functions are needed: one tells the port, the other serves it.
    if (!services_.run_telemetry || !services_.telemetry_port) {
        self.stopped({}, TELEMETRY_OFF);
        return;
    }
    int failures = 0;
    while (!halt.stop_requested()) {
        // Asked anew in each round, so a changed port is picked up by the next attempt. It is
        // declared outside the try because the handler names it too. A port of 0 ends the service
        // for good, as nothing restarts its thread.
        const int port = services_.telemetry_port();
        if (port == 0) {
            self.stopped({}, TELEMETRY_OFF);
            return;
        }
        try {
            // Another user beside our 127.0.0.1 (on [::1], say) would still be sent to.
            if (auto owner = services_.foreign_listener ? services_.foreign_listener(port) : std::nullopt)
                throw std::system_error(EADDRINUSE, std::system_category(),
                                        "port " + std::to_string(port) + " is held by uid " + std::to_string(*owner));
            self.running(telemetry_address_text(port));
            services_.run_telemetry(halt, port);
            if (!halt.stop_requested()) continue;  // it stopped serving: bind again
            return;
        } catch (const std::system_error& e) {
            if (failures == 0) util::log::warning("agent", std::string("telemetry port busy, retrying: ") + e.what());
            // Looked up again because the error may also come from the bind itself, where no owner
            // has been determined yet.
            const auto owner = services_.foreign_listener ? services_.foreign_listener(port) : std::nullopt;
            if (owner)
                self.failing("port " + std::to_string(port) + " taken", port_taken_text("Telemetry", port, *owner));
            else
                self.failing("port " + std::to_string(port) + " busy", telemetry_busy_text());
            services_.sleep(util::retry_wait(++failures), halt);
        } catch (const std::exception& e) {
            util::log::error("agent", std::string("telemetry receiver stopped: ") + e.what());
            self.stopped(error_kind(e), "Telemetry: unavailable (" + error_kind(e) + ")");
            return;
        }
    }
}

// An empty `fixed` means that the lock was obtained, and only then is the engine thread started.
// Otherwise the text stands as the Detection line for the rest of the run, since the lock is not
// tried again.
void KestrovaApp::start_engine() {
    std::string fixed;
    try {
        lock_handle_ = services_.acquire_engine_lock();
        if (!lock_handle_) fixed = DETECTION_ELSEWHERE;
    } catch (const std::exception& e) {
        // The lock file's folder or the file itself cannot be made: detection cannot run.
        util::log::error("agent", std::string("engine lock: ") + e.what());
        fixed = "Detection: unavailable (" + error_kind(e) + ")";
    }
    if (fixed.empty()) {
        engine_.start();
        return;
    }
    {
        // The inner scope releases the mutex before publish(), which locks it itself and would
        // otherwise deadlock.
        std::lock_guard lock(publish_mutex_);
        detection_fixed_ = fixed;
    }
    publish();
}

// A normal return from the engine ends the job; any std::exception leads to a wait and another
// attempt. lock_handle_ is left in place throughout, so the retries do not acquire the lock again.
void KestrovaApp::run_engine(std::stop_token halt, Service& self) {
    util::log::Episode episode("agent", "detection engine");
    int failures = 0;
    while (!halt.stop_requested()) {
        try {
            services_.run_engine(halt, self);
            return;
        } catch (const std::exception& e) {
            // Detection is dead until the engine runs again: say so, and try again.
            const std::string reason = first_line(e.what());
            episode.failed(reason);
            self.failing(reason);
            services_.sleep(util::retry_wait(++failures), halt);
        }
    }
}

// Waits first and uploads afterwards, so the first upload comes one interval after the start (120
// s by default) unless wake_sync() asks for it sooner. A failed cycle is reported and simply tried
// again at the next wake.
void KestrovaApp::run_sync(std::stop_token halt, Service& self) {
    util::log::Episode episode("agent", "upload");
    const std::string unpaired = "Upload: not connected";
    // Which account the upload goes to, so a wrong one is seen at once.
    auto account = [&]() -> std::optional<std::string> {
        return services_.connected_account ? services_.connected_account() : std::nullopt;
    };
    auto idle_text = [&] {
        if (!services_.sync_enabled()) return unpaired;
        const auto to = account();
        return to ? "Upload: " + *to : std::string();
    };
    try {
        self.running(idle_text());
    } catch (const std::exception& e) {
        self.failing(e.what());
    }
    for (;;) {
        {
            std::unique_lock lock(sync_mutex_);
            // Returns on a stop request, on sync_now_ or when the interval has passed. The result
            // is ignored because the last two both mean "upload now", and the stop is tested
            // separately.
            sync_wake_.wait_for(lock, halt, std::chrono::duration<double>(options_.sync_interval_seconds),
                                [this] { return sync_now_; });
            if (halt.stop_requested()) return;
            // Cleared before the upload, not after it: a wake_sync() that arrives during the
            // upload sets the flag again, and the next wait returns at once.
            sync_now_ = false;
        }
        try {
            if (!services_.sync_enabled()) {
                self.running(unpaired);
                continue;
            }
            services_.sync_once();
            episode.succeeded();
            const auto to = account();
            self.running("Upload: " + (to ? *to + " \u00B7 " : std::string()) + "last sent at " +
                         local_hh_mm(util::now()));
        } catch (const std::exception& e) {
            // The log gets the error's kind and full message, the menu only its first line.
            episode.failed(error_kind(e) + ": " + e.what());
            self.failing(first_line(e.what()));
        }
    }
}

// Refreshes the polled lines once per refresh_period. Budget alerts are sent from this thread, so
// the backend's notify() must be callable off the UI thread.
void KestrovaApp::run_summary(std::stop_token halt) {
    while (!halt.stop_requested()) {
        // The status file again too: another agent on this database that was leaving may have
        // taken it away.
        publish();
        menu_.set_title(MenuItemId::Summary, services_.today_summary());
        if (services_.limits_line) menu_.set_title(MenuItemId::Limits, services_.limits_line());
        if (services_.budget_alerts)
            for (const auto& n : services_.budget_alerts()) backend_.notify(n);
        util::wait_for(halt, options_.refresh_period);
    }
}

void KestrovaApp::post_action(std::function<void()> task) {
    std::lock_guard lock(actions_mutex_);
    actions_.push_back(std::move(task));
    actions_wake_.notify_all();
}

// Takes tasks one at a time in the order they were posted. A stop request wins over a non-empty
// queue, so tasks not yet begun are dropped. The lock is released before the task runs, which
// keeps post_action() from blocking the menu's thread behind a slow one.
void KestrovaApp::run_actions(std::stop_token halt) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(actions_mutex_);
            actions_wake_.wait(lock, halt, [this] { return !actions_.empty(); });
            if (halt.stop_requested()) return;
            task = std::move(actions_.front());
            actions_.pop_front();
        }
        // Caught for each task, so that one failing action does not end the thread that serves the
        // later ones.
        try {
            task();
        } catch (const std::exception& e) {
            util::log::warning("agent", std::string("menu action: ") + e.what());
        }
    }
}

// The flag keeps the request when the sync thread is busy and not waiting; a bare notification
// would be lost then.
void KestrovaApp::wake_sync() {
    std::lock_guard lock(sync_mutex_);
    sync_now_ = true;
    sync_wake_.notify_all();
}

// Shared by the menu action and run_open(). An empty result means there is nothing to wait for: a
// page was opened, or `notify` was told why not. A returned pairing has its sign-in page requested
// already, and the caller must run its wait().
std::optional<Pairing> open_dashboard(const AgentOptions& options, const AgentServices& services,
                                      const std::function<void(const Notification&)>& notify) {
    const std::string local = local_dashboard_url(options.dashboard_host, options.dashboard_port);
    // Never the page of another user who holds our port: it may be a fake sign-in.
    auto open_local = [&] {
        if (auto owner = services.foreign_listener ? services.foreign_listener(options.dashboard_port) : std::nullopt) {
            notify({"Kestrova", "Dashboard not opened",
                    "Port " + std::to_string(options.dashboard_port) + " is taken by another user (uid " +
                        std::to_string(*owner) + "); its page was not opened."});
            return;
        }
        services.open_url(local);
    };
    if (!services.pairing_configured()) {
        if (options.web_dashboard_url.empty())
            open_local();
        else
            services.open_url(options.web_dashboard_url);
        return std::nullopt;
    }
    Pairing pairing;
    try {
        pairing = services.begin_pairing();
    } catch (const std::exception& e) {
        util::log::warning("agent", std::string("sign-in did not start: ") + e.what());
        notify({"Kestrova", "Could not start sign-in", std::string(e.what()) + ". Opening local view."});
        open_local();
        return std::nullopt;
    }
    services.open_url(pairing.url);
    return pairing;
}

// Runs on the actions thread, the only one that sets pairing_ until the destructor has joined it.
// When no new pairing begins, one that is still waiting goes on undisturbed.
void KestrovaApp::open_dashboard() {
    auto pairing = agent::open_dashboard(options_, services_, [this](const Notification& n) { backend_.notify(n); });
    if (!pairing) return;
    // A new pairing replaces the one still waiting: the page just opened carries the new nonce.
    pairing_ = {};
    // Shown only after the old pairing's thread has ended, so that thread can no longer clear the
    // new code.
    show_pairing_code(pairing->user_code);
    if (!pairing->user_code.empty())
        backend_.notify({"Kestrova", "Your code: " + pairing->user_code,
                         "Type it on the website to connect this computer. It is shown nowhere else."});
    // The wait gets its own thread because it can last until the user signs in, and later menu
    // actions would queue behind it. The function is moved into the lambda, since `pairing` is
    // gone when this method returns.
    pairing_ = std::make_unique<Service>("kestrova-pairing", [this, wait = std::move(pairing->wait)](std::stop_token stop, Service&) {
        bool paired = false;
        try {
            paired = wait(stop);
        } catch (const std::exception& e) {
            util::log::warning("agent", std::string("pairing: ") + e.what());
        }
        if (stop.stop_requested()) return;  // a newer pairing shows its own code
        // Cleared whatever the outcome, a wait that threw included, so the Upload line goes back
        // to the sync status.
        show_pairing_code("");
        if (paired) on_paired();
    });
    pairing_->start();
}

void KestrovaApp::show_pairing_code(std::string code) {
    {
        std::lock_guard lock(publish_mutex_);
        pairing_code_ = std::move(code);
    }
    publish();
}

// Wakes the upload first, so the new account gets data without waiting out the rest of the
// interval.
void KestrovaApp::on_paired() {
    wake_sync();
    const auto to = services_.connected_account ? services_.connected_account() : std::nullopt;
    backend_.notify({"Kestrova", "This Mac is connected",
                     to ? *to + ". Your usage now syncs to that account." : "Your usage now syncs to your account."});
}

// The direction comes from the menu's mark, not from a fresh look at the login item. The mark
// changes only once the operation has succeeded; after an error it stays as it was, and choosing
// the item again repeats the same attempt.
void KestrovaApp::toggle_login() {
    const bool on = menu_.checked(MenuItemId::StartAtLogin);
    try {
        if (on)
            login_item_.disable();
        else
            login_item_.enable();
    } catch (const std::exception& e) {
        util::log::warning("agent", std::string(on ? "removing" : "writing") + " the login item: " + e.what());
        return;
    }
    menu_.set_checked(MenuItemId::StartAtLogin, !on);
}

void KestrovaApp::quit() { backend_.quit(); }

}  // namespace kestrova::app::agent
