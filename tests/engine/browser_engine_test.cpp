// The engine's browser paths on a real store: live figures after each poll's events, the close
// that writes the extension's figures at once, and a reconcile that leaves browser rows alone.
#include <gtest/gtest.h>

#include <memory>

#include "detection/detectors/browser.h"
#include "recording/engine.h"
#include "support/temp_home_settings.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::recording;
using detection::BrowserDetector;
using util::Json;
using namespace kestrova::util::literals;

namespace {

struct BrowserEngineTest : ::testing::Test {
    kestrova::testing::TempHome home;
    kestrova::testing::TempDir dir;
    std::string db = dir.str("kestrova.db");
    std::string registry = dir.write("adapters.json", R"({"adapters": [{"tool": "ChatGPT"}, {"tool": "Perplexity"}]})");
    std::string spool = dir.str("spool");
    Store store{db};
    std::vector<std::int64_t> handed_on;
    int written = 0;

    std::unique_ptr<DetectionEngine> make() {
        EngineOptions o;
        o.take_snapshot = [] { return detection::Snapshot(); };
        o.submit_enrichment = [this](std::int64_t id) { handed_on.push_back(id); };
        detection::DetectorList list{std::make_shared<BrowserDetector>(home.s, spool, registry)};
        return std::make_unique<DetectionEngine>(store, std::move(list), std::move(o));
    }
    // Reports land in the spool in the order given, named so that order is kept.
    void send(std::vector<Json> reports) {
        for (auto& r : reports) {
            char name[32];
            std::snprintf(name, sizeof name, "%08d.json", ++written);
            dir.write("spool/" + std::string(name), r.dump());
        }
    }
    static Json start(const std::string& id, const std::string& tool = "ChatGPT") {
        return {{"event", "session_started"}, {"tool", tool}, {"external_id", id}, {"host", "chatgpt.com"},
                {"browser", "Chromium"}, {"tier", "plus"}, {"timestamp", "2026-07-15T10:00:00+00:00"}};
    }
    static Json update(const std::string& id, Json figures) {
        Json u = {{"event", "usage_update"}, {"tool", "ChatGPT"}, {"external_id", id}};
        for (auto& [k, v] : figures.items()) u[k] = v;
        return u;
    }
    static Json end(const std::string& id, Json figures) {
        Json e = {{"event", "session_ended"}, {"tool", "ChatGPT"}, {"external_id", id}, {"timestamp", "2026-07-15T10:05:00+00:00"}};
        for (auto& [k, v] : figures.items()) e[k] = v;
        return e;
    }
    std::optional<SessionRow> row_of(const std::string& id) {
        auto rows = store.get_sessions_for_date("2026-07-15"_day);
        for (auto& r : rows)
            if (r.text("external_id") == id) return r;
        return std::nullopt;
    }
};

}  // namespace

TEST_F(BrowserEngineTest, LiveFiguresThenTheCloseKeepsWhatTheEndLeavesOut) {
    kestrova::testing::ScopedTz tz("UTC");
    auto engine = make();
    engine->start();
    // An update read in the same poll as its start goes onto the row just opened.
    send({start("tab"), update("tab", {{"tokens_input", 100}, {"tokens_total", 150}, {"cost_usd", 0.01}, {"models", "gpt-5"}})});
    ASSERT_EQ(engine->tick().size(), 1u);
    auto row = row_of("tab");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->integer("pid"), BrowserDetector::synthetic_pid("tab"));
    EXPECT_EQ(row->text("source"), "browser");
    EXPECT_EQ(row->text("command"), "ChatGPT @ chatgpt.com");
    EXPECT_EQ(row->text("repo"), "chatgpt.com");
    EXPECT_EQ(row->text("enrichment_status"), "live");
    EXPECT_EQ(row->text("enrichment_source"), "extension");
    EXPECT_EQ(row->integer("tokens_total"), 150);
    EXPECT_EQ(row->text("tier"), "plus");
    EXPECT_TRUE(row->text("enriched_at"));

    // Later figures replace earlier ones; a null tier keeps the start's, a new one replaces it;
    // a value the column cannot hold is dropped and the column keeps its figure.
    send({update("tab", {{"tokens_total", 300}, {"tokens_input", {1, 2}}, {"tier", nullptr}})});
    EXPECT_TRUE(engine->tick().empty());
    row = row_of("tab");
    EXPECT_EQ(row->integer("tokens_total"), 300);
    EXPECT_EQ(row->integer("tokens_input"), 100);
    EXPECT_EQ(row->text("tier"), "plus");
    send({update("tab", {{"tier", "pro"}, {"messages", 4}})});
    engine->tick();
    EXPECT_EQ(row_of("tab")->text("tier"), "pro");

    // The end closes the row first, so an update read with it is dropped; the end's own
    // figures are written, and its null total keeps the live one.
    send({end("tab", {{"tokens_total", nullptr}, {"tokens_output", 70}, {"cost_usd", 0.03}}),
          update("tab", {{"tokens_total", 999}, {"cost_usd", 9.0}})});
    auto events = engine->tick();
    ASSERT_EQ(events.size(), 1u);
    row = row_of("tab");
    EXPECT_EQ(row->text("ended_at"), "2026-07-15T10:05:00+00:00");
    EXPECT_DOUBLE_EQ(*row->real("duration_seconds"), 300.0);
    EXPECT_EQ(row->text("enrichment_status"), "browser");
    EXPECT_EQ(row->text("enrichment_source"), "extension");
    EXPECT_EQ(row->integer("tokens_total"), 300);
    EXPECT_EQ(row->integer("tokens_output"), 70);
    EXPECT_EQ(row->integer("tokens_input"), 100);
    EXPECT_EQ(row->integer("messages"), 4);
    EXPECT_DOUBLE_EQ(*row->real("cost_usd"), 0.03);
    EXPECT_EQ(row->text("models"), "gpt-5");
    // Browser sessions are never handed to enrichment, neither at the close nor by a sweep.
    engine->retry_pending_enrichment();
    EXPECT_TRUE(handed_on.empty());
    engine->stop();
}

TEST_F(BrowserEngineTest, UpdatesWithoutAnOpenRowAndEndsWithoutAStartChangeNothing) {
    kestrova::testing::ScopedTz tz("UTC");
    auto engine = make();
    engine->start();
    send({update("never-started", {{"tokens_total", 5}}), end("never-started", {{"tokens_total", 5}})});
    auto events = engine->tick();
    ASSERT_EQ(events.size(), 1u);  // the end is recorded in the raw log
    EXPECT_TRUE(store.get_sessions_for_date("2026-07-15"_day).empty());
    // Two tools may share a tab id: pairing keys on the tool as well.
    send({start("same"), start("same", "Perplexity"), update("same", {{"tokens_total", 8}})});
    engine->tick();
    EXPECT_EQ(store.get_open_sessions().size(), 2u);
    for (const auto& r : store.get_open_sessions())
        EXPECT_EQ(r.integer("tokens_total"), r.text("tool") == "ChatGPT" ? std::optional<std::int64_t>(8) : std::nullopt);
    engine->stop();
}

TEST_F(BrowserEngineTest, OpenBrowserRowsOutliveARestartUntilTheirEndReport) {
    kestrova::testing::ScopedTz tz("UTC");
    {
        auto engine = make();
        engine->start();
        send({start("tab"), update("tab", {{"tokens_total", 40}})});
        engine->tick();
        engine->stop();
    }
    // No process holds the row's pid, which would make any other row "lost": the reconcile
    // leaves browser rows open.
    auto again = make();
    again->start();
    ASSERT_EQ(store.get_open_sessions().size(), 1u);
    EXPECT_EQ(row_of("tab")->text("enrichment_status"), "live");
    send({end("tab", {})});
    again->tick();
    auto row = row_of("tab");
    EXPECT_TRUE(row->text("ended_at"));
    EXPECT_EQ(row->text("enrichment_status"), "browser");
    EXPECT_EQ(row->integer("tokens_total"), 40);
    EXPECT_TRUE(handed_on.empty());
}
