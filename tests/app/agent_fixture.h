// The agent core in-process: the headless backend on a UI thread of the test's own, a temp
// HOME and database, and stand-ins for the parts the agent calls, each noting how it was used.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/agent/headless_backend.h"
#include "app/agent/kestrova_app.h"
#include "app/agent/production.h"
#include "app/context.h"
#include "support/test_support.h"

namespace kestrova::testing::agent {

using namespace kestrova::app::agent;
using namespace std::chrono_literals;

inline std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// A listening socket on 127.0.0.1; port 0 lets the OS choose. Throws std::system_error when the
// port is taken, as the dashboard does.
class Listener {
public:
    explicit Listener(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
            int e = errno;
            ::close(fd_);
            throw std::system_error(e, std::generic_category(), "bind 127.0.0.1:" + std::to_string(port));
        }
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    // Answers connections with a bare 200 until `halt`.
    void serve(std::stop_token halt) {
        while (!halt.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
            [[maybe_unused]] auto n = ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(c);
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct AgentTest : ::testing::Test {
    TempDir tmp;
    std::map<std::string, std::string> env_extra;
    std::unique_ptr<app::AppContext> ctx;
    std::ostringstream out;  // written by the backend under its own lock; read after the UI loop ends
    HeadlessBackend backend{out};
    AgentOptions options;
    AgentServices services;

    std::mutex m;  // guards what the stand-ins note below
    std::vector<std::string> opened, names;
    std::vector<double> waits;
    std::vector<std::string> titles_at_attempt, titles_at_wait;
    int engine_runs = 0, sync_runs = 0, dashboard_attempts = 0;
    std::atomic<bool> engine_finished{false};
    std::atomic<bool> pairing_on{false};
    int pairings_begun = 0;     // guarded by m
    int pairing_outcome = -1;   // guarded by m; -1 while the pairing waits
    std::condition_variable_any pairing_settled;
    std::atomic<KestrovaApp*> app_ptr{nullptr};

    void SetUp() override {
        config::Environment env{{"HOME", tmp.str("home")}, {"KESTROVA_VENDOR_DIR", ""},
                                {"XDG_CONFIG_HOME", tmp.str("config")}, {"KESTROVA_TELEMETRY_PORT", "0"}};
        for (auto& [k, v] : env_extra) env[k] = v;
        ctx = std::make_unique<app::AppContext>(config::load_settings(env));
        options = agent_options(ctx->settings);
        options.refresh_period = 50ms;
        options.dashboard_port = Listener(0).port();  // free a moment ago
        services = production_services(*ctx);
        services.run_engine = [this](std::stop_token halt, Service& self) {
            note_name();
            self.running();
            {
                std::lock_guard l(m);
                ++engine_runs;
            }
            while (!halt.stop_requested()) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(200ms);  // the queued enrichments finishing
            engine_finished = true;
        };
        services.run_dashboard = [this](std::stop_token halt) {
            note_name();
            {
                std::lock_guard l(m);
                ++dashboard_attempts;
                titles_at_attempt.push_back(app().menu().title(MenuItemId::Dashboard));
            }
            Listener l(options.dashboard_port);
            l.serve(halt);
        };
        services.sleep = [this](double seconds, std::stop_token halt) {
            {
                std::lock_guard l(m);
                waits.push_back(seconds);
                titles_at_wait.push_back(app().menu().title(MenuItemId::Dashboard));
            }
            util::wait_for(halt, std::chrono::duration<double>(seconds / 500));
        };
        services.sync_enabled = [this] {
            note_name();
            return true;
        };
        services.sync_once = [this] {
            std::lock_guard l(m);
            ++sync_runs;
        };
        services.open_url = [this](const std::string& url) {
            std::lock_guard l(m);
            opened.push_back(url);
            return true;
        };
        services.pairing_configured = [this] { return pairing_on.load(); };
        // A pairing waits until the test settles it with pairing_ends(), or is stopped.
        services.begin_pairing = [this] {
            std::lock_guard l(m);
            ++pairings_begun;
            pairing_outcome = -1;
            return Pairing{"https://web.test/pair?nonce=n1", [this](std::stop_token stop) {
                               std::unique_lock l(m);
                               pairing_settled.wait(l, stop, [this] { return pairing_outcome != -1; });
                               return pairing_outcome == 1;
                           },
                           "ABCD-EFGH"};
        };
    }

    void pairing_ends(bool paired) {
        std::lock_guard l(m);
        pairing_outcome = paired;
        pairing_settled.notify_all();
    }

    // The app under test, once it is built (its threads start inside the constructor).
    KestrovaApp& app() {
        while (!app_ptr.load()) std::this_thread::sleep_for(1ms);
        return *app_ptr.load();
    }

    void note_name() {
        std::lock_guard l(m);
        names.push_back(thread_name());
    }

    platform::LoginItem login_item() const {
        return platform::LoginItem(platform::Os::Linux, tmp.str("config/autostart/kestrova.desktop"), {"/opt/kestrova"}, {});
    }

    // The app with its UI loop on a thread of its own; stop() quits it.
    struct Running {
        AgentTest& t;
        KestrovaApp app;
        std::thread ui;
        Running(AgentTest& test)
            : t(test), app(test.options, test.services, test.login_item(), test.backend), ui([this] { app.run(); }) {
            t.app_ptr = &app;
        }
        // Runs a menu action on the UI thread.
        void click(MenuItemId id) {
            t.backend.post([this, id] { app.menu().activate(id); });
        }
        std::string title(MenuItemId id) { return app.menu().title(id); }
        // Quits from the menu: the UI loop ends at once; the app stops its services when it is
        // destroyed.
        void quit() {
            if (!ui.joinable()) return;
            click(MenuItemId::Quit);
            ui.join();
        }
        ~Running() {
            quit();
            t.app_ptr = nullptr;
        }
    };

    template <typename F>
    auto locked(F&& f) {
        std::lock_guard l(m);
        return f();
    }
};

}  // namespace kestrova::testing::agent
