// `kestrova monitor` with browser sessions on, fed by the real native-messaging host through
// pipes, the way a browser drives it.
#include "monitor_fixture.h"

#include <atomic>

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
    ASSERT_TRUE(eventually([&] { return count(db, "select count(*) from raw_events") >= total && spool_reports() == 0; },
                           60s, 100ms))
        << count(db, "select count(*) from raw_events") << " events, " << spool_reports() << " waiting; " << read_file(err(1));
    std::this_thread::sleep_for(600ms);  // a few more polls
    EXPECT_EQ(count(db, "select count(*) from raw_events"), total);
    EXPECT_EQ(count(db, "select count(*) from sessions where source = 'browser'"), total);
    EXPECT_EQ(count(db, "select count(distinct external_id) from sessions"), total);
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
