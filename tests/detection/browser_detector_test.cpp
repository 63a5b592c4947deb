#include "detection/detectors/browser.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "support/temp_home_settings.h"
#include "support/test_support.h"
#include "util/time.h"

using namespace kestrova;
using namespace kestrova::detection;
namespace fs = std::filesystem;
using util::Json;

namespace {

const char* REGISTRY = R"x({"adapters": [{"tool": "ChatGPT", "hosts": ["chatgpt.com"]}, {"tool": "Claude (web)"}]})x";

struct Spool {
    kestrova::testing::TempHome home;
    kestrova::testing::TempDir dir;
    std::string registry = dir.write("adapters.json", REGISTRY);
    fs::path spool = dir.path() / "spool";
    BrowserDetector detector{home.s, spool.string(), registry};

    Spool() { detector.start(); }
    void put(const std::string& name, const std::string& text) const { dir.write("spool/" + name, text); }
    std::set<std::string> left() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(spool)) names.insert(e.path().filename().string());
        return names;
    }
};

std::string report(Json j) { return j.dump(); }

}  // namespace

TEST(BrowserDetector, SyntheticPidIsStableAndNonNegative) {
    EXPECT_EQ(BrowserDetector::synthetic_pid("abc"), 697908790);
    EXPECT_EQ(BrowserDetector::synthetic_pid("tab-1"), BrowserDetector::synthetic_pid("tab-1"));
    EXPECT_NE(BrowserDetector::synthetic_pid("tab-1"), BrowserDetector::synthetic_pid("tab-2"));
    for (int i = 0; i < 2000; ++i) {
        auto pid = BrowserDetector::synthetic_pid("session-" + std::to_string(i));
        ASSERT_GE(pid, 0);
        ASSERT_LE(pid, 2147483647);
    }
}

TEST(BrowserDetector, KnownToolsComeOnlyFromAWellShapedRegistry) {
    kestrova::testing::TempDir dir;
    struct Case {
        const char* label;
        std::optional<std::string> text;  // nullopt: no file
        std::set<std::string> want;
    } cases[] = {
        {"missing file", std::nullopt, {}},
        {"invalid JSON", "{\"adapters\": [", {}},
        {"not an object", "[{\"tool\": \"ChatGPT\"}]", {}},
        {"adapters not a list", "{\"adapters\": {\"tool\": \"ChatGPT\"}}", {}},
        {"odd entries skipped",
         R"({"adapters": ["ChatGPT", {"tool": ""}, {"tool": 7}, {"hosts": []}, {"tool": "Perplexity"}, {"tool": "ChatGPT"}]})",
         {"Perplexity", "ChatGPT"}},
    };
    for (const auto& c : cases) {
        std::string path = dir.str(std::string(c.label) + ".json");
        if (c.text) dir.write(std::string(c.label) + ".json", *c.text);
        EXPECT_EQ(BrowserDetector::load_known_tools(path), c.want) << c.label;
    }
    // The registry that ships with the program defines browser tools.
    kestrova::testing::TempHome home;
    EXPECT_FALSE(BrowserDetector::load_known_tools(home.s.BROWSER_ADAPTERS_PATH).empty()) << home.s.BROWSER_ADAPTERS_PATH;
}

TEST(BrowserDetector, HealthNeedsTheRegistryAndTheFolder) {
    kestrova::testing::TempHome home;
    kestrova::testing::TempDir dir;
    BrowserDetector without(home.s, dir.str("spool"), dir.str("none.json"));
    without.start();
    EXPECT_TRUE(fs::is_directory(dir.path() / "spool"));
    EXPECT_FALSE(without.health());
    BrowserDetector with(home.s, dir.str("a/b/spool"), dir.write("reg.json", REGISTRY));
    EXPECT_FALSE(with.health());
    with.start();
    EXPECT_TRUE(with.health());
    with.stop();
    EXPECT_FALSE(with.health());
}

TEST(BrowserDetector, EachReportBecomesAnEventAnUpdateOrNothing) {
    struct Case {
        const char* label;
        Json report;
        std::optional<std::string> event;  // the event type, when one results
        Json want_metadata;                // the keys to check (all of them when an event results)
        std::optional<Json> want_update;
    };
    const std::string ts = "2026-07-15T10:00:00+00:00";
    const auto pid = BrowserDetector::synthetic_pid("t1");
    Case cases[] = {
        {"start with host",
         {{"event", "session_started"}, {"tool", "ChatGPT"}, {"external_id", "t1"}, {"timestamp", ts},
          {"host", "chatgpt.com"}, {"browser", "Chromium"}, {"tier", "plus"}, {"prompt", "secret words"}},
         "session_started",
         {{"pid", pid}, {"external_id", "t1"}, {"repo", "chatgpt.com"}, {"terminal", "Chromium"},
          {"command", "ChatGPT @ chatgpt.com"}, {"tier", "plus"}},
         std::nullopt},
        {"start without host or browser",
         {{"event", "session_started"}, {"tool", "ChatGPT"}, {"external_id", "t1"}, {"timestamp", ts}},
         "session_started",
         {{"pid", pid}, {"external_id", "t1"}, {"repo", nullptr}, {"terminal", nullptr}, {"command", "ChatGPT"}, {"tier", nullptr}},
         std::nullopt},
        {"end copies the figures, nulls included",
         {{"event", "session_ended"}, {"tool", "ChatGPT"}, {"external_id", "t1"}, {"timestamp", ts},
          {"tokens_total", nullptr}, {"cost_usd", 0.5}, {"host", "ignored.example"}},
         "session_ended",
         {{"pid", pid}, {"external_id", "t1"}, {"tokens_total", nullptr}, {"cost_usd", 0.5}},
         std::nullopt},
        {"usage update",
         {{"event", "usage_update"}, {"tool", "ChatGPT"}, {"external_id", "t1"}, {"tokens_input", 10},
          {"tokens_output", nullptr}, {"tokens_total", 12.0}, {"cost_usd", 1}, {"models", {"gpt-5", "gpt-5-mini"}},
          {"messages", {1, 2}}, {"api_equivalent_usd", "3"}, {"tier", "pro"}},
         std::nullopt, Json::object(),
         Json{{"tool", "ChatGPT"}, {"external_id", "t1"}, {"enrichment_status", "live"}, {"enrichment_source", "extension"},
              {"tokens_input", 10}, {"tokens_total", 12}, {"cost_usd", 1.0}, {"models", "gpt-5,gpt-5-mini"}, {"tier", "pro"}}},
        {"update of an unknown tool", {{"event", "usage_update"}, {"tool", "Other"}, {"external_id", "t1"}, {"tokens_input", 1}},
         std::nullopt, Json::object(), std::nullopt},
        {"unknown tool", {{"event", "session_started"}, {"tool", "Other"}, {"external_id", "t1"}}, std::nullopt, Json::object(), std::nullopt},
        {"catalogue name is no browser tool", {{"event", "session_started"}, {"tool", "Browser AI"}, {"external_id", "t1"}},
         std::nullopt, Json::object(), std::nullopt},
        {"empty external id", {{"event", "session_started"}, {"tool", "ChatGPT"}, {"external_id", ""}}, std::nullopt, Json::object(), std::nullopt},
        {"external id not text", {{"event", "session_ended"}, {"tool", "ChatGPT"}, {"external_id", 5}}, std::nullopt, Json::object(), std::nullopt},
        {"unknown event", {{"event", "tab_closed"}, {"tool", "ChatGPT"}, {"external_id", "t1"}}, std::nullopt, Json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        Spool s;
        s.put("0001.json", report(c.report));
        auto events = s.detector.emit({});
        auto updates = s.detector.drain_usage_updates();
        EXPECT_TRUE(s.left().empty()) << c.label;
        if (c.event) {
            ASSERT_EQ(events.size(), 1u) << c.label;
            EXPECT_EQ(events[0].event.text(), *c.event) << c.label;
            EXPECT_EQ(events[0].tool, c.report["tool"]) << c.label;
            EXPECT_EQ(events[0].source, "browser") << c.label;
            EXPECT_EQ(events[0].timestamp, ts) << c.label;
            EXPECT_EQ(events[0].metadata, c.want_metadata) << c.label << ": " << events[0].metadata.dump();
        } else {
            EXPECT_TRUE(events.empty()) << c.label;
        }
        if (c.want_update) {
            ASSERT_EQ(updates.size(), 1u) << c.label;
            EXPECT_EQ(updates[0], *c.want_update) << c.label << ": " << updates[0].dump();
        } else {
            EXPECT_TRUE(updates.empty()) << c.label;
        }
        EXPECT_TRUE(s.detector.drain_usage_updates().empty()) << c.label;
    }
}

TEST(BrowserDetector, StampsThatAreMissingOrUnreadableBecomeTheTimeOfReading) {
    for (Json stamp : {Json(nullptr), Json(""), Json("yesterday"), Json("2026-07-15T10:00:00"), Json(12)}) {
        Spool s;
        Json r = {{"event", "session_started"}, {"tool", "ChatGPT"}, {"external_id", "t1"}};
        if (!stamp.is_null()) r["timestamp"] = stamp;
        s.put("a.json", report(r));
        double before = util::to_epoch_seconds(util::now());
        auto events = s.detector.emit({});
        double after = util::to_epoch_seconds(util::now());
        ASSERT_EQ(events.size(), 1u) << stamp.dump();
        auto at = util::parse_instant(events[0].timestamp);
        ASSERT_TRUE(at) << events[0].timestamp;
        EXPECT_GE(util::to_epoch_seconds(*at), before - 0.001) << stamp.dump();
        EXPECT_LE(util::to_epoch_seconds(*at), after + 0.001) << stamp.dump();
    }
}

TEST(BrowserDetector, DrainsInNameOrderDeletingWhatItReads) {
    Spool s;
    auto start = [](const std::string& id) {
        return report({{"event", "session_started"}, {"tool", "Claude (web)"}, {"external_id", id}});
    };
    // Written newest name first, so times on disk run against the names.
    s.put("0003.json", start("c"));
    s.put("0002.json", "{\"event\": \"session_started\", ");
    s.put("0001.json", start("a"));
    s.put("0000.json", "[1, 2]");
    s.put("0004.json", "\xff\xfe not text");
    s.put("0005.JSON", start("upper"));
    s.put(".0006.tmp", start("partial"));
    s.put("0007.json.part", start("partial"));
    fs::create_directories(s.spool / "0008.json");
    s.put("0008.json/0009.json", start("nested"));
    std::string outside = s.dir.write("outside.json", start("outside"));
    fs::create_symlink(outside, s.spool / "0010.json");
    ASSERT_EQ(::mkfifo((s.spool / "0011.json").c_str(), 0600), 0);
    s.put("0012.json", start("e"));

    auto events = s.detector.emit({});
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.metadata["external_id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "e"}));
    // Only what is not a report file directly in the folder is left; the link's target is untouched.
    EXPECT_EQ(s.left(), (std::set<std::string>{"0005.JSON", ".0006.tmp", "0007.json.part", "0008.json"}));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(s.spool / "0008.json" / "0009.json"));
    EXPECT_TRUE(s.detector.emit({}).empty());
}

TEST(BrowserDetector, OversizedReportsAreDroppedUnreadAndControlsEscaped) {
    Spool s;
    s.put("0001.json", report({{"event", "session_started"}, {"tool", "Claude (web)"}, {"external_id", "big"},
                               {"host", std::string(2 * 1024 * 1024, 'x')}}));
    s.put("0002.json", report({{"event", "session_started"}, {"tool", "Claude (web)"}, {"external_id", "e\x1b[2J"},
                               {"host", "claude.ai\n2026-01-01  session_started  Forged"}}));
    auto events = s.detector.emit({});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(s.left().empty());
    const std::string command = events[0].metadata["command"];
    EXPECT_EQ(command.find('\n'), std::string::npos) << command;
    EXPECT_EQ(events[0].metadata["external_id"].get<std::string>().find('\x1b'), std::string::npos);
}

// The reader as a user who may read the spool but not delete from it.
TEST(BrowserDetector, AReportThatCannotBeDeletedIsReadOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the reader as another user needs root (CI runs as root)";
    Spool s;
    s.put("0001.json", report({{"event", "session_started"}, {"tool", "Claude (web)"}, {"external_id", "stuck"}}));
    for (const auto& p : {s.dir.path(), s.spool}) fs::permissions(p, fs::perms(0755));
    fs::permissions(s.spool / "0001.json", fs::perms(0644));
    fs::permissions(s.registry, fs::perms(0644));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        BrowserDetector reader{s.home.s, s.spool.string(), s.registry};
        reader.start();
        char counts[3] = {static_cast<char>(reader.emit({}).size()), static_cast<char>(reader.emit({}).size()),
                          static_cast<char>(reader.emit({}).size())};
        _exit(::write(fds[1], counts, 3) == 3 ? 0 : 4);
    }
    ::close(fds[1]);
    char counts[3] = {};
    ASSERT_EQ(::read(fds[0], counts, 3), 3);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[2], 0);
    EXPECT_TRUE(fs::exists(s.spool / "0001.json"));
}

TEST(BrowserDetector, MissingFolderAtATickGivesNothing) {
    Spool s;
    fs::remove_all(s.spool);
    EXPECT_TRUE(s.detector.emit({}).empty());
}

TEST(BrowserDetector, UsageFromMetadataKeepsPresentFiguresOfTheRightKind) {
    struct Case {
        const char* label;
        Json metadata;
        Json want;
    } cases[] = {
        {"no figures", {{"pid", 1}, {"external_id", "t"}}, {{"enrichment_status", "browser"}, {"enrichment_source", "extension"}}},
        {"nulls left out", {{"tokens_total", nullptr}, {"tier", nullptr}, {"models", nullptr}},
         {{"enrichment_status", "browser"}, {"enrichment_source", "extension"}}},
        {"in column order",
         {{"tier", "team"}, {"models", "m"}, {"api_equivalent_usd", 2}, {"messages", 3}, {"cost_usd", 0.25},
          {"tokens_total", 9}, {"tokens_cache_creation", 4}, {"tokens_cache_read", 3}, {"tokens_output", 2}, {"tokens_input", 1}},
         {{"enrichment_status", "browser"}, {"enrichment_source", "extension"}, {"tokens_input", 1}, {"tokens_output", 2},
          {"tokens_cache_read", 3}, {"tokens_cache_creation", 4}, {"tokens_total", 9}, {"cost_usd", 0.25}, {"messages", 3},
          {"api_equivalent_usd", 2.0}, {"models", "m"}, {"tier", "team"}}},
        {"wrong kinds dropped",
         {{"tokens_input", {1}}, {"tokens_output", "2"}, {"tokens_total", 2.5}, {"cost_usd", true}, {"messages", Json::object()},
          {"models", {"a", 1}}, {"tier", 3}, {"api_equivalent_usd", "1.0"}},
         {{"enrichment_status", "browser"}, {"enrichment_source", "extension"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BrowserDetector::usage_from_metadata(c.metadata), c.want) << c.label << ": "
                                                                           << BrowserDetector::usage_from_metadata(c.metadata).dump();
}
