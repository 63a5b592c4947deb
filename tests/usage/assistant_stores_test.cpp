#include "usage/assistant_stores.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "support/temp_home_settings.h"
#include "support/test_support.h"
#include "util/time.h"

using namespace kestrova;
using namespace kestrova::usage;
using kestrova::testing::TempDir;
using util::Json;

namespace {

namespace fs = std::filesystem;

// The columns of OpenCode 1.19.5's (and Kilo 7.7.7's) tables that matter, in their DDL.
constexpr const char* SCHEMA = R"(
CREATE TABLE `project` (`id` text PRIMARY KEY, `worktree` text NOT NULL, `time_created` integer NOT NULL,
  `time_updated` integer NOT NULL, `sandboxes` text NOT NULL);
CREATE TABLE `session` (`id` text PRIMARY KEY, `project_id` text NOT NULL, `parent_id` text, `slug` text NOT NULL,
  `directory` text NOT NULL, `title` text NOT NULL, `version` text NOT NULL, `cost` real DEFAULT 0 NOT NULL,
  `tokens_input` integer DEFAULT 0 NOT NULL, `tokens_output` integer DEFAULT 0 NOT NULL,
  `time_created` integer NOT NULL, `time_updated` integer NOT NULL);
CREATE TABLE `message` (`id` text PRIMARY KEY, `session_id` text NOT NULL, `time_created` integer NOT NULL,
  `time_updated` integer NOT NULL, `data` text NOT NULL);
CREATE INDEX `message_session_time_created_id_idx` ON `message` (`session_id`,`time_created`,`id`);
CREATE TABLE `session_message` (`id` text PRIMARY KEY, `session_id` text NOT NULL, `type` text NOT NULL,
  `seq` integer NOT NULL, `time_created` integer NOT NULL, `time_updated` integer NOT NULL, `data` text NOT NULL);
)";

// 2027-01-02T02:14:16.828Z and later, as OpenCode writes them: Unix milliseconds.
constexpr std::int64_t T0 = 1798856056828;

std::string iso(std::int64_t ms) { return util::format_iso_utc(util::TimePoint(std::chrono::milliseconds(ms))); }

// A writable connection kept open, like the assistant's own while it runs.
class Writer {
public:
    explicit Writer(const fs::path& file, bool wal = true) {
        fs::create_directories(file.parent_path());
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
        // No checkpoint: rows stay in the WAL, as Kilo left them after `kilo run` exited.
        if (wal) exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
        exec(SCHEMA);
    }
    ~Writer() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string what = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(what);
        }
    }
    void session(const std::string& id, const std::string& dir, std::int64_t at) {
        exec("INSERT INTO session (id, project_id, slug, directory, title, version, time_created, time_updated) VALUES ('" +
             quoted(id) + "', 'global', 's', '" + quoted(dir) + "', 't', '1.19.5', " + std::to_string(at) + ", " +
             std::to_string(at) + ")");
    }
    void message(const std::string& table, const std::string& id, const std::string& session, std::int64_t created,
                 std::int64_t updated) {
        const std::string extra = table == "session_message" ? "'assistant', 0, " : "";
        exec("INSERT INTO " + table + " (id, session_id, " + (table == "session_message" ? "type, seq, " : "") +
             "time_created, time_updated, data) VALUES ('" + id + "', '" + quoted(session) + "', " + extra +
             std::to_string(created) + ", " + std::to_string(updated) +
             R"(, '{"role":"assistant","tokens":{"input":1000,"output":200}}'))");
    }

private:
    static std::string quoted(const std::string& s) {
        std::string out;
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out;
    }
    sqlite3* db_ = nullptr;
};

}  // namespace

TEST(AssistantStores, OpenCodeConversationTimesAndFolderFromTheStore) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "opencode";
    Writer w(dir / "opencode.db");
    w.session("ses_a", "/tmp/m-work/my.proj_dir", T0);
    w.message("message", "msg_1", "ses_a", T0 + 100, T0 + 2800);  // a user turn updated as the answer came
    w.message("message", "msg_2", "ses_a", T0 + 2300, T0 + 3900);
    w.session("ses_b'quote", "/tmp/other", T0);
    w.message("message", "msg_3", "ses_b'quote", T0 + 60000, T0 + 61000);
    w.session("ses_v2", "/tmp/v2", T0);
    w.message("session_message", "sm_1", "ses_v2", T0 + 5000, T0 + 6000);
    w.session("ses_empty", "/tmp/e", T0);

    // Read while the writer still holds the store open, with everything in the WAL.
    auto facts = opencode_store_facts(dir, "opencode", {"ses_a", "ses_b'quote", "ses_v2", "ses_empty", "ses_none"});
    ASSERT_EQ(facts.size(), 4u);
    EXPECT_EQ(facts["ses_a"].first_activity, iso(T0 + 100));
    EXPECT_EQ(facts["ses_a"].last_activity, iso(T0 + 3900));
    EXPECT_EQ(facts["ses_a"].folder, "/tmp/m-work/my.proj_dir");
    EXPECT_EQ(facts["ses_b'quote"].first_activity, iso(T0 + 60000));
    EXPECT_EQ(facts["ses_v2"].last_activity, iso(T0 + 6000));
    // A conversation without messages has a folder but no times.
    EXPECT_EQ(facts["ses_empty"].folder, "/tmp/e");
    EXPECT_FALSE(facts["ses_empty"].first_activity);
    EXPECT_FALSE(facts["ses_empty"].last_activity);

    // The main file alone holds none of it: a reader that skipped the WAL would see nothing.
    TempDir copy;
    fs::copy_file(dir / "opencode.db", copy.path() / "opencode.db");
    EXPECT_TRUE(opencode_store_facts(copy.path(), "opencode", {"ses_a"}).empty());
}

TEST(AssistantStores, OpenCodeStoreIsReadUnderABusyWriterAndNeverWritten) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "kilo";
    std::optional<Writer> writer(std::in_place, dir / "kilo.db");
    Writer& w = *writer;
    w.session("ses_k", "/w/p", T0);
    w.message("message", "msg_1", "ses_k", T0, T0 + 1000);
    // The assistant is mid-write: its transaction holds the write lock and is not committed.
    w.exec("BEGIN IMMEDIATE");
    w.message("message", "msg_2", "ses_k", T0 + 5000, T0 + 9000);
    auto before = fs::last_write_time(dir / "kilo.db");

    auto facts = opencode_store_facts(dir, "kilo", {"ses_k"});
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts["ses_k"].last_activity, iso(T0 + 1000));  // the committed rows only
    w.exec("COMMIT");
    EXPECT_EQ(opencode_store_facts(dir, "kilo", {"ses_k"})["ses_k"].last_activity, iso(T0 + 9000));
    EXPECT_EQ(fs::last_write_time(dir / "kilo.db"), before);
    // Once the assistant has closed (its WAL checkpointed and gone) the store still reads. SQLite
    // may leave an empty WAL and shared-memory file beside it, as any reader's connection does.
    writer.reset();
    ASSERT_FALSE(fs::exists(dir / "kilo.db-wal"));
    before = fs::last_write_time(dir / "kilo.db");
    EXPECT_EQ(opencode_store_facts(dir, "kilo", {"ses_k"})["ses_k"].last_activity, iso(T0 + 9000));
    EXPECT_EQ(fs::last_write_time(dir / "kilo.db"), before);
    if (fs::exists(dir / "kilo.db-wal")) {
        EXPECT_EQ(fs::file_size(dir / "kilo.db-wal"), 0u);
    }
    // The stem picks the assistant's store: OpenCode's name finds nothing here.
    EXPECT_TRUE(opencode_store_facts(dir, "opencode", {"ses_k"}).empty());
}

TEST(AssistantStores, OpenCodeChannelStoresAndWhatIsNoStore) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    {
        Writer w(dir / "opencode-beta.db", false);
        w.session("ses_beta", "/b", T0);
        w.message("message", "m", "ses_beta", T0, T0 + 10);
    }
    tmp.write("opencode.db", "this is not a database, just text long enough to look like a header......");
    tmp.write("opencode-x.db-wal", "");
    EXPECT_EQ(opencode_store_facts(dir, "opencode", {"ses_beta"})["ses_beta"].folder, "/b");

    // Missing folders, foreign tables, junk values: no facts and no exception.
    EXPECT_TRUE(opencode_store_facts(tmp.path() / "none", "opencode", {"ses_beta"}).empty());
    EXPECT_TRUE(opencode_store_facts(dir, "opencode", {}).empty());
    TempDir other;
    {
        Writer w(other.path() / "opencode.db", false);
        w.exec("DROP TABLE message; DROP TABLE session_message;");
        w.exec("INSERT INTO session (id, project_id, slug, directory, title, version, time_created, time_updated) "
               "VALUES ('s1', 'g', 's', 'relative/dir', 't', 'v', 0, 0)");
    }
    auto facts = opencode_store_facts(other.path(), "opencode", {"s1"});
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_FALSE(facts["s1"].folder);  // only an absolute folder is one
    EXPECT_FALSE(facts["s1"].first_activity);
}

namespace {

// A `droid exec` conversation as Droid 0.215.0 writes it, message bodies shortened.
std::string droid_exec_log(const std::string& id) {
    return R"({"type":"session_start","id":")" + id +
           R"(","title":"say hi","owner":"unknown","version":2,"cwd":"/tmp/m-work/my.proj_dir","hostId":"h"})"
           "\n"
           R"({"type":"message","id":"context-1","timestamp":"2027-01-02T02:16:00.808Z","message":{"role":"user","content":[{"type":"text","text":"<system-reminder>"}]}})"
           "\n"
           R"({"type":"message","id":"u1","parentId":"context-1","timestamp":"2027-01-02T02:16:00.844Z","message":{"role":"user","content":[{"type":"text","text":"say hi"}],"interactionMode":"auto"}})"
           "\n"
           R"({"type":"message","id":"a1","parentId":"u1","timestamp":"2027-01-02T02:16:01.176Z","message":{"role":"assistant","content":[{"type":"text","text":"Done."}],"modelId":"custom:Stand-0"}})"
           "\n"
           R"({"type":"agent_turn_outcome","turnId":"u1","reason":"completed","resultKind":"text"})"
           "\n";
}

constexpr const char* EXEC_SETTINGS =
    R"({"model":"custom:Stand-0","tags":[{"name":"exec"}],"tokenUsage":{"inputTokens":1000,"outputTokens":200}})";
constexpr const char* INTERACTIVE_SETTINGS = R"({"model":"gpt-5.6-sol","tokenUsage":{"inputTokens":0,"outputTokens":0}})";

}  // namespace

TEST(AssistantStores, DroidConversationFacts) {
    TempDir tmp;
    const fs::path root = tmp.path() / "sessions";
    const std::string key = "sessions/-tmp-m-work-my.proj_dir/";
    tmp.write(key + "exec-1.jsonl", droid_exec_log("exec-1") + "{\"type\":\"message\",\"timestamp\":\n");
    tmp.write(key + "exec-1.settings.json", EXEC_SETTINGS);
    // An interactive droid writes its conversation at start, whether or not it ever asks.
    tmp.write(key + "idle-1.jsonl",
              R"({"type":"session_start","id":"idle-1","title":"New Session","cwd":"/tmp/m-work/my.proj_dir"})" "\n");
    tmp.write(key + "idle-1.settings.json", INTERACTIVE_SETTINGS);
    tmp.write(key + "odd-1.jsonl", "not json\n[1,2]\n" + droid_exec_log("odd-1"));
    tmp.write(key + "odd-1.settings.json", "{\"tags\": \"exec\"");

    auto exec = droid_facts(root, "exec-1");
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->first_activity, "2027-01-02T02:16:00.808Z");
    EXPECT_EQ(exec->last_activity, "2027-01-02T02:16:01.176Z");
    EXPECT_EQ(exec->folder, "/tmp/m-work/my.proj_dir");
    EXPECT_EQ(exec->requests, 1);
    EXPECT_TRUE(exec->exec);

    auto idle = droid_facts(root, "idle-1");
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->requests, 0);
    EXPECT_FALSE(idle->first_activity);
    EXPECT_FALSE(idle->exec);

    auto odd = droid_facts(root, "odd-1");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->requests, 1);
    EXPECT_FALSE(odd->exec);  // a settings file that does not parse tags nothing

    for (const char* id : {"missing", "../sessions/-tmp-m-work-my.proj_dir/exec-1", "", ".."})
        EXPECT_FALSE(droid_facts(root, id)) << id;
    EXPECT_FALSE(droid_facts(tmp.path() / "nowhere", "exec-1"));
}

TEST(AssistantStores, StoreFactsOverTheUsageToolsEntries) {
    kestrova::testing::LogHome h;
    // OpenCode under the default folder of this HOME.
    Writer w(fs::path(h.s.OPENCODE_DATA_DIR) / "opencode.db");
    w.session("ses_a", "/w/proj", T0);
    w.message("message", "m1", "ses_a", T0, T0 + 4000);
    auto tool_entry = [](const char* id, Json extra = Json::object()) {
        Json e = {{"sessionId", id}, {"inputTokens", 1000}, {"outputTokens", 200}, {"totalTokens", 1200}};
        e.update(extra);
        return e;
    };
    auto open = with_store_activity(h.s, "opencode", {tool_entry("ses_a"), tool_entry("ses_gone")});
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0]["firstActivity"], iso(T0));
    EXPECT_EQ(open[0]["lastActivity"], iso(T0 + 4000));
    EXPECT_EQ(open[0]["projectPath"], "/w/proj");
    EXPECT_EQ(open[0]["inputTokens"], 1000);  // the tool's figures stand
    EXPECT_TRUE(open[1]["lastActivity"].is_null());

    // Droid: the conversation that asked nothing is dropped; the exec one is tagged.
    h.tmp.write(".factory/sessions/-w-proj/d-exec.jsonl", droid_exec_log("d-exec"));
    h.tmp.write(".factory/sessions/-w-proj/d-exec.settings.json", EXEC_SETTINGS);
    h.tmp.write(".factory/sessions/-w-proj/d-idle.jsonl", R"({"type":"session_start","id":"d-idle","cwd":"/w/proj"})" "\n");
    auto droid = with_store_activity(h.s, "droid", {tool_entry("d-exec"), tool_entry("d-idle"), tool_entry("d-unknown")});
    ASSERT_EQ(droid.size(), 2u);
    EXPECT_EQ(droid[0]["droidExec"], true);
    EXPECT_EQ(droid[0]["projectPath"], "/tmp/m-work/my.proj_dir");
    EXPECT_EQ(droid[1]["sessionId"], "d-unknown");
    EXPECT_TRUE(droid[1]["droidExec"].is_null());

    // Copilot: the tool names the assistant where a folder belongs, and stamps only the shutdown.
    h.copilot("c-1/events.jsonl",
              R"({"type":"session.start","timestamp":"2027-01-02T02:18:21.254Z","data":{"selectedModel":"gpt-4o"}})" "\n"
              R"({"type":"session.shutdown","timestamp":"2027-01-02T02:18:22.798Z","data":{}})" "\n");
    h.copilot("c-1/workspace.yaml", "id: c-1\ncwd: /w/proj\n");
    Json shut = {{"firstActivity", "2027-01-02T02:18:22.798Z"}, {"lastActivity", "2027-01-02T02:18:22.798Z"},
                 {"projectPath", "GitHub Copilot CLI"}};
    auto copilot = with_store_activity(h.s, "copilot", {tool_entry("c-1", shut), tool_entry("c-2", shut)});
    ASSERT_EQ(copilot.size(), 2u);
    EXPECT_EQ(copilot[0]["firstActivity"], "2027-01-02T02:18:21.254Z");
    EXPECT_EQ(copilot[0]["projectPath"], "/w/proj");
    EXPECT_TRUE(copilot[1]["projectPath"].is_null());
    EXPECT_EQ(copilot[1]["lastActivity"], "2027-01-02T02:18:22.798Z");

    // Other slugs pass through untouched.
    auto claude = with_store_activity(h.s, "claude", {tool_entry("x", shut)});
    EXPECT_EQ(claude[0], tool_entry("x", shut));
}
