#include "app/agent/kestrova_app.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "util/log.h"
#include "util/time.h"

namespace kestrova::app::agent {

double dashboard_retry_wait(int failed_attempts) {
    double wait = 2;
    for (int i = 1; i < failed_attempts && wait < 30; ++i) wait *= 2;
    return wait < 30 ? wait : 30;
}

std::string error_kind(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Namespaces and template arguments say nothing to a person reading the menu.
    if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
    if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

std::string summary_text(std::int64_t sessions, double cost) {
    char money[64];
    std::snprintf(money, sizeof money, "%.2f", cost);
    return "Today: " + std::to_string(sessions) + " session(s) \u00B7 $" + money;
}

std::string summary_unavailable_text(const std::string& kind) { return "Today: (unavailable \u2014 " + kind + ")"; }

std::string dashboard_address_text(const std::string& host, int port) {
    return "Local data: " + host + ":" + std::to_string(port);
}

std::string dashboard_busy_text(int port) { return "Local data: port " + std::to_string(port) + " busy, retrying"; }

std::string dashboard_unavailable_text(const std::string& kind) { return "Local data: unavailable (" + kind + ")"; }

std::string local_dashboard_url(const std::string& host, int port) {
    return "http://" + host + ":" + std::to_string(port);
}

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
      engine_("kestrova-engine", [this](std::stop_token halt, Service& self) { run_engine(halt, self); }),
      sync_("kestrova-sync", [this](std::stop_token halt, Service& self) { run_sync(halt, self); }),
      summary_("kestrova-summary", [this](std::stop_token halt, Service&) { run_summary(halt); }),
      actions_thread_("kestrova-actions", [this](std::stop_token halt, Service&) { run_actions(halt); }) {
    menu_.set_checked(MenuItemId::StartAtLogin, login_item_.installed());
    menu_.set_action(MenuItemId::OpenDashboard, [this] { post_action([this] { open_dashboard(); }); });
    menu_.set_action(MenuItemId::StartAtLogin, [this] { toggle_login(); });
    menu_.set_action(MenuItemId::Quit, [this] { quit(); });
    for (Service* s : {&dashboard_, &engine_, &sync_}) s->set_listener([this] { publish(); });
    dashboard_.start();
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
        leaving_ = true;
    }
    // All at once, so the slowest sets the time it takes.
    for (Service* s : {&dashboard_, &engine_, &sync_, &summary_, &actions_thread_}) s->request_stop();
    actions_thread_.join();
    pairing_ = {};  // asks the pairing to stop and waits for it
    for (Service* s : {&dashboard_, &engine_, &sync_, &summary_}) s->join();
    if (services_.publish_status) services_.publish_status({});
}

void KestrovaApp::run() { backend_.run(menu_); }

void KestrovaApp::publish() {
    std::lock_guard lock(publish_mutex_);
    const std::vector<std::string> lines{
        detection_fixed_ ? *detection_fixed_ : status_line("Detection", engine_.status()),
        status_line("Local data", dashboard_.status()),
        status_line("Upload", sync_.status()),
    };
    menu_.set_title(MenuItemId::Detection, lines[0]);
    menu_.set_title(MenuItemId::Dashboard, lines[1]);
    menu_.set_title(MenuItemId::Upload, lines[2]);
    if (services_.publish_status && !leaving_) services_.publish_status(lines);
}

void KestrovaApp::run_dashboard(std::stop_token halt, Service& self) {
    const int port = options_.dashboard_port;
    int failures = 0;
    while (!halt.stop_requested()) {
        self.running(dashboard_address_text(options_.dashboard_host, port));
        try {
            services_.run_dashboard(halt);
            return;
        } catch (const std::system_error& e) {
            if (failures == 0) util::log::info("agent", std::string("dashboard port busy, retrying: ") + e.what());
            self.failing("port " + std::to_string(port) + " busy", dashboard_busy_text(port));
            services_.sleep(dashboard_retry_wait(++failures), halt);
        } catch (const std::exception& e) {
            util::log::error("agent", std::string("dashboard stopped: ") + e.what());
            self.stopped(error_kind(e), dashboard_unavailable_text(error_kind(e)));
            return;
        }
    }
}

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
        std::lock_guard lock(publish_mutex_);
        detection_fixed_ = fixed;
    }
    publish();
}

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
            services_.sleep(dashboard_retry_wait(++failures), halt);
        }
    }
}

void KestrovaApp::run_sync(std::stop_token halt, Service& self) {
    util::log::Episode episode("agent", "upload");
    const std::string unpaired = "Upload: not connected";
    auto idle_text = [&] { return services_.sync_enabled() ? std::string() : unpaired; };
    try {
        self.running(idle_text());
    } catch (const std::exception& e) {
        self.failing(e.what());
    }
    for (;;) {
        {
            std::unique_lock lock(sync_mutex_);
            sync_wake_.wait_for(lock, halt, std::chrono::duration<double>(options_.sync_interval_seconds),
                                [this] { return sync_now_; });
            if (halt.stop_requested()) return;
            sync_now_ = false;
        }
        try {
            if (!services_.sync_enabled()) {
                self.running(unpaired);
                continue;
            }
            services_.sync_once();
            episode.succeeded();
            self.running("Upload: last sent at " + local_hh_mm(util::now()));
        } catch (const std::exception& e) {
            episode.failed(error_kind(e) + ": " + e.what());
            self.failing(first_line(e.what()));
        }
    }
}

void KestrovaApp::run_summary(std::stop_token halt) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!halt.stop_requested()) {
        // The status file again too: another agent on this database that was leaving may have
        // taken it away.
        publish();
        menu_.set_title(MenuItemId::Summary, services_.today_summary());
        if (services_.budget_alerts)
            for (const auto& n : services_.budget_alerts()) backend_.notify(n);
        std::unique_lock lock(m);
        cv.wait_for(lock, halt, options_.refresh_period, [] { return false; });
    }
}

void KestrovaApp::post_action(std::function<void()> task) {
    std::lock_guard lock(actions_mutex_);
    actions_.push_back(std::move(task));
    actions_wake_.notify_all();
}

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
        try {
            task();
        } catch (const std::exception& e) {
            util::log::warning("agent", std::string("menu action: ") + e.what());
        }
    }
}

void KestrovaApp::wake_sync() {
    std::lock_guard lock(sync_mutex_);
    sync_now_ = true;
    sync_wake_.notify_all();
}

std::optional<Pairing> open_dashboard(const AgentOptions& options, const AgentServices& services,
                                      const std::function<void(const Notification&)>& notify) {
    const std::string local = local_dashboard_url(options.dashboard_host, options.dashboard_port);
    if (!services.pairing_configured()) {
        services.open_url(options.web_dashboard_url.empty() ? local : options.web_dashboard_url);
        return std::nullopt;
    }
    Pairing pairing;
    try {
        pairing = services.begin_pairing();
    } catch (const std::exception& e) {
        util::log::warning("agent", std::string("sign-in did not start: ") + e.what());
        notify({"Kestrova", "Could not start sign-in", std::string(e.what()) + ". Opening local view."});
        services.open_url(local);
        return std::nullopt;
    }
    services.open_url(pairing.url);
    return pairing;
}

void KestrovaApp::open_dashboard() {
    auto pairing = agent::open_dashboard(options_, services_, [this](const Notification& n) { backend_.notify(n); });
    if (!pairing) return;
    // A new pairing replaces the one still waiting: the page just opened carries the new nonce.
    pairing_ = std::jthread([this, wait = std::move(pairing->wait)](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "kestrova-pairing");
        bool paired = false;
        try {
            paired = wait(stop);
        } catch (const std::exception& e) {
            util::log::warning("agent", std::string("pairing: ") + e.what());
        }
        if (paired && !stop.stop_requested()) on_paired();
    });
}

void KestrovaApp::on_paired() {
    wake_sync();
    backend_.notify({"Kestrova", "This Mac is connected", "Your usage now syncs to your account."});
}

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
