#include "app/agent/kestrova_app.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "util/log.h"

namespace kestrova::app::agent {

namespace {

// Linux keeps 15 characters of a thread's name and refuses longer ones.
void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace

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
    : options_(std::move(options)), services_(std::move(services)), login_item_(std::move(login_item)), backend_(backend) {
    pairing_link_->app = this;
    menu_.set_checked(MenuItemId::StartAtLogin, login_item_.installed());
    menu_.set_action(MenuItemId::OpenDashboard, [this] { open_dashboard(); });
    menu_.set_action(MenuItemId::StartAtLogin, [this] { toggle_login(); });
    menu_.set_action(MenuItemId::Quit, [this] { quit(); });
    start_dashboard();
    start_engine();
    start_sync();
}

KestrovaApp::~KestrovaApp() {
    {
        std::lock_guard lock(pairing_link_->mutex);
        pairing_link_->app = nullptr;
    }
    stop_threads();
}

void KestrovaApp::run() {
    backend_.run(menu_, [this] { refresh(); }, options_.refresh_period);
}

void KestrovaApp::start_dashboard() {
    dashboard_thread_ = std::jthread([this](std::stop_token halt) {
        name_thread("kestrova-dashboard");
        int failures = 0;
        while (!halt.stop_requested()) {
            menu_.set_title(MenuItemId::Dashboard, dashboard_address_text(options_.dashboard_host, options_.dashboard_port));
            try {
                services_.run_dashboard(halt);
                return;
            } catch (const std::system_error& e) {
                if (failures == 0) util::log::info("agent", std::string("dashboard port busy, retrying: ") + e.what());
                menu_.set_title(MenuItemId::Dashboard, dashboard_busy_text(options_.dashboard_port));
                services_.sleep(dashboard_retry_wait(++failures), halt);
            } catch (const std::exception& e) {
                util::log::error("agent", std::string("dashboard stopped: ") + e.what());
                menu_.set_title(MenuItemId::Dashboard, dashboard_unavailable_text(error_kind(e)));
                return;
            }
        }
    });
}

void KestrovaApp::start_engine() {
    try {
        lock_handle_ = services_.acquire_engine_lock();
    } catch (const std::exception& e) {
        // The lock file's folder or the file itself cannot be made: detection cannot run.
        util::log::error("agent", std::string("engine lock: ") + e.what());
        menu_.set_title(MenuItemId::Detection, "Detection: unavailable (" + error_kind(e) + ")");
        return;
    }
    if (!lock_handle_) {
        menu_.set_title(MenuItemId::Detection, DETECTION_ELSEWHERE);
        return;
    }
    engine_thread_ = std::jthread([this](std::stop_token halt) {
        name_thread("kestrova-engine");
        try {
            services_.run_engine(halt);
        } catch (const std::exception& e) {
            // The status line keeps "running": detection is back at the next start.
            util::log::error("agent", std::string("detection engine ended: ") + e.what());
        }
    });
    menu_.set_title(MenuItemId::Detection, DETECTION_RUNNING);
}

void KestrovaApp::start_sync() {
    sync_thread_ = std::jthread([this](std::stop_token halt) {
        name_thread("kestrova-sync");
        util::log::Episode episode("agent", "upload");
        for (;;) {
            {
                std::unique_lock lock(sync_mutex_);
                sync_wake_.wait_for(lock, halt, std::chrono::duration<double>(options_.sync_interval_seconds),
                                    [this] { return sync_now_; });
                if (halt.stop_requested()) return;
                sync_now_ = false;
            }
            try {
                if (!services_.sync_enabled()) continue;
                services_.sync_once();
                episode.succeeded();
            } catch (const std::exception& e) {
                episode.failed(error_kind(e) + ": " + e.what());
            } catch (...) {
                episode.failed("unknown error");
            }
        }
    });
}

void KestrovaApp::wake_sync() {
    std::lock_guard lock(sync_mutex_);
    sync_now_ = true;
    sync_wake_.notify_all();
}

void KestrovaApp::refresh() {
    menu_.set_title(MenuItemId::Summary, services_.today_summary());
    if (services_.budget_alerts)
        for (const auto& n : services_.budget_alerts()) backend_.notify(n);
}

void open_dashboard(const AgentOptions& options, const AgentServices& services,
                    const std::function<void(const Notification&)>& notify, std::function<void(bool)> on_paired) {
    const std::string local = local_dashboard_url(options.dashboard_host, options.dashboard_port);
    if (!services.pairing_configured()) {
        services.open_url(options.web_dashboard_url.empty() ? local : options.web_dashboard_url);
        return;
    }
    std::string sign_in;
    try {
        sign_in = services.pair_in_background(std::move(on_paired));
    } catch (const std::exception& e) {
        util::log::warning("agent", std::string("sign-in did not start: ") + e.what());
        notify({"Kestrova", "Could not start sign-in", std::string(e.what()) + ". Opening local view."});
        services.open_url(local);
        return;
    }
    services.open_url(sign_in);
}

void KestrovaApp::open_dashboard() {
    std::weak_ptr<PairingLink> link = pairing_link_;
    agent::open_dashboard(options_, services_, [this](const Notification& n) { backend_.notify(n); },
                          [link](bool paired) {
                              if (auto l = link.lock()) {
                                  std::lock_guard lock(l->mutex);
                                  if (l->app) l->app->on_paired(paired);
                              }
                          });
}

void KestrovaApp::on_paired(bool paired) {
    if (!paired) return;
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

void KestrovaApp::quit() {
    // Stopping the engine waits for the enrichments already queued.
    if (engine_thread_.joinable()) {
        engine_thread_.request_stop();
        engine_thread_.join();
    }
    backend_.quit();
}

void KestrovaApp::stop_threads() {
    for (auto* t : {&dashboard_thread_, &engine_thread_, &sync_thread_}) t->request_stop();
    {
        std::lock_guard lock(sync_mutex_);
        sync_wake_.notify_all();
    }
    for (auto* t : {&dashboard_thread_, &engine_thread_, &sync_thread_})
        if (t->joinable()) t->join();
}

}  // namespace kestrova::app::agent
