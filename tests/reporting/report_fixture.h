// A temp HOME whose usage tool is a stand-in: it prints the answer the test wrote for a slug
// (or fails when there is none) and notes every run, so tests can count them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "detection/detectors/catalogue.h"
#include "recording/store.h"
#include "reporting/live_usage.h"
#include "support/test_support.h"
#include "util/time.h"

namespace kestrova::testing {

// A detector with a fixed tier and slug, for the rules that ask one.
class FakeDetector : public detection::BaseDetector {
public:
    FakeDetector(std::string name, std::optional<std::string> slug, std::optional<std::string> tier)
        : name_(std::move(name)), slug_(std::move(slug)), tier_(std::move(tier)) {}
    std::string_view tool_name() const override { return name_; }
    std::optional<std::string_view> ccusage_slug() const override {
        return slug_ ? std::optional<std::string_view>(*slug_) : std::nullopt;
    }
    std::optional<std::string> account_tier() const override { return tier_; }
    void start() override {}
    void stop() override {}
    bool health() const override { return true; }
    std::vector<detection::Event> emit(const detection::Snapshot&) override { return {}; }

private:
    std::string name_;
    std::optional<std::string> slug_, tier_;
};

inline std::string iso_ago(double seconds) {
    return util::format_iso_utc(util::now() - std::chrono::duration_cast<util::Micros>(std::chrono::duration<double>(seconds)));
}

// A time earlier today: the fixture's clock is at noon, so up to 12 hours ago stays today.
inline std::string today_ago(double seconds) { return iso_ago(seconds); }

struct ReportFixture : ::testing::Test {
    // Noon whatever the hour the suite runs at; a test that needs another hour sets its own.
    ScopedClock at_noon{local_noon_today()};
    TempDir home;
    config::Settings settings = load();
    detection::DetectorMap detectors = {
        {"Claude Code", std::make_shared<FakeDetector>("Claude Code", "claude", "max")},
        {"Codex CLI", std::make_shared<FakeDetector>("Codex CLI", "codex", "plus")},
        {"Codex Desktop", std::make_shared<FakeDetector>("Codex Desktop", "codex", std::nullopt)},
        {"Aider", std::make_shared<FakeDetector>("Aider", std::nullopt, std::nullopt)},
    };
    reporting::ReportContext ctx{settings, detectors};
    std::unique_ptr<recording::Store> store;

    config::Settings load() {
        std::ofstream(home.str("npx")) << "#!/bin/sh\necho \"$3\" >> '" << home.str("runs")
                                       << "'\ncat '" << home.str("answer-") << "'\"$3\"'.json' 2>/dev/null || exit 1\n";
        std::filesystem::permissions(home.str("npx"), std::filesystem::perms::owner_all);
        return config::load_settings({{"HOME", home.str()},
                                      {"KESTROVA_VENDOR_DIR", ""},
                                      {"KESTROVA_NPX_BIN", home.str("npx")},
                                      {"KESTROVA_MIN_ENRICH_DURATION", "60"}});
    }

    void answer(const std::string& slug, const util::Json& sessions) {
        home.write("answer-" + slug + ".json", util::Json{{"sessions", sessions}}.dump());
        // The tool lists conversations from its logs: where it lists some, their folder exists
        // (a tool with no log folder is not run at all).
        if (!sessions.empty() && slug == "claude") std::filesystem::create_directories(home.str(".claude/projects"));
        if (!sessions.empty() && slug == "codex") std::filesystem::create_directories(home.str(".codex/sessions"));
    }

    // How many times the tool ran for the slug.
    int runs(const std::string& slug) const {
        std::ifstream in(home.str("runs"));
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line == slug;
        return n;
    }

    recording::Store& db() {
        if (!store) store = std::make_unique<recording::Store>(home.str("data/k.db"));
        return *store;
    }

    // A stored row; `end` empty keeps it open.
    std::int64_t row(const std::string& tool, const std::string& start, const std::string& end = "",
                     const recording::Fields& fields = {}, util::Json meta = util::Json::object()) {
        static std::int64_t pid = 1000;
        meta["pid"] = ++pid;
        if (!meta.contains("repo")) meta["repo"] = "/home/u/proj";
        auto id = db().open_session(recording::Event(tool, recording::EventType::SESSION_STARTED,
                                                     meta.value("source", "cli"), meta, start));
        if (!end.empty()) db().close_session(id, end);
        if (!fields.empty()) db().update_enrichment(id, fields);
        return id;
    }
};

// A ccusage entry of the claude shape.
inline util::Json claude_entry(const std::string& id, const std::string& first, const std::string& last,
                               long long total, double cost) {
    return {{"sessionId", id},         {"projectPath", "-home-u-proj"}, {"inputTokens", total / 2},
            {"outputTokens", total - total / 2}, {"cacheReadTokens", 0}, {"cacheCreationTokens", 0},
            {"totalTokens", total},    {"totalCost", cost},             {"firstActivity", first},
            {"lastActivity", last},    {"modelsUsed", {"claude-sonnet-4"}}};
}

}  // namespace kestrova::testing
