#include <fstream>
#include <future>
#include <regex>

#include "agent_fixture.h"
#include "engine/monitor_fixture.h"
#include "recording/engine_lock.h"
#include "recording/store.h"
#include "usage/telemetry_receiver.h"

namespace kestrova::testing::agent {
namespace {

namespace fs = std::filesystem;

int free_port() { return Listener(0).port(); }

TEST(AgentTexts, MenuTextsAndRetryWaits) {
    EXPECT_EQ(summary_text(0, 0), "Today: 0 session(s) \u00B7 $0.00");
    EXPECT_EQ(summary_text(3, 1.004), "Today: 3 session(s) \u00B7 $1.00");
    EXPECT_EQ(summary_text(12, 1234.5), "Today: 12 session(s) \u00B7 $1234.50");
    EXPECT_EQ(summary_unavailable_text("StoreError"), "Today: (unavailable \u2014 StoreError)");
    EXPECT_EQ(dashboard_address_text("127.0.0.1", 8420), "Local data: 127.0.0.1:8420");
    EXPECT_EQ(dashboard_busy_text(8420), "Local data: port 8420 busy, retrying");
    EXPECT_EQ(dashboard_unavailable_text("runtime_error"), "Local data: unavailable (runtime_error)");
    EXPECT_EQ(local_dashboard_url("127.0.0.1", 9001), "http://127.0.0.1:9001");
    EXPECT_EQ(telemetry_address_text(8421), "Telemetry: receiving on 127.0.0.1:8421");
    EXPECT_EQ(telemetry_busy_text(), "Telemetry: port taken, retrying");
    EXPECT_EQ(std::string(TELEMETRY_OFF), "Telemetry: off");
    std::vector<double> waits;
    for (int n = 1; n <= 8; ++n) waits.push_back(util::retry_wait(n));
    EXPECT_EQ(waits, (std::vector<double>{2, 4, 8, 16, 30, 30, 30, 30}));
    EXPECT_EQ(error_kind(std::system_error(std::make_error_code(std::errc::address_in_use))), "system_error");
    EXPECT_EQ(error_kind(recording::StoreError("x")), "StoreError");

    Menu menu;
    std::vector<std::string> titles;
    for (const auto& r : menu.rows()) titles.push_back(r.id ? r.title : "-");
    EXPECT_EQ(titles, (std::vector<std::string>{"Today: \u2026", "", "Detection: starting\u2026", "Local data: starting\u2026",
                                                "Upload: starting\u2026", "Telemetry: starting\u2026", "-", "Open Dashboard", "Start at Login", "-",
                                                "Quit Kestrova"}));
}

TEST(AgentTexts, StatusLines) {
    using namespace std::chrono;
    std::tm at{};
    at.tm_year = 126, at.tm_mon = 11, at.tm_mday = 15, at.tm_hour = 14, at.tm_min = 2, at.tm_isdst = -1;
    const auto since = system_clock::from_time_t(std::mktime(&at));
    struct Case {
        ServiceStatus status;
        std::string line;
    } cases[] = {
        {{ServiceState::Starting, "", since, ""}, "Detection: starting\u2026"},
        {{ServiceState::Running, "", since, ""}, "Detection: running"},
        {{ServiceState::Failing, "database is locked", since, ""}, "Detection: failing (database is locked) since 14:02"},
        {{ServiceState::Stopped, "", since, ""}, "Detection: stopped"},
        {{ServiceState::Stopped, "no such table", since, ""}, "Detection: stopped (no such table)"},
        {{ServiceState::Running, "", since, "Local data: 127.0.0.1:8420"}, "Local data: 127.0.0.1:8420"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_line("Detection", c.status), c.line);
    // A reason is one line, and short enough for a menu.
    EXPECT_EQ(first_line("database is locked\n  at step 3"), "database is locked");
    EXPECT_EQ(first_line(std::string(200, 'x'), 10), "xxxxxxx...");

    // A new reason while failing keeps the time the failing began.
    Service s("kestrova-test", [](std::stop_token, Service&) {});
    int told = 0;
    s.set_listener([&] { ++told; });
    s.failing("disk full");
    const auto began = s.status().since;
    std::this_thread::sleep_for(2ms);
    s.failing("database is locked");
    s.failing("database is locked");
    EXPECT_EQ(s.status().since, began);
    EXPECT_EQ(s.status().reason, "database is locked");
    EXPECT_EQ(told, 2);
    s.running();
    EXPECT_GT(s.status().since, began);
}

// One agent alone: the engine runs on its thread, the dashboard serves at once, the upload
// thread asks whether it may upload each cycle; each thread carries its name; the app, stopping,
// waits for the engine to finish its work.
TEST_F(AgentTest, StartsItsThreadsAndQuitWaitsForTheEngine) {
    options.dashboard_port = free_port();
    options.sync_interval_seconds = 0.05;
    int enabled_checks = 0;
    services.sync_enabled = [&] {
        note_name();
        std::lock_guard l(m);
        return ++enabled_checks % 2 == 0;  // paired on every other cycle
    };
    {
        Running r(*this);
        ASSERT_TRUE(eventually([&] { return r.title(MenuItemId::Summary) == "Today: 0 session(s) \u00B7 $0.00"; }));
        EXPECT_TRUE(eventually([&] { return r.title(MenuItemId::Detection) == "Detection: running"; }));
        EXPECT_TRUE(eventually([&] { return r.title(MenuItemId::Dashboard) == "Local data: 127.0.0.1:" + std::to_string(options.dashboard_port); }));
        EXPECT_TRUE(eventually([&] { return locked([&] { return sync_runs >= 2; }); }));
        EXPECT_EQ(read_file(recording::monitor_lock_path(ctx->settings.DB_PATH)), std::to_string(::getpid()));
        r.quit();
    }
    // The app, once gone, waited for the engine to finish its work.
    EXPECT_TRUE(engine_finished.load());
    EXPECT_LE(std::abs(enabled_checks / 2 - sync_runs), 1);
    EXPECT_EQ(dashboard_attempts, 1);
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"kestrova-dashbo", "kestrova-engine", "kestrova-sync"}));
    EXPECT_EQ(locked([&] { return opened; }), std::vector<std::string>{});
    EXPECT_EQ(engine_runs, 1);
    // The UI loop printed each status line as it changed.
    const auto text = out.str();
    EXPECT_NE(text.find("Detection: running\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Today: 0 session(s) \u00B7 $0.00\n"), std::string::npos) << text;
}

// A second copy while a first one holds the engine lock and the port: no engine here, the
// dashboard line alternates between the address and busy with growing waits, and the port is
// taken over once it is free.
TEST_F(AgentTest, SecondCopyRunsNoEngineAndTakesOverTheDashboard) {
    auto holder = std::make_unique<Listener>(0);
    options.dashboard_port = holder->port();
    e2e::Child first({KESTROVA_BIN, "monitor"}, tmp.path(),
                     {{"HOME", tmp.str("home")}, {"KESTROVA_DB_PATH", ctx->settings.DB_PATH}, {"KESTROVA_POLL_INTERVAL", "0.5"}});
    const auto lock_file = recording::monitor_lock_path(ctx->settings.DB_PATH);
    ASSERT_TRUE(eventually([&] { return read_file(lock_file) == std::to_string(first.pid()); }));

    Running r(*this);
    EXPECT_EQ(r.title(MenuItemId::Detection), "Detection: running elsewhere");
    ASSERT_TRUE(eventually([&] { return locked([&] { return waits.size() >= 7; }); }));
    holder.reset();  // the first copy quits
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    const std::string address = "Local data: 127.0.0.1:" + std::to_string(options.dashboard_port);
    ASSERT_TRUE(eventually([&] { return r.title(MenuItemId::Dashboard) == address; }));
    ASSERT_TRUE(eventually([&] {
        try {
            Listener again(options.dashboard_port);
            return false;
        } catch (const std::system_error&) {
            return true;  // ours now
        }
    }));
    r.quit();
    auto [w, at_wait, at_attempt] =
        locked([&] { return std::make_tuple(waits, titles_at_wait, titles_at_attempt); });
    ASSERT_GE(w.size(), 7u);
    EXPECT_EQ(std::vector<double>(w.begin(), w.begin() + 7), (std::vector<double>{2, 4, 8, 16, 30, 30, 30}));
    for (const auto& t : at_wait) EXPECT_EQ(t, "Local data: port " + std::to_string(options.dashboard_port) + " busy, retrying");
    for (const auto& t : at_attempt) EXPECT_EQ(t, address);
    EXPECT_EQ(at_attempt.size(), w.size() + 1);
    EXPECT_EQ(engine_runs, 0);
    EXPECT_EQ(r.title(MenuItemId::Detection), "Detection: running elsewhere");  // the lock is tried once
}

// Any failure other than an operating-system error ends the dashboard thread for good.
TEST_F(AgentTest, DashboardFailureOtherThanBindIsFinal) {
    services.run_dashboard = [this](std::stop_token) {
        std::lock_guard l(m);
        ++dashboard_attempts;
        throw std::invalid_argument("page missing");
    };
    Running r(*this);
    ASSERT_TRUE(eventually([&] { return r.title(MenuItemId::Dashboard) == "Local data: unavailable (invalid_argument)"; }));
    // Its thread has ended: no attempt can follow.
    ASSERT_TRUE(eventually([&] { return r.app.ended(MenuItemId::Dashboard); }));
    EXPECT_EQ(locked([&] { return dashboard_attempts; }), 1);
    EXPECT_TRUE(waits.empty());
}

// The receiver's line tells how it truly is: a port held by a listener of ours is "taken" and
// tried again, a freed port is served at once (a real receiver answers there), port 0 is off.
TEST_F(AgentTest, TheTelemetryLineFollowsTheReceiver) {
    auto holder = std::make_unique<Listener>(0);
    const int port = holder->port();
    std::atomic<int> chosen{port};
    services.telemetry_port = [&] { return chosen.load(); };
    // A real receiver, served while the chosen port stays.
    services.run_telemetry = [&](std::stop_token halt, int on) {
        recording::Store store(ctx->settings.DB_PATH);
        usage::TelemetryReceiver receiver(store, std::string(64, 'a'));
        if (auto bound = receiver.start(on); !bound) throw std::system_error(bound.error(), "listen");
        while (!halt.stop_requested() && chosen == on) util::wait_for(halt, 10ms);
    };
    Running r(*this);
    ASSERT_TRUE(eventually([&] { return r.title(MenuItemId::Telemetry) == "Telemetry: port taken, retrying"; }));
    ASSERT_TRUE(eventually([&] { return locked([&] { return !waits.empty(); }); }));
    holder.reset();
    const std::string receiving = "Telemetry: receiving on 127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(eventually([&] { return r.title(MenuItemId::Telemetry) == receiving; }));
    // Ours now: the port cannot be bound again.
    ASSERT_TRUE(eventually([&] {
        try {
            Listener again(port);
            return false;
        } catch (const std::system_error&) {
            return true;
        }
    }));
    chosen = 0;  // `telemetry off`
    ASSERT_TRUE(eventually([&] { return r.title(MenuItemId::Telemetry) == "Telemetry: off"; }, 10s));
    EXPECT_TRUE(eventually([&] { return r.app.ended(MenuItemId::Telemetry); }));
    EXPECT_NO_THROW(Listener again(port));  // the receiver let the port go
}

// "Open Dashboard": what it opens with and without the account service.
TEST_F(AgentTest, OpenDashboardCases) {
    options.dashboard_port = 9123;
    struct Case {
        const char* name;
        bool configured;
        std::string web_dashboard;
        bool pairing_fails;
        std::string opens;
        bool notifies;
    } cases[] = {
        {"local", false, "", false, "http://127.0.0.1:9123", false},
        {"hosted, no pairing", false, "https://web.test/dashboard", false, "https://web.test/dashboard", false},
        {"pairing", true, "https://web.test/dashboard", false, "https://web.test/pair?nonce=n1", false},
        {"pairing fails", true, "https://web.test/dashboard", true, "http://127.0.0.1:9123", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentOptions o = options;
        o.web_dashboard_url = c.web_dashboard;
        AgentServices s = services;
        pairing_on = c.configured;
        int pairings = 0;
        s.begin_pairing = [&] {
            ++pairings;
            if (c.pairing_fails) throw std::runtime_error("Service unreachable");
            return Pairing{"https://web.test/pair?nonce=n1", [](std::stop_token) { return true; }, ""};
        };
        std::vector<Notification> notes;
        opened.clear();
        auto pairing = open_dashboard(o, s, [&](const Notification& n) { notes.push_back(n); });
        EXPECT_EQ(opened, std::vector<std::string>{c.opens});
        EXPECT_EQ(pairings, c.configured ? 1 : 0);
        EXPECT_EQ(pairing.has_value(), c.configured && !c.pairing_fails);
        ASSERT_EQ(notes.size(), c.notifies ? 1u : 0u);
        if (c.notifies) {
            EXPECT_EQ(notes[0].title, "Kestrova");
            EXPECT_EQ(notes[0].subtitle, "Could not start sign-in");
            EXPECT_EQ(notes[0].message, "Service unreachable. Opening local view.");
        }
    }
}

// Each click starts a new pairing on the agent's own threads; one that ends paired makes the
// upload run at once and says so; one that ends unpaired changes nothing; one still waiting when
// the agent quits is stopped with it.
TEST_F(AgentTest, PairingTriggersAnUploadAtOnce) {
    options.sync_interval_seconds = 120;
    pairing_on = true;
    {
        Running r(*this);
        r.click(MenuItemId::OpenDashboard);
        ASSERT_TRUE(eventually([&] { return locked([&] { return opened.size() == 1; }); }));
        EXPECT_EQ(locked([&] { return opened; }), std::vector<std::string>{"https://web.test/pair?nonce=n1"});
        pairing_ends(false);
        r.click(MenuItemId::OpenDashboard);
        ASSERT_TRUE(eventually([&] { return locked([&] { return pairings_begun == 2 && pairing_outcome == -1; }); }));
        EXPECT_EQ(locked([&] { return sync_runs; }), 0);
        pairing_ends(true);
        EXPECT_TRUE(eventually([&] { return locked([&] { return sync_runs == 1; }); }, 2s));
        r.click(MenuItemId::OpenDashboard);
        ASSERT_TRUE(eventually([&] { return locked([&] { return pairings_begun == 3; }); }));
        r.quit();
    }
    EXPECT_NE(out.str().find("Kestrova: This Mac is connected. Your usage now syncs to your account.\n"), std::string::npos)
        << out.str();
    EXPECT_EQ(locked([&] { return sync_runs; }), 1);
}

// The menu's thread only displays: while the summary takes long (a pricing tool that hangs),
// menu actions still run at once and Quit ends the loop at once; the app then stops within the
// summary's own time.
TEST_F(AgentTest, ASlowSummaryHoldsNeitherTheMenuNorQuit) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> in_summary{false};
    services.today_summary = [&, released] {
        in_summary = true;
        released.wait();
        return summary_text(0, 0);
    };
    std::optional<Running> r;
    r.emplace(*this);
    ASSERT_TRUE(eventually([&] { return in_summary.load(); }));
    std::promise<void> toggled;
    const auto asked = std::chrono::steady_clock::now();
    backend.post([&] {
        r->app.toggle_login();
        toggled.set_value();
    });
    ASSERT_EQ(toggled.get_future().wait_for(1s), std::future_status::ready);
    EXPECT_TRUE(r->app.menu().checked(MenuItemId::StartAtLogin));
    r->quit();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        release.set_value();
    });
    r.reset();
    later.join();
    EXPECT_EQ(out.str().find("Today: 0 session(s)"), std::string::npos) << "the held summary was never shown";
}

// A detection engine that fails says so with its reason and since when, and "running" once it
// works again; one that cannot run at all is tried again, its failure shown meanwhile.
TEST_F(AgentTest, TheDetectionLineTellsTheEnginesTrueState) {
    std::atomic<int> stage{0};
    services.run_engine = [&](std::stop_token halt, Service& self) {
        if (locked([&] { return ++engine_runs; }) == 1) throw recording::StoreError("unable to open database file");
        self.running();
        while (stage < 1) std::this_thread::sleep_for(1ms);
        self.failing("recording events: database is locked");
        while (stage < 2) std::this_thread::sleep_for(1ms);
        self.running();
        while (!halt.stop_requested()) std::this_thread::sleep_for(1ms);
    };
    Running r(*this);
    ASSERT_TRUE(eventually([&] { return r.title(MenuItemId::Detection) == "Detection: running"; }));
    EXPECT_EQ(locked([&] { return waits; }), std::vector<double>{2});
    stage = 1;
    ASSERT_TRUE(eventually([&] { return r.title(MenuItemId::Detection).rfind("Detection: failing (", 0) == 0; }));
    const auto line = r.title(MenuItemId::Detection);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(Detection: failing \(recording events: database is locked\) since \d\d:\d\d)")))
        << line;
    stage = 2;
    EXPECT_TRUE(eventually([&] { return r.title(MenuItemId::Detection) == "Detection: running"; }));
    r.quit();
    const auto text = out.str();
    EXPECT_NE(text.find("Detection: failing (unable to open database file) since "), std::string::npos) << text;
}

// The upload loop survives every error of a cycle.
TEST_F(AgentTest, UploadErrorsAreSwallowed) {
    options.sync_interval_seconds = 0.02;
    services.sync_once = [this] {
        std::lock_guard l(m);
        if (++sync_runs % 2) throw std::runtime_error("token rejected");
    };
    services.sync_enabled = [] { return true; };
    Running r(*this);
    EXPECT_TRUE(eventually([&] { return locked([&] { return sync_runs >= 4; }); }));
    EXPECT_TRUE(eventually([&] { return r.title(MenuItemId::Upload).rfind("Upload: failing (token rejected) since ", 0) == 0; }));
    EXPECT_TRUE(eventually([&] { return r.title(MenuItemId::Upload).rfind("Upload: last sent at ", 0) == 0; }));
}

// Not paired: the upload says so, and does nothing.
TEST_F(AgentTest, AnUnpairedMachineSaysItIsNotConnected) {
    options.sync_interval_seconds = 0.02;
    std::atomic<int> asked{0};
    services.sync_enabled = [&] {
        ++asked;
        return false;
    };
    Running r(*this);
    EXPECT_TRUE(eventually([&] { return r.title(MenuItemId::Upload) == "Upload: not connected"; }));
    // Several cycles asked and went no further.
    ASSERT_TRUE(eventually([&] { return asked >= 4; }));
    EXPECT_EQ(locked([&] { return sync_runs; }), 0);
}

// The check mark follows the file: on at start exactly when it exists; each click removes or
// writes it.
TEST_F(AgentTest, StartAtLoginFollowsTheAutostartFile) {
    const auto file = tmp.str("config/autostart/kestrova.desktop");
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists);
        if (exists) tmp.write("config/autostart/kestrova.desktop", "[Desktop Entry]\n");
        HeadlessBackend ui(out);
        std::optional<KestrovaApp> app;
        app.emplace(options, services, login_item(), ui);
        app_ptr = &*app;
        EXPECT_EQ(app->menu().checked(MenuItemId::StartAtLogin), exists);
        app->toggle_login();
        EXPECT_EQ(app->menu().checked(MenuItemId::StartAtLogin), !exists);
        EXPECT_EQ(fs::exists(file), !exists);
        app->toggle_login();
        EXPECT_EQ(app->menu().checked(MenuItemId::StartAtLogin), exists);
        EXPECT_EQ(fs::exists(file), exists);
        if (exists) {
            EXPECT_NE(read_file(file).find("\nExec=/opt/kestrova\n"), std::string::npos);
        }
        app.reset();  // its threads may still ask for app_ptr until they are joined
        app_ptr = nullptr;
    }
    // A file that cannot be written leaves the mark off.
    fs::remove(file);
    fs::remove_all(tmp.str("config/autostart"));
    tmp.write("config/autostart", "not a folder");
    HeadlessBackend ui(out);
    std::optional<KestrovaApp> app;
    app.emplace(options, services, login_item(), ui);
    app_ptr = &*app;
    app->toggle_login();
    EXPECT_FALSE(app->menu().checked(MenuItemId::StartAtLogin));
    app.reset();
    app_ptr = nullptr;
}

}  // namespace
}  // namespace kestrova::testing::agent
