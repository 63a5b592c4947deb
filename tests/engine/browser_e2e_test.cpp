// `kestrova monitor` with browser sessions on, fed by the real native-messaging host through
// pipes, the way a browser drives it.
#include "monitor_fixture.h"

#include <atomic>
#include <fstream>

#include "detection/detectors/browser.h"
#include "support/host_process.h"

using namespace kestrova::testing::e2e;
using kestrova::testing::HostProcess;
using Json = nlohmann::ordered_json;

namespace {

long long count(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
}

struct BrowserMonitorTest : MonitorTest {
    fs::path spool = tmp.path() / "spool";

    void SetUp() override {
        MonitorTest::SetUp();
        ASSERT_TRUE(fs::exists(KESTROVA_NATIVE_HOST_BIN)) << KESTROVA_NATIVE_HOST_BIN;
        extra_env["KESTROVA_BROWSER_SESSIONS"] = "1";
        extra_env["KESTROVA_BROWSER_SPOOL"] = spool.string();
        extra_env["KESTROVA_BROWSER_ADAPTERS"] =
            tmp.write("adapters.json", R"({"adapters": [{"tool": "ChatGPT", "hosts": ["chatgpt.com"]}]})");
    }
    std::unique_ptr<HostProcess> host() { return std::make_unique<HostProcess>(KESTROVA_NATIVE_HOST_BIN, env()); }
    std::vector<Row> browser_rows(const std::string& external_id) {
        return rows_of(db, static_cast<pid_t>(kestrova::detection::BrowserDetector::synthetic_pid(external_id)));
    }
    size_t spool_reports() const {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(spool, ec))
            if (e.path().extension() == ".json") ++n;
        return n;
    }
};

Json report(const char* event, const std::string& id, Json extra = Json::object()) {
    Json r = {{"event", event}, {"tool", "ChatGPT"}, {"external_id", id}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

const std::string OK = R"({"ok":true})";

}  // namespace

TEST_F(BrowserMonitorTest, ATabSessionIsLiveWhileOpenAndClosesWithTheExtensionsFigures) {
    auto m = monitor();
    auto h = host();
    ASSERT_EQ(h->ask(report("session_started", "tab-7", {{"host", "chatgpt.com"}, {"browser", "Chromium"}, {"tier", "plus"}}).dump()), OK);
    ASSERT_TRUE(eventually([&] { return browser_rows("tab-7").size() == 1; })) << read_file(err(1));
    Row r = browser_rows("tab-7")[0];
    EXPECT_EQ(r["tool"], "ChatGPT");
    EXPECT_EQ(r["source"], "browser");
    EXPECT_EQ(r["command"], "ChatGPT @ chatgpt.com");
    EXPECT_EQ(r["tier"], "plus");

    for (int step = 1; step <= 3; ++step) {
        ASSERT_EQ(h->ask(report("usage_update", "tab-7",
                                {{"tokens_input", 100 * step}, {"tokens_total", 150 * step}, {"cost_usd", 0.01 * step},
                                 {"models", "gpt-5"}})
                             .dump()),
                  OK);
        const std::string want = std::to_string(150 * step);
        ASSERT_TRUE(eventually([&] { return browser_rows("tab-7")[0]["tokens_total"] == want; })) << step;
        r = browser_rows("tab-7")[0];
        EXPECT_EQ(r["enrichment_status"], "live");
        EXPECT_EQ(r["enrichment_source"], "extension");
        EXPECT_FALSE(r["ended_at"]);
    }

    ASSERT_EQ(h->ask(report("session_ended", "tab-7", {{"tokens_total", nullptr}, {"tokens_output", 40}}).dump()), OK);
    ASSERT_TRUE(eventually([&] { return browser_rows("tab-7")[0]["ended_at"].has_value(); }));
    r = browser_rows("tab-7")[0];
    EXPECT_EQ(r["enrichment_status"], "browser");
    EXPECT_EQ(r["enrichment_source"], "extension");
    EXPECT_EQ(r["tokens_total"], "450");
    EXPECT_EQ(r["tokens_input"], "300");
    EXPECT_EQ(r["tokens_output"], "40");
    EXPECT_EQ(r["models"], "gpt-5");
    h->close_input();
    EXPECT_EQ(h->wait(), 0);
    EXPECT_EQ(spool_reports(), 0u);
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);
    EXPECT_NE(read_file(out(1)).find("session_ended  ChatGPT  pid"), std::string::npos) << read_file(out(1));
}

// Numbers no report may carry: the host refuses them, and the spool reader drops them from a
// report that reached the spool some other way, so the day's totals stay figures JSON can carry.
TEST_F(BrowserMonitorTest, NumbersPastTheBoundsNeverReachTheTotals) {
    auto m = monitor();
    auto h = host();
    for (const char* id : {"tab-a", "tab-b"}) {
        ASSERT_EQ(h->ask(report("session_started", id, {{"host", "chatgpt.com"}}).dump()), OK);
        const std::string answer = h->ask(report("usage_update", id, {{"cost_usd", 1e308}, {"tokens_total", 10}}).dump()).value_or("");
        EXPECT_NE(answer.find("cost_usd"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("\"ok\":true"), std::string::npos) << answer;
    }
    h->close_input();
    EXPECT_EQ(h->wait(), 0);
    // Written into the spool directly, as the host never would.
    std::ofstream(spool / "99999999999999999998.json")
        << R"({"event": "usage_update", "tool": "ChatGPT", "external_id": "tab-a", "cost_usd": 1e308, "tokens_total": 10000000000000, "tokens_output": 7})";
    std::ofstream(spool / "99999999999999999999.json")
        << R"({"event": "usage_update", "tool": "ChatGPT", "external_id": "tab-b", "cost_usd": 1e308, "api_equivalent_usd": -1, "tokens_output": 8})";
    ASSERT_TRUE(eventually([&] { return browser_rows("tab-b").size() == 1 && browser_rows("tab-b")[0]["tokens_output"] == "8"; }))
        << read_file(err(1));
    ASSERT_TRUE(eventually([&] { return browser_rows("tab-a").size() == 1 && browser_rows("tab-a")[0]["tokens_output"] == "7"; }));
    for (const char* id : {"tab-a", "tab-b"}) {
        Row r = browser_rows(id)[0];
        EXPECT_FALSE(r["cost_usd"]) << id << ": " << *r["cost_usd"];
        EXPECT_FALSE(r["api_equivalent_usd"]) << id;
    }
    EXPECT_FALSE(browser_rows("tab-a")[0]["tokens_total"]) << "a count past 1e12 is dropped";
    const fs::path o = tmp.path() / "today.out";
    Child today({KESTROVA_BIN, "today", "--json"}, tmp.path(), env(), o, tmp.path() / "today.err");
    EXPECT_EQ(today.wait(60s), 0) << read_file(tmp.path() / "today.err");
    const std::string text = read_file(o);
    EXPECT_EQ(text.find("Infinity"), std::string::npos) << text;
    EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded()) << text;
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);
}

TEST_F(BrowserMonitorTest, ManyHostsAtOnceLoseNothingAndNothingIsReadTwice) {
    auto m = monitor();
    constexpr int HOSTS = 5, EACH = 400;
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int k = 0; k < HOSTS; ++k)
        senders.emplace_back([&, k] {
            auto h = host();
            for (int i = 0; i < EACH; ++i)
                if (h->ask(report("session_started", "h" + std::to_string(k) + "-" + std::to_string(i)).dump()) != OK) ++refused;
            h->close_input();
            h->wait();
        });
    for (auto& s : senders) s.join();
    EXPECT_EQ(refused.load(), 0);
    const long long total = HOSTS * EACH;
    // Only the browser's own: an assistant running elsewhere on the machine is recorded too.
    const std::string events = "select count(*) from raw_events where source = 'browser'";
    ASSERT_TRUE(eventually([&] { return count(db, events) >= total && spool_reports() == 0; },
                           60s, 100ms))
        << count(db, events) << " events, " << spool_reports() << " waiting; " << read_file(err(1));
    // One report more, sent once all were read: once it is recorded, the spool has been read
    // again after the others were, and none of them was read twice.
    {
        auto h = host();
        ASSERT_EQ(h->ask(report("session_started", "after-all").dump()), OK);
        h->close_input();
        h->wait();
    }
    ASSERT_TRUE(eventually([&] { return count(db, events) > total && spool_reports() == 0; }, 60s, 100ms))
        << read_file(err(1));
    EXPECT_EQ(count(db, events), total + 1);
    EXPECT_EQ(count(db, "select count(*) from sessions where source = 'browser'"), total + 1);
    EXPECT_EQ(count(db, "select count(distinct external_id) from sessions where source = 'browser'"), total + 1);
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);
}

TEST_F(BrowserMonitorTest, FieldsOutsideTheReportLeaveNoTraceOnDisk) {
    const std::string secret = "kestrova-secret-prompt-4c1f9e";
    auto m = monitor();
    auto h = host();
    ASSERT_EQ(h->ask(report("session_started", "tab-p", {{"prompt", "please " + secret}, {"host", "chatgpt.com"}}).dump()), OK);
    ASSERT_EQ(h->ask(report("usage_update", "tab-p", {{"answer", secret}, {"tokens_total", 9}, {"page", {{"text", secret}}}}).dump()), OK);
    ASSERT_TRUE(eventually([&] {
        auto rows = browser_rows("tab-p");
        return rows.size() == 1 && rows[0]["tokens_total"] == "9";
    })) << read_file(err(1));
    ASSERT_EQ(h->ask(report("session_ended", "tab-p", {{"prompt", secret}}).dump()), OK);
    ASSERT_TRUE(eventually([&] {
        auto rows = browser_rows("tab-p");
        return rows.size() == 1 && rows[0]["ended_at"].has_value();
    })) << read_file(err(1));
    h->close_input();
    h->wait();
    m.signal(SIGTERM);
    ASSERT_EQ(m.wait(), 0);
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
        if (!e.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(read_file(e.path()).find(secret), std::string::npos) << e.path();
    }
    EXPECT_GT(files, 2);
}

namespace {

struct BrowserHostCommandTest : MonitorTest {
    // Runs `kestrova browser-host <action>`; its exit status, output in `printed`.
    int run(const std::string& action, const std::optional<std::string>& ids) {
        if (ids) extra_env["KESTROVA_BROWSER_EXTENSION_IDS"] = *ids;
        else extra_env.erase("KESTROVA_BROWSER_EXTENSION_IDS");
        ++runs;
        Child c({KESTROVA_BIN, "browser-host", action}, tmp.path(), env(), out(runs), err(runs));
        int rc = c.wait();
        printed = read_file(out(runs)) + read_file(err(runs));
        return rc;
    }
    fs::path manifest(const std::string& folder) const { return home / folder / "dev.kestrova.native_host.json"; }
    std::string printed;
};

}  // namespace

TEST_F(BrowserHostCommandTest, InstallWritesEachBrowsersManifestAndUninstallRemovesOnlyOurs) {
    const std::string chrome_id = "abcdefghijklmnopabcdefghijklmnop";
    const fs::path chromium = manifest(".config/chromium/NativeMessagingHosts");
    const fs::path chrome = manifest(".config/google-chrome/NativeMessagingHosts");
    const fs::path firefox = manifest(".mozilla/native-messaging-hosts");
    struct Case {
        const char* label;
        std::optional<std::string> ids;
        int status;
        std::vector<fs::path> written;
    } cases[] = {
        {"no ids", std::nullopt, 2, {}},
        {"an id of neither form", chrome_id + ",not an id", 2, {}},
        {"Chromium ids only", chrome_id, 0, {chromium, chrome}},
        {"both kinds", chrome_id + ", kestrova@example.org", 0, {chromium, chrome, firefox}},
    };
    for (const auto& c : cases) {
        for (const auto& p : {chromium, chrome, firefox}) fs::remove(p);
        EXPECT_EQ(run("install", c.ids), c.status) << c.label << ": " << printed;
        for (const auto& p : {chromium, chrome, firefox}) {
            bool want = std::find(c.written.begin(), c.written.end(), p) != c.written.end();
            EXPECT_EQ(fs::exists(p), want) << c.label << ": " << p;
        }
    }
    auto chromium_doc = Json::parse(read_file(chromium));
    EXPECT_EQ(chromium_doc["name"], "dev.kestrova.native_host");
    EXPECT_EQ(chromium_doc["type"], "stdio");
    EXPECT_EQ(chromium_doc["allowed_origins"], Json::array({"chrome-extension://" + chrome_id + "/"}));
    EXPECT_EQ(Json::parse(read_file(firefox))["allowed_extensions"], Json::array({"kestrova@example.org"}));

    // The manifest names a host that a browser can start and talk to.
    const std::string host_path = chromium_doc["path"];
    ASSERT_TRUE(fs::path(host_path).is_absolute()) << host_path;
    {
        extra_env["KESTROVA_BROWSER_SPOOL"] = (tmp.path() / "spool").string();
        HostProcess h(host_path, env());
        EXPECT_EQ(h.ask(report("usage_update", "t").dump()), OK);
    }
    EXPECT_EQ(run("status", std::nullopt), 0);
    EXPECT_NE(printed.find("Firefox: installed at " + firefox.string()), std::string::npos) << printed;

    // Someone else's manifest under our name is left alone.
    std::ofstream(chrome) << R"({"name": "other.host", "path": "/usr/bin/other"})";
    EXPECT_EQ(run("uninstall", std::nullopt), 0) << printed;
    EXPECT_FALSE(fs::exists(chromium));
    EXPECT_FALSE(fs::exists(firefox));
    EXPECT_TRUE(fs::exists(chrome));
    EXPECT_EQ(run("status", std::nullopt), 0);
    EXPECT_NE(printed.find("Chromium: not installed"), std::string::npos) << printed;
}
