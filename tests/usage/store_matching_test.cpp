// Matching conversations of the assistants whose usage-tool entries carry no times or no folder
// key of Claude's form: folder keys per slug, store-placed times, Droid's exec runs, and Copilot's
// figures from the usage tool. The end-to-end cases run the real ccusage over files made like
// the assistants' own (see notes/assistants.md for where each came from).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>

#include "detection/detectors/catalogue.h"
#include "recording/store.h"
#include "support/claude_log.h"
#include "support/temp_home_settings.h"
#include "support/test_support.h"
#include "usage/assistant_stores.h"
#include "usage/enrichment.h"

using namespace kestrova;
using namespace kestrova::usage;
using recording::SessionRow;
using util::Json;

namespace {

namespace fs = std::filesystem;

config::Settings no_home() { return config::load_settings({{"HOME", "/nonexistent-home"}, {"KESTROVA_VENDOR_DIR", ""}}); }

Json entry(const char* id, std::optional<const char*> first, std::optional<const char*> last, Json project = nullptr) {
    Json e = {{"sessionId", id}, {"inputTokens", 1000}, {"outputTokens", 200}, {"cacheReadTokens", 0},
              {"cacheCreationTokens", 0}, {"totalTokens", 1200}, {"totalCost", 0.006}, {"modelsUsed", {"m"}}};
    if (first) e["firstActivity"] = *first;
    if (last) e["lastActivity"] = *last;
    if (!project.is_null()) e["projectPath"] = project;
    return e;
}

SessionRow row(const char* start, const char* end, const char* repo, const char* command = nullptr) {
    return SessionRow::from_pairs({{"id", std::int64_t{1}},
                                   {"tool", std::string("x")},
                                   {"started_at", std::string(start)},
                                   {"ended_at", std::string(end)},
                                   {"repo", std::string(repo)},
                                   {"command", command ? recording::Value{std::string(command)} : recording::Value{}}});
}

}  // namespace

TEST(StoreMatching, FolderKeysAsTheUsageToolPrintsThem) {
    const auto s = no_home();
    const char* dotted = "/tmp/m-work/my.proj_dir";
    const auto r = row("2027-01-02T02:14:00Z", "2027-01-02T02:15:00Z", dotted);
    struct Case {
        const char* slug;
        Json project;
        bool kept;
    } cases[] = {
        // Each projectPath as ccusage 20.0.24 printed it for this folder.
        {"claude", "-tmp-m-work-my-proj-dir", true},
        {"qwen", "-tmp-m-work-my-proj-dir", true},
        {"pi", "--tmp-m-work-my.proj_dir--", true},
        {"copilot", "GitHub Copilot CLI", true},  // names the assistant, not a folder
        {"openclaw", "OpenClaw", true},           // the same
        // Keys of other folders, or of this one in another assistant's form.
        {"claude", "-tmp-m-work-my-proj-dir2", false},
        {"pi", "-tmp-m-work-my-proj-dir", false},
        {"qwen", "-tmp-m-work-my.proj_dir", false},
        {"opencode", "/tmp/m-work/other", false},
        {"opencode", "/tmp/m-work/my.proj_dir/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.slug) + " " + c.project.dump());
        auto got = resolve(s, {entry("c1", "2027-01-02T02:14:10Z", "2027-01-02T02:14:50Z", c.project)}, r, nullptr,
                           c.slug, std::nullopt, std::nullopt);
        EXPECT_EQ(got.has_value(), c.kept);
    }
}

TEST(StoreMatching, StorePlacedSlugsMatchByContainmentOnly) {
    const auto s = no_home();
    const auto r = row("2027-01-02T10:00:00Z", "2027-01-02T10:05:00Z", "/w/p");
    for (const char* slug : {"opencode", "kilo", "droid", "copilot"}) {
        SCOPED_TRACE(slug);
        // The store could not place it: never "the only one left".
        EXPECT_FALSE(resolve(s, {entry("alone", std::nullopt, std::nullopt)}, r, nullptr, slug, std::nullopt, std::nullopt));
        // Two in a day, placed by the store: the one run inside this process is its.
        auto got = resolve(s,
                           {entry("earlier", "2027-01-02T08:00:00Z", "2027-01-02T08:30:00Z", "/w/p"),
                            entry("this", "2027-01-02T10:01:00Z", "2027-01-02T10:04:00Z", "/w/p")},
                           r, nullptr, slug, std::nullopt, std::nullopt);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, "matched");
        EXPECT_EQ(got->usage["enrichment_external_id"], "this");
    }
    // Elsewhere the lone entry without times still stands, as before.
    auto amp = resolve(s, {entry("alone", std::nullopt, std::nullopt)}, r, nullptr, "amp", std::nullopt, std::nullopt);
    ASSERT_TRUE(amp);
    EXPECT_EQ(amp->status, "approximate_daily");
}

TEST(StoreMatching, DroidExecRunsAndInteractiveDroidsNeverShare) {
    const auto s = no_home();
    Json exec_conv = entry("exec-conv", "2027-01-02T10:01:00Z", "2027-01-02T10:02:06Z", "/w/p");
    exec_conv["droidExec"] = true;
    Json chat_conv = entry("chat-conv", "2027-01-02T10:00:30Z", "2027-01-02T10:09:00Z", "/w/p");
    chat_conv["droidExec"] = false;
    struct Case {
        const char* command;
        std::vector<Json> entries;
        std::optional<std::string> picked;
    } cases[] = {
        // An interactive droid around a 66 s exec, having asked nothing itself.
        {"droid", {exec_conv}, std::nullopt},
        {"/opt/factory/bin/droid", {exec_conv, chat_conv}, "chat-conv"},
        {"droid exec -m custom:Stand-0 <redacted>", {exec_conv, chat_conv}, "exec-conv"},
        {"node /usr/lib/node_modules/droid/bin/droid exec --auto low", {chat_conv}, std::nullopt},
        // Unknown command: no narrowing.
        {"something-else", {exec_conv}, "exec-conv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = row("2027-01-02T10:00:00Z", "2027-01-02T10:10:00Z", "/w/p", c.command);
        auto got = resolve(s, c.entries, r, nullptr, "droid", std::nullopt, std::nullopt);
        ASSERT_EQ(got.has_value(), c.picked.has_value());
        if (got) {
            EXPECT_EQ(got->usage["enrichment_external_id"], *c.picked);
        }
    }
    EXPECT_EQ(droid_exec_command("droid exec x"), true);
    EXPECT_EQ(droid_exec_command("droid --resume abc"), false);
    EXPECT_EQ(droid_exec_command("droidx exec"), std::nullopt);
    EXPECT_EQ(droid_exec_command(std::nullopt), std::nullopt);
}

namespace {

// An OpenCode 1.19.5 store: the conversation, its user turn and its answer, as `opencode run`
// wrote them (message bodies live in `part`, which is not made here).
void opencode_conversation(sqlite3* db, const std::string& id, const std::string& dir, std::int64_t start_ms) {
    const std::string t = std::to_string(start_ms), t1 = std::to_string(start_ms + 2000),
                      t2 = std::to_string(start_ms + 4000);
    const std::string sql =
        "INSERT INTO session (id, project_id, slug, directory, title, version, time_created, time_updated) VALUES ('" + id +
        "', 'global', 'slug', '" + dir + "', 'say hi', '1.19.5', " + t + ", " + t2 + ");"
        "INSERT INTO message VALUES ('msg_u" + id + "', '" + id + "', " + t + ", " + t1 +
        R"(, '{"role":"user","time":{"created":)" + t +
        R"(},"agent":"build","model":{"providerID":"anthropic","modelID":"claude-sonnet-4-5"}}');)"
        "INSERT INTO message VALUES ('msg_a" + id + "', '" + id + "', " + t1 + ", " + t2 +
        R"(, '{"parentID":"msg_u","role":"assistant","mode":"build","agent":"build","path":{"cwd":")" + dir +
        R"(","root":")" + dir +
        R"("},"cost":0.006,"tokens":{"total":1200,"input":1000,"output":200,"reasoning":0,"cache":{"write":0,"read":0}},"modelID":"claude-sonnet-4-5","providerID":"anthropic","time":{"created":)" +
        t1 + R"(,"completed":)" + t2 + R"(},"finish":"stop"}');)";
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string what = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(what);
    }
}

constexpr const char* OPENCODE_SCHEMA = R"(
CREATE TABLE `project` (`id` text PRIMARY KEY, `worktree` text NOT NULL, `time_created` integer NOT NULL,
  `time_updated` integer NOT NULL, `sandboxes` text NOT NULL);
INSERT INTO project VALUES ('global', '/', 0, 0, '[]');
CREATE TABLE `session` (`id` text PRIMARY KEY, `project_id` text NOT NULL, `workspace_id` text, `parent_id` text,
  `slug` text NOT NULL, `directory` text NOT NULL, `path` text, `title` text NOT NULL, `version` text NOT NULL,
  `cost` real DEFAULT 0 NOT NULL, `tokens_input` integer DEFAULT 0 NOT NULL, `tokens_output` integer DEFAULT 0 NOT NULL,
  `tokens_reasoning` integer DEFAULT 0 NOT NULL, `tokens_cache_read` integer DEFAULT 0 NOT NULL,
  `tokens_cache_write` integer DEFAULT 0 NOT NULL, `model` text, `time_created` integer NOT NULL,
  `time_updated` integer NOT NULL, `time_archived` integer);
CREATE TABLE `message` (`id` text PRIMARY KEY, `session_id` text NOT NULL, `time_created` integer NOT NULL,
  `time_updated` integer NOT NULL, `data` text NOT NULL);
CREATE TABLE `part` (`id` text PRIMARY KEY, `message_id` text NOT NULL, `session_id` text NOT NULL,
  `time_created` integer NOT NULL, `time_updated` integer NOT NULL, `data` text NOT NULL);
CREATE TABLE `session_message` (`id` text PRIMARY KEY, `session_id` text NOT NULL, `type` text NOT NULL,
  `seq` integer NOT NULL, `time_created` integer NOT NULL, `time_updated` integer NOT NULL, `data` text NOT NULL);
)";

// enrich_session on a real store, with the real ccusage over a temp HOME.
struct RealTool : ::testing::Test {
    kestrova::testing::TempDir home;
    recording::Store store{home.str("k.db")};
    config::Settings s =
        config::load_settings({{"HOME", home.str()}, {"KESTROVA_VENDOR_DIR", kestrova::testing::CCUSAGE_VENDOR}});
    const detection::DetectorMap by_tool = detection::detectors_by_tool(detection::make_catalogue(s));
    // The tool reads dates in the zone the program runs in, as it does when it inherits the agent's.
    EnrichmentContext ctx{s, [&] {
                              config::Environment e{{"HOME", home.str()}, {"PATH", "/usr/bin:/bin"}};
                              if (const char* tz = std::getenv("TZ")) e["TZ"] = tz;
                              return e;
                          }()};

    void SetUp() override {
        ASSERT_TRUE(kestrova::testing::ccusage_available()) << "ccusage is not installed in packaging/vendor (run scripts/setup)";
    }
    std::int64_t closed_row(const std::string& tool, const std::string& start, const std::string& end,
                            const std::string& repo, const std::string& command) {
        auto id = store.open_session(recording::Event(tool, recording::EventType::SESSION_STARTED, "cli",
                                                      Json{{"pid", 77}, {"repo", repo}, {"command", command}}, start));
        store.close_session(id, end);
        return id;
    }
    std::string text(std::int64_t id, const char* column) {
        return store.get_session(id)->text(column).value_or("null");
    }
};

}  // namespace

TEST_F(RealTool, TwoOpenCodeConversationsInADayEachFindItsProcess) {
    for (const char* stem : {"opencode", "kilo"}) {
        SCOPED_TRACE(stem);
        const std::string tool = std::string(stem) == "kilo" ? "Kilo" : "OpenCode";
        const fs::path dir = fs::path(std::string(stem) == "kilo" ? s.KILO_DATA_DIR : s.OPENCODE_DATA_DIR);
        fs::create_directories(dir);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / (std::string(stem) + ".db")).c_str(), &db), SQLITE_OK);
        // The assistant keeps its store open in WAL mode, rows not yet checkpointed.
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, OPENCODE_SCHEMA, nullptr, nullptr, nullptr), SQLITE_OK);
        const std::string folder = "/tmp/m-work/my.proj_dir";
        // 2027-01-02T10:00:10Z and 2027-01-02T11:00:10Z.
        opencode_conversation(db, std::string("ses_morning_") + stem, folder, 1798884010000);
        opencode_conversation(db, std::string("ses_later_") + stem, folder, 1798887610000);
        auto later = closed_row(tool, "2027-01-02T11:00:00+00:00", "2027-01-02T11:01:30+00:00", folder, stem);
        auto morning = closed_row(tool, "2027-01-02T10:00:00+00:00", "2027-01-02T10:01:30+00:00", folder, stem);
        enrich_session(ctx, store, by_tool, later);
        enrich_session(ctx, store, by_tool, morning);
        sqlite3_close(db);
        EXPECT_EQ(text(later, "enrichment_status"), "matched");
        EXPECT_EQ(text(later, "enrichment_external_id"), std::string("ses_later_") + stem);
        EXPECT_EQ(text(morning, "enrichment_status"), "matched");
        EXPECT_EQ(text(morning, "enrichment_external_id"), std::string("ses_morning_") + stem);
        EXPECT_EQ(store.get_session(morning)->integer("tokens_total"), 1200);
    }
}

TEST_F(RealTool, DroidInteractiveAroundAnExecGetsNothing) {
    const std::string key = ".factory/sessions/-tmp-m-work-my.proj_dir/";
    const std::string exec_id = "57f54655-e21c-49bf-9a2f-96d48119ae15", idle_id = "abb4af1c-8961-479f-af31-99de250359fb";
    home.write(key + exec_id + ".jsonl",
               R"({"type":"session_start","id":")" + exec_id +
                   R"(","title":"say hi","owner":"unknown","version":2,"cwd":"/tmp/m-work/my.proj_dir"})" "\n"
                   R"({"type":"message","id":"u1","timestamp":"2027-01-02T10:02:00.844Z","message":{"role":"user","content":[{"type":"text","text":"say hi"}]}})" "\n"
                   R"({"type":"message","id":"a1","parentId":"u1","timestamp":"2027-01-02T10:03:01.176Z","message":{"role":"assistant","content":[{"type":"text","text":"Done."}],"modelId":"custom:Stand-0"}})" "\n");
    home.write(key + exec_id + ".settings.json",
               R"({"assistantActiveTimeMs":700,"model":"custom:Stand-0","tags":[{"name":"exec"}],)"
               R"("tokenUsage":{"inputTokens":1000,"outputTokens":200,"cacheCreationTokens":0,"cacheReadTokens":0,"thinkingTokens":0,"factoryCredits":0},)"
               R"("providerLock":"anthropic","providerLockTimestamp":"2027-01-02T10:02:00.485Z"})");
    home.write(key + idle_id + ".jsonl", R"({"type":"session_start","id":")" + idle_id +
                                              R"(","title":"New Session","cwd":"/tmp/m-work/my.proj_dir"})" "\n");
    home.write(key + idle_id + ".settings.json",
               R"({"model":"gpt-5.6-sol","tokenUsage":{"inputTokens":0,"outputTokens":0,"cacheCreationTokens":0,"cacheReadTokens":0,"thinkingTokens":0,"factoryCredits":0}})");
    const std::string folder = "/tmp/m-work/my.proj_dir";
    auto interactive = closed_row("Droid", "2027-01-02T10:00:00+00:00", "2027-01-02T10:20:00+00:00", folder, "droid");
    auto exec = closed_row("Droid", "2027-01-02T10:01:56+00:00", "2027-01-02T10:03:02+00:00", folder,
                           "droid exec -m custom:Stand-0");
    // The interactive one goes first: nothing of the exec's may reach it.
    enrich_session(ctx, store, by_tool, interactive);
    enrich_session(ctx, store, by_tool, exec);
    EXPECT_EQ(text(interactive, "enrichment_status"), "no_data");
    EXPECT_TRUE(recording::is_null((*store.get_session(interactive))["tokens_total"]));
    EXPECT_EQ(text(exec, "enrichment_status"), "matched");
    EXPECT_EQ(text(exec, "enrichment_external_id"), exec_id);
    EXPECT_EQ(store.get_session(exec)->integer("tokens_total"), 1200);
}

TEST_F(RealTool, CopilotFiguresComeFromTheUsageToolWithItsOwnLogsTimes) {
    // Copilot 1.0.102: tokens only in usage records and the shutdown summary.
    auto events = [](const std::string& id, const std::string& minute, int input, int output) {
        const std::string at = "2027-01-02T10:" + minute;
        return R"({"type":"session.start","timestamp":")" + at + R"(:21.254Z","data":{"sessionId":")" + id +
               R"(","producer":"copilot-agent","copilotVersion":"1.0.102","selectedModel":"gpt-4o","context":{"cwd":"/tmp/m-work/my.proj_dir"}}})" "\n"
               R"({"type":"user.message","timestamp":")" + at + R"(:21.822Z","data":{"content":"say hi"}})" "\n"
               R"({"type":"session.usage_record","timestamp":")" + at +
               R"(:22.640Z","data":{"usage":{"model":"gpt-4o","inputTokens":)" + std::to_string(input) +
               R"(,"outputTokens":)" + std::to_string(output) +
               R"(,"cacheReadTokens":0,"cacheWriteTokens":0,"cost":0,"apiCallId":"chatcmpl-1","isByok":true}}})" "\n"
               R"({"type":"assistant.message","timestamp":")" + at +
               R"(:22.669Z","data":{"messageId":"m1","content":"Done.","model":"gpt-4o","apiCallId":"chatcmpl-1"}})" "\n"
               R"({"type":"session.shutdown","timestamp":")" + at +
               R"(:22.798Z","data":{"shutdownType":"routine","modelMetrics":{"gpt-4o":{"requests":{"count":1,"cost":0},"usage":{"inputTokens":)" +
               std::to_string(input) + R"(,"outputTokens":)" + std::to_string(output) +
               R"(,"cacheReadTokens":0,"cacheWriteTokens":0}}},"currentModel":"gpt-4o"}})" "\n";
    };
    const std::string a = "af415797-5988-475f-bb4e-4b1fb3cb5325", b = "bf415797-5988-475f-bb4e-4b1fb3cb5325";
    home.write(".copilot/session-state/" + a + "/events.jsonl", events(a, "05", 1000, 200));
    home.write(".copilot/session-state/" + a + "/workspace.yaml", "id: " + a + "\ncwd: /tmp/m-work/my.proj_dir\n");
    home.write(".copilot/session-state/" + b + "/events.jsonl", events(b, "30", 3000, 300));
    home.write(".copilot/session-state/" + b + "/workspace.yaml", "id: " + b + "\ncwd: /tmp/m-work/my.proj_dir\n");
    const std::string folder = "/tmp/m-work/my.proj_dir";
    auto first = closed_row("GitHub Copilot CLI", "2027-01-02T10:05:00+00:00", "2027-01-02T10:06:10+00:00", folder, "copilot");
    auto second = closed_row("GitHub Copilot CLI", "2027-01-02T10:30:00+00:00", "2027-01-02T10:31:10+00:00", folder, "copilot");
    enrich_session(ctx, store, by_tool, second);
    enrich_session(ctx, store, by_tool, first);
    for (auto [id, conv, total] : {std::tuple{first, a, 1200}, std::tuple{second, b, 3300}}) {
        SCOPED_TRACE(conv);
        EXPECT_EQ(text(id, "enrichment_status"), "matched");
        EXPECT_EQ(text(id, "enrichment_source"), "ccusage");
        EXPECT_EQ(text(id, "enrichment_external_id"), conv);
        EXPECT_EQ(store.get_session(id)->integer("tokens_total"), total);
        auto cost = store.get_session(id)->real("cost_usd");
        ASSERT_TRUE(cost);
        EXPECT_GT(*cost, 0);  // the usage tool prices gpt-4o; our own reader never does
    }
}

TEST_F(RealTool, CopilotConversationWithoutTokensIsNoMatch) {
    const std::string id = "cf415797-5988-475f-bb4e-4b1fb3cb5325";
    // Started, asked, but the call failed before any usage was written.
    home.write(".copilot/session-state/" + id + "/events.jsonl",
               R"({"type":"session.start","timestamp":"2027-01-02T10:05:21.254Z","data":{"selectedModel":"gpt-4o"}})" "\n"
               R"({"type":"user.message","timestamp":"2027-01-02T10:05:21.822Z","data":{"content":"say hi"}})" "\n"
               R"({"type":"assistant.message","timestamp":"2027-01-02T10:05:22.669Z","data":{"messageId":"m1","model":"gpt-4o"}})" "\n");
    home.write(".copilot/session-state/" + id + "/workspace.yaml", "cwd: /w/p\n");
    auto row_id = closed_row("GitHub Copilot CLI", "2027-01-02T10:05:00+00:00", "2027-01-02T10:06:10+00:00", "/w/p", "copilot");
    enrich_session(ctx, store, by_tool, row_id);
    EXPECT_EQ(text(row_id, "enrichment_status"), "no_data");
}
