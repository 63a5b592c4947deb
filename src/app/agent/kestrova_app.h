// The agent: one long-running process with the detection engine, the local dashboard and the
// upload loop behind a menu. It reaches every other part through AgentServices, so tests drive
// the whole behaviour with stand-ins and the headless backend.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "app/agent/menu.h"
#include "config/settings.h"
#include "platform/login_item.h"
#include "recording/engine_lock.h"

namespace kestrova::app::agent {

// The waits between attempts to serve the dashboard while its port is busy: 2, 4, 8, 16, 30,
// 30, ... seconds.
double dashboard_retry_wait(int failed_attempts);

// The kind of an error as the menu names it: its class name without namespaces.
std::string error_kind(const std::exception& e);

// The menu's texts.
std::string summary_text(std::int64_t sessions, double cost);
std::string summary_unavailable_text(const std::string& kind);
std::string dashboard_address_text(const std::string& host, int port);
std::string dashboard_busy_text(int port);
std::string dashboard_unavailable_text(const std::string& kind);
// "http://H:P", no path, no trailing slash.
std::string local_dashboard_url(const std::string& host, int port);

inline constexpr const char* DETECTION_RUNNING = "Detection: running";
inline constexpr const char* DETECTION_ELSEWHERE = "Detection: running elsewhere";

// Everything the agent needs of the rest of the program.
struct AgentServices {
    // Takes the engine lock once; absent when another process holds it.
    std::function<std::optional<recording::MonitorLock>()> acquire_engine_lock;
    // Detection until `halt`; then the detectors stop and queued enrichments finish. Ends early
    // only by an error.
    std::function<void(std::stop_token halt)> run_engine;
    // Binds the dashboard, then serves until `halt`. A failure to bind (an operating-system
    // error, above all a busy port) is a std::system_error raised before anything is served.
    std::function<void(std::stop_token halt)> run_dashboard;
    // Upload: whether the machine is paired with an API base set, and one upload cycle (its
    // errors are the caller's to swallow).
    std::function<bool()> sync_enabled;
    std::function<void()> sync_once;
    // Pairing: whether the account service is configured, and starting one pairing, which
    // returns the sign-in address and later calls `on_done(paired)` on its own thread. Throws
    // when the pairing cannot start.
    std::function<bool()> pairing_configured;
    std::function<std::string(std::function<void(bool)> on_done)> pair_in_background;
    std::function<bool(const std::string& url)> open_url;
    // The summary line's text ("Today: ..."); never throws.
    std::function<std::string()> today_summary;
    // Budget thresholds crossed since last asked, each once per period (none when no budget is
    // set or the service is absent); never throws.
    std::function<std::vector<Notification>()> budget_alerts;
    // Waits `seconds`, returning early when `halt` is requested.
    std::function<void(double seconds, std::stop_token halt)> sleep;
};

struct AgentOptions {
    std::string dashboard_host = "127.0.0.1";
    int dashboard_port = 8420;
    std::string web_dashboard_url;
    double sync_interval_seconds = 120;
    std::chrono::milliseconds refresh_period{5000};
};

AgentOptions agent_options(const config::Settings& s);

// "Open Dashboard": without the account service, the hosted dashboard page when there is one,
// else the local dashboard; with it, a new pairing and its sign-in page, or (when the pairing
// cannot start) a notification and the local dashboard. `on_paired` is handed to the pairing.
void open_dashboard(const AgentOptions& options, const AgentServices& services,
                    const std::function<void(const Notification&)>& notify, std::function<void(bool)> on_paired);

class KestrovaApp {
public:
    // Builds the menu (the login item's mark on exactly when it is installed now) and starts the
    // dashboard thread, then the engine (lock and thread), then the upload thread.
    KestrovaApp(AgentOptions options, AgentServices services, platform::LoginItem login_item, MenuBackend& backend);
    // Stops the threads still running and waits for them.
    ~KestrovaApp();
    KestrovaApp(const KestrovaApp&) = delete;
    KestrovaApp& operator=(const KestrovaApp&) = delete;

    // Enters the backend's loop (the 5-second refresh runs on it) until Quit.
    void run();

    Menu& menu() { return menu_; }
    bool engine_started() const { return engine_thread_.joinable(); }

    // Menu actions and timer; called on the UI thread.
    void refresh();
    void open_dashboard();
    void toggle_login();
    void quit();
    // A pairing ended; on the pairing thread.
    void on_paired(bool paired);

private:
    void start_dashboard();
    void start_engine();
    void start_sync();
    void stop_threads();
    void wake_sync();

    // What a pairing thread may reach after the app is gone: nothing.
    struct PairingLink {
        std::mutex mutex;
        KestrovaApp* app = nullptr;  // guarded by mutex
    };

    const AgentOptions options_;
    const AgentServices services_;
    platform::LoginItem login_item_;
    MenuBackend& backend_;
    Menu menu_;
    std::shared_ptr<PairingLink> pairing_link_ = std::make_shared<PairingLink>();

    std::optional<recording::MonitorLock> lock_handle_;  // UI thread only; kept for the process
    std::jthread dashboard_thread_;
    std::jthread engine_thread_;
    std::jthread sync_thread_;

    std::mutex sync_mutex_;
    std::condition_variable_any sync_wake_;
    bool sync_now_ = false;  // guarded by sync_mutex_
};

}  // namespace kestrova::app::agent
