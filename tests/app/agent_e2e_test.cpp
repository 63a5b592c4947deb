// The real `kestrova` agent and its commands, as separate processes on a temp HOME and database.
#include "agent_fixture.h"
#include "config/version.h"
#include "engine/monitor_fixture.h"
#include "recording/store.h"
#include "util/time.h"
#include "support/fake_service_manager.h"
#include "support/squatter.h"
#include "support/tmpfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <regex>

namespace kestrova::testing::agent {
namespace {

namespace fs = std::filesystem;
using e2e::Child;
using e2e::rows_of;

struct AgentE2E : e2e::MonitorTest {
    int port = Listener(0).port();
    fs::path config = tmp.path() / "config";

    void SetUp() override {
        MonitorTest::SetUp();
        // A stand-in opener that notes the address it was asked to open.
        tmp.write("opener/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + tmp.str("opened") + "'\n");
        fs::permissions(tmp.path() / "opener" / "xdg-open", fs::perms::owner_all);
        extra_env = {{"KESTROVA_DASHBOARD_PORT", std::to_string(port)},
                     {"XDG_CONFIG_HOME", config.string()},
                     {"DISPLAY", ""},
                     {"WAYLAND_DISPLAY", ""},
                     {"KESTROVA_WEB_URL", ""},
                     {"KESTROVA_API_URL", ""},
                     {"KESTROVA_TELEMETRY_PORT", "0"},
                     {"PATH", tmp.str("opener") + ":/usr/bin:/bin"}};
    }
    Child agent(std::vector<std::string> args = {}) {
        ++runs;
        args.insert(args.begin(), KESTROVA_BIN);
        return Child(args, tmp.path(), env(), out(runs), err(runs));
    }
    // A command's standard output.
    std::string command(std::vector<std::string> args, int* status = nullptr) {
        ++runs;
        args.insert(args.begin(), KESTROVA_BIN);
        Child c(args, tmp.path(), env(), out(runs), err(runs));
        int rc = c.wait(20s);
        if (status) *status = rc;
        return read_file(out(runs));
    }
    std::string address() const { return "Local data: 127.0.0.1:" + std::to_string(port); }
    std::string busy() const { return "Local data: port " + std::to_string(port) + " busy, retrying"; }
    static std::string version() {
        return std::string("Telemetry: off\nNetwork: none (ccusage prices from its built-in list, nothing fetched; not connected to an "
                           "account)\nVersion: ") +
               build_config::VERSION + "\n";
    }
    bool printed(int run, const std::string& line) const {
        return read_file(out(run)).find(line + "\n") != std::string::npos;
    }
    // Whether a line beginning with `start` was printed.
    bool printed_from(int run, const std::string& start) const {
        const auto text = read_file(out(run));
        return text.rfind(start, 0) == 0 || text.find("\n" + start) != std::string::npos;
    }
};

// `kestrova` with no arguments and no display runs headless: it prints its status lines as they
// change, serves the dashboard, writes its log beside the database, and stops on SIGTERM.
TEST_F(AgentE2E, RunsHeadlessAndStatusShowsWhatItShows) {
    Child a = agent();
    const int run = runs;
    ASSERT_TRUE(eventually([&] { return printed(run, address()) && printed(run, "Detection: running"); }, 15s))
        << read_file(out(run)) << read_file(err(run));
    ASSERT_TRUE(eventually([&] { return printed(run, "Today: 0 session(s) \u00B7 $0.00"); }, 15s));
    ASSERT_TRUE(eventually([&] { return printed(run, "Upload: not connected"); }, 15s));
    EXPECT_EQ(command({"status"}), "Today: 0 session(s) \u00B7 $0.00\nDetection: running\n" + address() +
                                       "\nUpload: not connected\n" + version());
    EXPECT_TRUE(locked_by(a));
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait(15s), 0);
    EXPECT_EQ(command({"status"}), "Today: 0 session(s) \u00B7 $0.00\nDetection: not running\nLocal data: not running\n"
                                   "Upload: not running\n" + version());
    // The agent took its status file with it; one left by a killed agent is not believed.
    EXPECT_FALSE(fs::exists(fs::path(db).parent_path() / "agent-status.json"));
    tmp.write("agent-status-copy", "{\"pid\": 1, \"start\": 0, \"lines\": [\"Detection: running\"]}");
    fs::copy_file(tmp.path() / "agent-status-copy", fs::path(db).parent_path() / "agent-status.json");
    EXPECT_NE(command({"status"}).find("Detection: not running\n"), std::string::npos);
    const auto log = read_file(fs::path(db).parent_path() / "kestrova.log");
    EXPECT_NE(log.find(std::string("INFO agent: starting kestrova ") + build_config::VERSION), std::string::npos) << log;
    EXPECT_NE(log.find("INFO agent: quit"), std::string::npos) << log;
}

// Started by systemd as a unit of Type=notify (here a stand-in manager's socket): READY=1 once,
// when detection runs and the dashboard listens, the status lines as STATUS= before it and as they
// change, and STOPPING=1 on the way out.
TEST_F(AgentE2E, TellsItsServiceManagerItIsReadyOnceDetectionAndTheDashboardAreUp) {
    const std::string socket = tmp.str("notify");
    kestrova::testing::FakeManager manager(socket);
    ASSERT_TRUE(manager.bound());
    extra_env["NOTIFY_SOCKET"] = socket;
    auto dashboard_listens = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    };
    Child a = agent({"--headless"});
    std::vector<std::string> told;
    bool listened_when_ready = false;
    auto ready = [&] {
        while (auto datagram = manager.received()) {
            told.push_back(*datagram);
            if (*datagram == "READY=1") listened_when_ready = dashboard_listens();
        }
        return std::find(told.begin(), told.end(), "READY=1") != told.end();
    };
    ASSERT_TRUE(eventually(ready, 20s)) << read_file(out(runs)) << read_file(err(runs));
    EXPECT_TRUE(listened_when_ready);
    const auto at_ready = std::find(told.begin(), told.end(), "READY=1");
    const bool detection_told = std::any_of(told.begin(), at_ready, [&](const std::string& d) {
        return d.rfind("STATUS=", 0) == 0 && d.find("Detection: running; " + address()) != std::string::npos;
    });
    EXPECT_TRUE(detection_told) << ::testing::PrintToString(told);

    a.signal(SIGTERM);
    EXPECT_EQ(a.wait(15s), 0);
    while (auto datagram = manager.received()) told.push_back(*datagram);
    EXPECT_EQ(std::count(told.begin(), told.end(), "READY=1"), 1) << ::testing::PrintToString(told);
    EXPECT_EQ(told.back(), "STOPPING=1") << ::testing::PrintToString(told);
}

// A dashboard port someone else holds does not hold up the start (systemd would kill the agent
// and start it again, over and over): ready, saying why the page is not served yet.
TEST_F(AgentE2E, ABusyDashboardPortIsToldAsTheReasonNotHeldAsAStart) {
    const std::string socket = tmp.str("notify");
    kestrova::testing::FakeManager manager(socket);
    ASSERT_TRUE(manager.bound());
    extra_env["NOTIFY_SOCKET"] = socket;
    Listener holder(port);
    Child a = agent({"--headless"});
    std::vector<std::string> told;
    auto ready = [&] {
        while (auto datagram = manager.received()) told.push_back(*datagram);
        return std::find(told.begin(), told.end(), "READY=1") != told.end();
    };
    ASSERT_TRUE(eventually(ready, 20s)) << read_file(out(runs)) << read_file(err(runs));
    auto busy_told = [&] {
        ready();
        return std::any_of(told.begin(), told.end(), [&](const std::string& d) {
            return d.rfind("STATUS=", 0) == 0 && d.find(busy()) != std::string::npos;
        });
    };
    EXPECT_TRUE(eventually(busy_told, 10s)) << ::testing::PrintToString(told);
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait(15s), 0);
}

// The database's volume fills up under a running agent: the detection line says it is failing
// and why, in the menu and in `kestrova status`, and "running" again once there is room.
TEST_F(AgentE2E, AFullDiskIsShownAsFailingDetectionUntilItClears) {
    kestrova::testing::Tmpfs volume(tmp.path() / "volume", "2m");
    ASSERT_TRUE(volume.mounted()) << "this test needs to mount a small tmpfs (root or CAP_SYS_ADMIN): " << volume.error();
    db = (tmp.path() / "volume" / "kestrova.db").string();
    Child a = agent({"--headless"});
    const int run = runs;
    ASSERT_TRUE(eventually([&] { return printed(run, "Detection: running"); }, 15s)) << read_file(out(run));
    volume.fill();
    Child claude = tool("claude", {});
    const std::string failing = "Detection: failing (";
    ASSERT_TRUE(eventually([&] { return printed_from(run, failing); }, 15s)) << read_file(out(run));
    const auto line = read_file(out(run)).substr(read_file(out(run)).find(failing));
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^Detection: failing \(.*full.*\) since \d\d:\d\d\n)"))) << line;
    EXPECT_NE(command({"status"}).find(line.substr(0, line.find('\n') + 1)), std::string::npos);
    volume.free_space();
    ASSERT_TRUE(eventually([&] {
        const auto text = read_file(out(run));
        return text.find("Detection: running\n", text.find(failing)) != std::string::npos;
    }, 15s)) << read_file(out(run));
    EXPECT_TRUE(eventually([&] { return rows_of(db, claude.pid()).size() == 1; }, 15s));
    EXPECT_NE(command({"status"}).find("\nDetection: running\n"), std::string::npos);
    claude.kill_now();
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait(15s), 0);
}

// A database a newer kestrova wrote is not opened: detection is shown failing with both versions
// named, never "running", and the file keeps its version.
TEST_F(AgentE2E, ADatabaseOfANewerSchemaIsShownAsFailingDetection) {
    {
        recording::Store(db).close();
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
    }
    Child a = agent({"--headless"});
    const int run = runs;
    const std::string failing = "Detection: failing (the database has schema version 99, newer than this program's " +
                                std::to_string(recording::SCHEMA_VERSION);
    ASSERT_TRUE(eventually([&] { return printed_from(run, failing); }, 15s)) << read_file(out(run));
    EXPECT_EQ(read_file(out(run)).find("Detection: running"), std::string::npos) << read_file(out(run));
    EXPECT_NE(command({"status"}).find("\n" + failing), std::string::npos);
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait(15s), 0);
}

// Another user (nobody) holds the dashboard's port on 127.0.0.1 and the receiver's on [::1]
// before the agent starts: both status lines say whose the ports are, `kestrova open` opens
// nothing, and both are taken up once the squatters leave.
TEST_F(AgentE2E, PortsAnotherUserHoldsAreSaidToBeTheirsAndTakenWhenFreed) {
    ASSERT_EQ(::geteuid(), 0u) << "this test starts listeners as nobody: it runs as root";
    kestrova::testing::Squatter page("127.0.0.1", 0);
    ASSERT_GT(page.port(), 0);
    kestrova::testing::Squatter receiver("::1", 0);
    ASSERT_GT(receiver.port(), 0);
    port = page.port();
    extra_env["KESTROVA_DASHBOARD_PORT"] = std::to_string(port);
    extra_env["KESTROVA_TELEMETRY_PORT"] = std::to_string(receiver.port());
    const std::string page_taken = "Local data: port " + std::to_string(port) + " taken by another user (uid 65534)";
    const std::string receiver_taken =
        "Telemetry: port " + std::to_string(receiver.port()) + " taken by another user (uid 65534)";
    // Without an agent, `status` asks the kernel whose the ports are; it takes no answer for ours.
    const std::string before = command({"status"});
    EXPECT_NE(before.find(page_taken + "\n"), std::string::npos) << before;
    EXPECT_NE(before.find(receiver_taken + "\n"), std::string::npos) << before;

    Child a = agent({"--headless"});
    const int run = runs;
    ASSERT_TRUE(eventually([&] { return printed(run, page_taken) && printed(run, receiver_taken); }, 15s))
        << read_file(out(run));
    const std::string during = command({"status"});
    EXPECT_NE(during.find(page_taken + "\n"), std::string::npos) << during;
    EXPECT_NE(during.find(receiver_taken + "\n"), std::string::npos) << during;
    int status = -1;
    command({"open"}, &status);
    EXPECT_FALSE(fs::exists(tmp.path() / "opened")) << read_file(tmp.path() / "opened");
    EXPECT_NE(read_file(err(runs)).find("is taken by another user (uid 65534)"), std::string::npos) << read_file(err(runs));

    page.leave();
    receiver.leave();
    const std::string receiving = "Telemetry: receiving on 127.0.0.1:" + std::to_string(receiver.port());
    ASSERT_TRUE(eventually([&] { return printed(run, address()) && printed(run, receiving); }, 40s)) << read_file(out(run));
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait(15s), 0);
}

// A budget crossed is told once per threshold: the 80% line once, however many refreshes pass,
// then the 100% line once the day's cost passes the whole budget.
TEST_F(AgentE2E, ABudgetCrossingIsToldOncePerThreshold) {
    // At noon, for the agent too: spending "five minutes ago" stays on the day at any hour.
    kestrova::testing::ScopedClock noon(kestrova::testing::local_noon_today());
    extra_env["KESTROVA_CLOCK_SHIFT"] = kestrova::testing::clock_shift_env();
    extra_env["KESTROVA_BUDGET_DAILY"] = "1.00";
    auto spend = [&](double cost) {
        recording::Store store(db);
        auto id = store.open_session(recording::Event("Aider", recording::EventType::SESSION_STARTED, "cli",
                                                      util::Json{{"pid", 1}, {"repo", "/home/u/x"}},
                                                      util::format_iso_utc(util::now() - std::chrono::minutes(5))));
        store.close_session(id, util::format_iso_utc(util::now() - std::chrono::minutes(1)));
        store.update_enrichment(id, {{"enrichment_status", std::string("matched")}, {"cost_usd", cost},
                                     {"tokens_total", std::int64_t{100}}});
    };
    spend(0.85);
    Child a = agent({"--headless"});
    const int run = runs;
    const std::string at80 = "Kestrova: Budget. Today's cost $0.85 has passed 80% of its $1.00 budget";
    ASSERT_TRUE(eventually([&] { return printed(run, at80); }, 20s)) << read_file(out(run)) << read_file(err(run));
    spend(0.30);
    const std::string at100 = "Kestrova: Budget. Today's cost $1.15 has passed 100% of its $1.00 budget";
    ASSERT_TRUE(eventually([&] { return printed(run, at100); }, 20s)) << read_file(out(run));
    ASSERT_TRUE(eventually([&] { return printed(run, "Today: 2 session(s) \u00B7 $1.15"); }, 20s));
    const std::string output = read_file(out(run));
    EXPECT_EQ(output.find(at80), output.rfind(at80)) << output;
    EXPECT_EQ(output.find(at100), output.rfind(at100)) << output;
    EXPECT_NE(command({"today"}).find("Budget: today $1.15 of $1.00 (115%)"), std::string::npos);
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait(15s), 0);
}

// A second agent: no engine, its dashboard line alternates with the busy text, and it serves the
// dashboard once the first is gone.
TEST_F(AgentE2E, SecondAgentTakesOverTheDashboard) {
    Child first = agent({"--headless"});
    const int first_run = runs;
    ASSERT_TRUE(eventually([&] { return printed(first_run, address()); }, 15s)) << read_file(err(first_run));
    Child second = agent({"agent", "--headless"});
    const int second_run = runs;
    ASSERT_TRUE(eventually([&] { return printed(second_run, busy()); }, 15s)) << read_file(out(second_run));
    EXPECT_TRUE(printed(second_run, "Detection: running elsewhere"));
    EXPECT_TRUE(locked_by(first));
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(15s), 0);
    // The first wait is 2 s, the next 4 s: the port is ours within one of them.
    ASSERT_TRUE(eventually([&] {
        auto text = read_file(out(second_run));
        return text.rfind(address() + "\n") > text.rfind(busy() + "\n");
    }, 10s)) << read_file(out(second_run));
    // `kestrova status` shows the second agent's lines, though the first wrote the status file
    // before it and went.
    EXPECT_TRUE(eventually([&] {
        return command({"status"}) == "Today: 0 session(s) \u00B7 $0.00\nDetection: running elsewhere\n" + address() +
                                          "\nUpload: not connected\n" + version();
    })) << command({"status"});
    second.signal(SIGINT);
    EXPECT_EQ(second.wait(15s), 0);
    EXPECT_EQ(read_file(out(second_run)).find("Detection: running\n"), std::string::npos);
}

// kill -9 while a session runs, then a restart: the open row is adopted, not lost or doubled, and
// the dashboard is back within one retry.
TEST_F(AgentE2E, RestartAfterKillKeepsTheSession) {
    Child claude = tool("claude", {});
    const pid_t pid = claude.pid();
    Child a = agent({"--headless"});
    ASSERT_TRUE(eventually([&] { return rows_of(db, pid).size() == 1; }, 15s))
        << read_file(out(runs)) << read_file(err(runs)) << read_file(fs::path(db).parent_path() / "kestrova.log");
    a.kill_now();
    Child b = agent({"--headless"});
    const int run = runs;
    ASSERT_TRUE(eventually([&] { return printed(run, address()); }, 15s)) << read_file(out(run));
    auto text = read_file(out(run));
    size_t busy_lines = 0;
    for (size_t at = text.find(busy()); at != std::string::npos; at = text.find(busy(), at + 1)) ++busy_lines;
    EXPECT_LE(busy_lines, 1u) << text;
    ASSERT_TRUE(eventually([&] { return locked_by(b); }));
    ASSERT_TRUE(polls_passed());  // after the reconcile
    auto rows = rows_of(db, pid);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0]["ended_at"].has_value());
    claude.kill_now();
    ASSERT_TRUE(eventually([&] {
        auto now = rows_of(db, pid);
        return now.size() == 1 && now[0]["ended_at"].has_value();
    }, 15s));
    b.signal(SIGTERM);
    EXPECT_EQ(b.wait(15s), 0);
    EXPECT_EQ(rows_of(db, pid).size(), 1u);
}

// `kestrova autostart` writes and removes the desktop's autostart entry for this executable;
// `kestrova open` opens the local dashboard when no account service is set, else the hosted page.
TEST_F(AgentE2E, AutostartAndOpenCommands) {
    const auto file = config / "autostart" / "kestrova.desktop";
    EXPECT_EQ(command({"autostart", "status"}), "Start at Login: off (" + file.string() + ")\n");
    EXPECT_EQ(command({"autostart", "on"}), "Start at Login: on (" + file.string() + ")\n");
    EXPECT_NE(read_file(file).find("\nExec=" + fs::canonical(KESTROVA_BIN).string() + "\n"), std::string::npos)
        << read_file(file);
    EXPECT_EQ(command({"autostart", "status"}), "Start at Login: on (" + file.string() + ")\n");
    EXPECT_EQ(command({"autostart", "off"}), "Start at Login: off\n");
    EXPECT_FALSE(fs::exists(file));
    int rc = 0;
    command({"autostart", "sideways"}, &rc);
    EXPECT_NE(rc, 0);

    EXPECT_EQ(command({"open"}, &rc), "");
    EXPECT_EQ(rc, 0);
    extra_env["KESTROVA_WEB_URL"] = "https://web.test/";
    command({"open"});
    ASSERT_TRUE(eventually([&] {
        const auto opened = read_file(tmp.str("opened"));
        return std::count(opened.begin(), opened.end(), '\n') == 2;
    }));
    EXPECT_EQ(read_file(tmp.str("opened")), "http://127.0.0.1:" + std::to_string(port) + "\nhttps://web.test/dashboard\n");
}

}  // namespace
}  // namespace kestrova::testing::agent
