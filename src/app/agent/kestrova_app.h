// The agent: one long-running process with the detection engine, the local dashboard and the
// upload loop behind a menu. It reaches every other part through AgentServices, so tests drive
// the whole behaviour with stand-ins and the headless backend.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/menu.h"
#include "app/agent/status_line.h"
#include "config/settings.h"
#include "platform/login_item.h"
#include "recording/engine_lock.h"

namespace kestrova::app::agent {

// The kind of an error as the menu names it: its class name without namespaces.
std::string error_kind(const std::exception& e);

// The menu's texts.
std::string summary_text(std::int64_t sessions, double cost);
std::string summary_unavailable_text(const std::string& kind);
std::string dashboard_address_text(const std::string& host, int port);
std::string dashboard_busy_text(int port);
// "Local data: port 8420 taken by another user (uid 65534)": `label` and the owner of the port.
std::string port_taken_text(const std::string& label, int port, unsigned uid);
std::string telemetry_address_text(int port);
// The receiver's port is held by a listener of ours or one whose owner is unknown.
std::string telemetry_busy_text();
inline constexpr const char* TELEMETRY_OFF = "Telemetry: off";
std::string dashboard_unavailable_text(const std::string& kind);
// "http://H:P", no path, no trailing slash.
std::string local_dashboard_url(const std::string& host, int port);

inline constexpr const char* DETECTION_ELSEWHERE = "Detection: running elsewhere";

// A pairing begun with the account service: the sign-in page to open, and the wait for its
// outcome (true: paired), which ends early when its stop token is asked.
struct Pairing {
    std::string url;
    std::function<bool(std::stop_token)> wait;
    // The code the user types on the website to confirm the pairing ("ABCD-EFGH"); shown only
    // here (terminal, menu), never in a URL. Empty: none.
    std::string user_code;
};

// The Upload line while a pairing waits for its code to be typed on the website.
std::string pairing_code_text(const std::string& user_code);

// Everything the agent needs of the rest of the program.
struct AgentServices {
    // Takes the engine lock once; absent when another process holds it.
    std::function<std::optional<recording::MonitorLock>()> acquire_engine_lock;
    // Detection until `halt`, telling `self` how it goes (running, failing and why); then the
    // detectors stop and the enrichment in progress finishes. Throws when it cannot run at all.
    std::function<void(std::stop_token halt, Service& self)> run_engine;
    // Binds the dashboard, then serves until `halt`. A failure to bind (an operating-system
    // error, above all a busy port) is a std::system_error raised before anything is served.
    std::function<void(std::stop_token halt)> run_dashboard;
    // The telemetry receiver's port now (0: off; asked at each attempt, so a port `telemetry on`
    // chose is taken up), and serving it until `halt`: a failure to bind is a std::system_error
    // raised before anything is served. Optional: without them no receiver runs here.
    std::function<int()> telemetry_port;
    std::function<void(std::stop_token halt, int port)> run_telemetry;
    // The user of another account listening on `port` (v4 or v6), nullopt when none: such a port
    // is neither opened nor served as ours. Optional.
    std::function<std::optional<unsigned>(int port)> foreign_listener;
    // Upload: whether the machine is paired with an API base set, and one upload cycle.
    std::function<bool()> sync_enabled;
    std::function<void()> sync_once;
    // Pairing: whether the account service is configured, and beginning one (a request to the
    // service). Throws when the pairing cannot start.
    std::function<bool()> pairing_configured;
    std::function<Pairing()> begin_pairing;
    std::function<bool(const std::string& url)> open_url;
    // "Connected to lead@example.com" when paired (the account as the service named it), read
    // anew on each call; nullopt when not paired. Optional.
    std::function<std::optional<std::string>()> connected_account;
    // The summary line's text ("Today: ..."); never throws.
    std::function<std::string()> today_summary;
    // Budget thresholds crossed since last asked, each once per period (none when no budget is
    // set or the service is absent); never throws.
    std::function<std::vector<Notification>()> budget_alerts;
    // The plan limits' line ("Claude 5-hour: 42% · resets 14:05 · ..."), "" while none has been
    // seen; takes in the snapshots handed over since. Never throws. Optional.
    std::function<std::string()> limits_line;
    // Waits `seconds`, returning early when `halt` is requested (util::wait_for, or a test's).
    std::function<void(double seconds, std::stop_token halt)> sleep;
    // The status lines (detection, local data, upload) each time one changes and at every
    // summary refresh, for other processes to read; empty when the agent ends. Optional.
    std::function<void(const std::vector<std::string>& lines)> publish_status;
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
// else the local dashboard; with it, a new pairing and its sign-in page (the pairing is
// returned, to be waited for), or (when the pairing cannot start) a notification and the
// local dashboard.
std::optional<Pairing> open_dashboard(const AgentOptions& options, const AgentServices& services,
                                      const std::function<void(const Notification&)>& notify);

// The agent's jobs as services: the dashboard, the engine, the upload, the summary line and the
// menu's actions (with the pairing one of them starts). The menu's thread only displays what
// they hand it and starts actions; it never waits for one.
class KestrovaApp {
public:
    // Builds the menu (the login item's mark on exactly when it is installed now) and starts the
    // dashboard, then the engine (lock and thread), then the upload, the summary and actions.
    KestrovaApp(AgentOptions options, AgentServices services, platform::LoginItem login_item, MenuBackend& backend);
    // Asks every service to stop at once and waits for them (each finishes what it is doing;
    // the process's stop grace bounds the wait).
    ~KestrovaApp();
    KestrovaApp(const KestrovaApp&) = delete;
    KestrovaApp& operator=(const KestrovaApp&) = delete;

    // Enters the backend's loop until Quit.
    void run();

    Menu& menu() { return menu_; }
    // Whether the job behind a status line has ended (its thread does nothing more).
    bool ended(MenuItemId line) const;

    // Menu actions; called on the UI thread. Quit only ends the loop: stopping is the
    // destructor's.
    void toggle_login();
    void quit();

private:
    void run_dashboard(std::stop_token halt, Service& self);
    void run_telemetry(std::stop_token halt, Service& self);
    void start_engine();
    void run_engine(std::stop_token halt, Service& self);
    void run_sync(std::stop_token halt, Service& self);
    void run_summary(std::stop_token halt);
    void run_actions(std::stop_token halt);
    // Hands `task` to the actions thread.
    void post_action(std::function<void()> task);
    void open_dashboard();  // on the actions thread
    void on_paired();       // on the pairing thread
    void show_pairing_code(std::string code);  // any thread; empty: none
    void wake_sync();
    // Shows every service's line in the menu and hands the lines to publish_status.
    void publish();

    const AgentOptions options_;
    const AgentServices services_;
    platform::LoginItem login_item_;
    MenuBackend& backend_;
    Menu menu_;

    std::optional<recording::MonitorLock> lock_handle_;  // kept for the process

    std::mutex publish_mutex_;
    std::optional<std::string> detection_fixed_;  // guarded by publish_mutex_; when no engine runs here
    bool leaving_ = false;                        // guarded by publish_mutex_; the status file is left alone
    std::string pairing_code_;                    // guarded by publish_mutex_; of the pairing that waits

    std::mutex sync_mutex_;
    std::condition_variable_any sync_wake_;
    bool sync_now_ = false;  // guarded by sync_mutex_

    std::mutex actions_mutex_;
    std::condition_variable_any actions_wake_;
    std::deque<std::function<void()>> actions_;  // guarded by actions_mutex_
    std::unique_ptr<Service> pairing_;           // the actions thread's, until it is joined

    // Last: they use everything above.
    Service dashboard_;
    Service telemetry_;
    Service engine_;
    Service sync_;
    Service summary_;
    Service actions_thread_;
};

}  // namespace kestrova::app::agent
