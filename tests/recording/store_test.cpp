/*
 * Exercises Store against real SQLite files in temporary folders: opening and upgrading, events,
 * sessions, enrichment figures, claims and the ledger. Session rows mostly begin as an event from
 * started, pass through open_session and close_session, and are read back through the queries
 * under test. What another process would see or do is played by separate SQLite connections,
 * through raw_exec and Watcher, or by comparing the file bytes with slurp. Tests that depend on
 * the time zone or the present moment fix them with ScopedTz or ScopedClock first.
 */
#include "recording/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.h"
#include "util/time.h"

using namespace kestrova::recording;
using kestrova::testing::ScopedTz;
using kestrova::testing::TempDir;
using kestrova::util::Json;
using namespace kestrova::util::literals;
using kestrova::testing::local_iso;

namespace {

Event started(const std::string& tool, std::int64_t pid, const std::string& ts, Json extra = Json::object()) {
    Json meta = {{"pid", pid}, {"ppid", 1}, {"repo", "/src/app"}, {"terminal", "tmux"}, {"command", "claude"}};
    // Keys in extra replace the defaults of the same name, so a caller can override a field as
    // well as add one.
    meta.update(extra);
    return Event(tool, EventType::SESSION_STARTED, "cli", meta, ts);
}

// Runs SQL on its own connection, the way another process would.
void raw_exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The message is copied before sqlite3_free releases it, and the connection is closed before
    // the last check, because a failing ASSERT returns from the function at once.
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// A file that cannot be opened reads as an empty string, so a caller comparing two readings should
// first check that the first one has content.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Watches a database from its own connection: PRAGMA data_version moves whenever another
// connection commits a change.
struct Watcher {
    sqlite3* db = nullptr;
    explicit Watcher(const std::string& path) { sqlite3_open(path.c_str(), &db); }
    ~Watcher() { sqlite3_close(db); }
    long long pragma(const char* name) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, (std::string("PRAGMA ") + name).c_str(), -1, &st, nullptr);
        long long v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        return v;
    }
};

std::int64_t add_closed(Store& s, const std::string& tool, std::int64_t pid, const std::string& start,
                        const std::string& end, const std::string& status) {
    auto id = s.open_session(started(tool, pid, start));
    s.close_session(id, end);
    // A new row is already pending. Skipping the update leaves such a row exactly as open and
    // close made it, without an enrichment time.
    if (status != "pending") s.update_enrichment(id, {{"enrichment_status", status}});
    return id;
}

std::vector<std::int64_t> ids(const std::vector<SessionRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(*r.integer("id"));
    // Sorting makes comparisons independent of the query's order, so a test of the order itself
    // has to look at the rows directly. Expected lists must be in ascending id order.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Store, UpgradesAnOldDatabaseOnce) {
    TempDir dir;
    auto path = dir.str("old.db");
    // Builds tables without the later columns and without setting user_version, which SQLite then
    // reports as 0. The one finished session is there to show that existing data survives the
    // upgrade.
    raw_exec(path, R"(
        CREATE TABLE raw_events (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL,
            source TEXT NOT NULL, tool TEXT NOT NULL, event TEXT NOT NULL, metadata_json TEXT NOT NULL,
            schema_version INTEGER NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));
        CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, tool TEXT NOT NULL, source TEXT NOT NULL,
            pid INTEGER NOT NULL, repo TEXT, terminal TEXT, command TEXT, started_at TEXT NOT NULL, ended_at TEXT,
            duration_seconds REAL, tokens_input INTEGER, tokens_output INTEGER, tokens_cache_read INTEGER,
            tokens_cache_creation INTEGER, tokens_total INTEGER, cost_usd REAL, models TEXT,
            enrichment_status TEXT NOT NULL DEFAULT 'pending', enrichment_source TEXT, enriched_at TEXT);
        INSERT INTO sessions (tool, source, pid, repo, started_at, ended_at, duration_seconds, tokens_total,
            enrichment_status)
        VALUES ('Claude Code', 'cli', 77, '/old', '2026-07-01T09:00:00+00:00', '2026-07-01T09:30:00+00:00',
            1800.0, 5000, 'matched');
    )");
    Watcher watcher(path);
    for (int round = 0; round < 2; ++round) {
        // Read again in each round, so the writes made at the end of the first round don't count
        // as a change caused by the second opening.
        const long long before = watcher.pragma("data_version");
        Store store(path);
        // The upgrade is stamped, so the second opening finds nothing to do and writes nothing.
        EXPECT_EQ(watcher.pragma("user_version"), SCHEMA_VERSION);
        // In round 0 the version must have moved, so both sides are false; in round 1 it must be
        // the same, so both are true.
        EXPECT_EQ(watcher.pragma("data_version") == before, round == 1);
        auto row = store.get_session(1);
        ASSERT_TRUE(row.has_value());
        const auto& cols = row->columns();
        // Added columns come last in the table, in the order they were added, so the last seven
        // names check both their presence and their sequence.
        std::vector<std::string> tail(cols.end() - 7, cols.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"tier", "external_id", "messages", "api_equivalent_usd",
                                                  "enrichment_external_id", "unpriced_models", "branch"}));
        // Only the first round can expect nulls: it goes on to write messages and
        // enrichment_external_id into this same row.
        if (round == 0) {
            for (const auto& c : tail) EXPECT_TRUE(is_null((*row)[c])) << c;
        }
        EXPECT_EQ(row->integer("tokens_total"), 5000);
        EXPECT_EQ(row->text("enrichment_status"), "matched");
        // The new columns work on the old file.
        store.update_enrichment(1, {{"enrichment_external_id", std::string("conv-1")}, {"messages", std::int64_t{4}}});
        // The id passed here names a row whose own claim is left out. Row ids begin at 1, so 0
        // leaves out none.
        EXPECT_EQ(store.claimed_external_ids("Claude Code", 0), std::set<std::string>{"conv-1"});
        // So does the ledger.
        LedgerRow l;
        l.slug = "claude", l.conversation_id = "conv-1", l.day = "2026-07-01", l.tool = "Claude Code CLI";
        // The total is 10 in the first round and 11 in the second. Reading 11 back shows that the
        // row kept from the first round was replaced.
        l.tokens.total = 10 + round;
        store.upsert_ledger({l});
        EXPECT_EQ(store.ledger_for_date("2026-07-01"_day).at(0).tokens.total, 10 + round);
    }
}

// The ledger keeps one row per (slug, conversation, day): a newer reading replaces it, other days
// and other tools' rows with the same id stay, and nothing deletes a row.
TEST(Store, LedgerRowsAreReplacedPerConversationDayAndNeverDropped) {
    TempDir dir;
    Store store(dir.str("k.db"));
    auto make = [](std::string slug, std::string conv, std::string day, std::int64_t total, std::optional<double> cost) {
        LedgerRow r;
        r.slug = std::move(slug), r.conversation_id = std::move(conv), r.day = std::move(day), r.tool = "T";
        r.tokens.total = total;
        r.cost_usd = cost;
        // Uses r.day because the parameter day was moved from above and no longer holds the date.
        r.first_at = r.day + "T10:00:00+00:00";
        return r;
    };
    store.upsert_ledger({make("claude", "a", "2026-07-01", 100, 1.0), make("claude", "a", "2026-07-02", 50, 0.5),
                         make("codex", "a", "2026-07-02", 7, std::nullopt)});
    store.upsert_ledger({make("claude", "a", "2026-07-02", 80, 0.8)});
    // An empty batch is accepted and changes nothing.
    store.upsert_ledger({});
    auto day2 = store.ledger_for_date("2026-07-02"_day);
    ASSERT_EQ(day2.size(), 2u);
    EXPECT_EQ(day2[0].slug, "claude");
    // The second reading gave 80 for this day. Adding it to the earlier 50 would have shown 130.
    EXPECT_EQ(day2[0].tokens.total, 80);
    EXPECT_EQ(day2[0].cost_usd, 0.8);
    // The codex row came without a cost, and it must stay unknown rather than turn into zero.
    EXPECT_FALSE(day2[1].cost_usd.has_value());
    // make leaves this field alone, so the store fills it in when it writes the row.
    EXPECT_FALSE(day2[0].refreshed_at.empty());
    // Both end days are included: one row on the first and two on the second.
    EXPECT_EQ(store.ledger_between("2026-07-01"_day, "2026-07-02"_day).size(), 3u);
    EXPECT_EQ(store.ledger_for_date("2026-07-01"_day).at(0).tokens.total, 100);

    EXPECT_FALSE(store.ledger_completed_day("claude"));
    store.set_ledger_completed_day("claude", "2026-07-02");
    // There is one completed day per slug, and a later call replaces it. A slug that never had one
    // reads as empty.
    store.set_ledger_completed_day("claude", "2026-07-03");
    EXPECT_EQ(store.ledger_completed_day("claude"), "2026-07-03");
    EXPECT_FALSE(store.ledger_completed_day("codex"));
}

TEST(Store, OpeningACurrentDatabaseWritesNothing) {
    TempDir dir;
    auto path = dir.str("k.db");
    Store engine_store(path);  // stays open, as the engine's does, so the log file stays too
    engine_store.open_session(started("Claude Code", 1, "2026-07-15T10:00:00+00:00"));
    Watcher watcher(path);
    // Taken after the engine's store has opened and written, so only the readers below could move
    // it.
    const long long version = watcher.pragma("data_version");
    const std::string db_bytes = slurp(path), wal_bytes = slurp(path + "-wal");
    // Without this check, a missing log file would read as empty both times and the comparison
    // further down would prove nothing.
    ASSERT_FALSE(wal_bytes.empty());
    for (int i = 0; i < 3; ++i) {
        Store reader(path);
        EXPECT_EQ(reader.get_open_sessions().size(), 1u);
    }
    EXPECT_EQ(watcher.pragma("data_version"), version);
    EXPECT_EQ(slurp(path), db_bytes);
    EXPECT_EQ(slurp(path + "-wal"), wal_bytes);

    // A database stamped by a newer program is refused, in one line naming both versions, and
    // left as it is: its schema may refuse what this program would write.
    raw_exec(path, "PRAGMA user_version = 99");
    const long long stamped = watcher.pragma("data_version");
    try {
        Store newer(path);
        // ADD_FAILURE lets the test go on to the checks after the try block, where FAIL would
        // return from it.
        ADD_FAILURE() << "a database of schema version 99 was opened";
    } catch (const NewerSchemaError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("schema version 99"), std::string::npos) << what;
        EXPECT_NE(what.find("this program's " + std::to_string(SCHEMA_VERSION)), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
    EXPECT_EQ(watcher.pragma("user_version"), 99);
    // The refused opening committed nothing, not even to a table other than the one holding the
    // rows.
    EXPECT_EQ(watcher.pragma("data_version"), stamped);
}

// The engine and its enrichment workers share one store: every kind of call at once from
// several threads, and each write lands exactly once.
TEST(Store, OneStoreSharedByThreads) {
    TempDir dir;
    Store store(dir.str("k.db"));
    constexpr int THREADS = 4, ROWS = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < ROWS; ++i) {
                    // Each thread has a tool name of its own, so the same pids can be used in all
                    // of them without one thread finding another's session. The time is 10:00
                    // local, which puts the rows on the queried day in whatever zone the test
                    // runs.
                    auto ev = started("Tool " + std::to_string(t), 100 + i, local_iso("2026-07-15"_day, 10));
                    store.insert_event(ev);
                    auto id = store.open_session(ev);
                    store.close_session(id, local_iso("2026-07-15"_day, 10, 1));
                    store.update_enrichment(id, {{"enrichment_external_id", "conv-" + std::to_string(i)}});
                    // The session was closed just above and nobody else uses this tool name, so an
                    // open one found here means a lost or misdirected write.
                    if (store.find_open_session(ev.tool, 100 + i)) ++failures;
                    store.claimed_external_ids(ev.tool, id);
                    store.get_sessions_for_date("2026-07-15"_day);
                }
            } catch (...) {
                // An exception that leaves a thread's function ends the whole program, so it is
                // counted here and checked after the join.
                ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(store.get_sessions_for_date("2026-07-15"_day).size(), static_cast<size_t>(THREADS * ROWS));
    // The 4 threads made 50 rows each, 200 in all. Every tool has the same conversation ids,
    // conv-0 to conv-49, so a count of 50 also shows that claims are kept apart by tool.
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(store.claimed_external_ids("Tool " + std::to_string(t), 0).size(), static_cast<size_t>(ROWS));
}

TEST(Store, OpeningFailsCleanly) {
    TempDir dir;
    // Not a database: a clear error, the file untouched, no companion files.
    const std::string text = "these are my notes, not a database\n";
    auto notes = dir.write("notes.db", text);
    try {
        Store s(notes);
        FAIL() << "opened a text file as a database";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
    // The bytes are compared after the failed opening, since an opening that set up the schema
    // before noticing the problem would have changed them.
    EXPECT_EQ(slurp(notes), text);
    EXPECT_FALSE(std::filesystem::exists(notes + "-wal"));

    // A folder that cannot be created because a file stands in its way.
    auto blocker = dir.write("blocker", "x");
    // The parent path runs through a regular file. The failure comes out as a StoreError, the same
    // type as a database error, so callers need to catch only one.
    EXPECT_THROW(Store(blocker + "/sub/k.db"), StoreError);
    EXPECT_EQ(slurp(blocker), "x");

    // Missing parents are created.
    Store fresh(dir.str("a/b/c/k.db"));
    EXPECT_TRUE(std::filesystem::exists(dir.str("a/b/c/k.db")));
}

TEST(Store, EventsAndSessions) {
    TempDir dir;
    Store store(dir.str("k.db"));
    // The two bytes ff and fe are not valid UTF-8. Each one must become its own replacement
    // character, in the event's JSON as well as in the session row.
    Json meta = {{"repo", "/w"}, {"pid", 5}, {"tier", "max"}, {"command", std::string("claude \xff\xfe")}};
    Event e("Claude Code", EventType::SESSION_STARTED, "cli", meta, "2026-07-15T10:00:00+00:00");
    auto event_id = store.insert_event(e);
    // Events are a plain log: the same event inserted twice gives two rows with consecutive ids.
    EXPECT_EQ(store.insert_event(e), event_id + 1);

    sqlite3* db = nullptr;
    sqlite3_open(dir.str("k.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT metadata_json, created_at, event FROM raw_events WHERE id = ?", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, event_id);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // SQLite owns the text it returns and frees it when the statement is finalized, so it is
    // copied into strings first.
    std::string meta_json = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    std::string created_at = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    EXPECT_EQ(meta_json, R"({"command": "claude \ufffd\ufffd", "pid": 5, "repo": "/w", "tier": "max"})");
    EXPECT_EQ(created_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
    EXPECT_EQ(created_at[10], ' ');
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), "session_started");
    sqlite3_finalize(st);
    sqlite3_close(db);

    auto id = store.open_session(e);
    auto row = *store.get_session(id);
    EXPECT_EQ(row.text("tool"), "Claude Code");
    EXPECT_EQ(row.integer("pid"), 5);
    EXPECT_EQ(row.text("tier"), "max");
    EXPECT_EQ(row.text("command"), "claude \xEF\xBF\xBD\xEF\xBF\xBD");  // stored as valid text
    // The metadata named no terminal, and that is stored as null, not as an empty string.
    EXPECT_TRUE(is_null(row["terminal"]));
    EXPECT_TRUE(is_null(row["ended_at"]));
    EXPECT_EQ(row.text("enrichment_status"), "pending");
    // An unknown column name throws, so a misspelt name cannot pass for a null value.
    EXPECT_THROW(row["no_such_column"], std::out_of_range);
    EXPECT_EQ(row.columns().front(), "id");
    EXPECT_EQ(std::get<std::string>(row.at(1)), "Claude Code");

    // A start without pid violates the schema.
    EXPECT_THROW(store.open_session(Event("X", EventType::SESSION_STARTED, "cli", Json{{"repo", "/"}})), StoreError);
    // A missing row is an empty result, unlike the start without a pid above, which is an error.
    EXPECT_EQ(store.get_session(9999), std::nullopt);
}

TEST(Store, CloseSession) {
    TempDir dir;
    Store store(dir.str("k.db"));
    // The quarter second in the start time is what gives the duration below its fraction.
    auto id = store.open_session(started("Codex", 1, "2026-07-15T10:00:00.250000+00:00"));
    store.close_session(9999, "2026-07-15T11:00:00+00:00");  // no such row: nothing happens

    // Offset on one side only: an error, and nothing written.
    EXPECT_THROW(store.close_session(id, "2026-07-15T11:00:00"), StoreError);
    EXPECT_TRUE(is_null((*store.get_session(id))["ended_at"]));

    // 12:00 at +02:00 is 10:00:00 UTC, a quarter second before the start at 10:00:00.25, so the
    // duration is -0.25. The end is stored as the text that was given, with its offset.
    store.close_session(id, "2026-07-15T12:00:00+02:00");  // before the start: kept negative
    auto row = *store.get_session(id);
    EXPECT_DOUBLE_EQ(*row.real("duration_seconds"), -0.25);
    EXPECT_EQ(row.text("ended_at"), "2026-07-15T12:00:00+02:00");
}

// Commits in a WAL file: frames whose header gives the database size after a commit.
int wal_commits(const std::string& wal) {
    const std::string bytes = slurp(wal);
    // Reads four bytes as a big-endian number, the order WAL headers use. The step through
    // unsigned char matters: where char is signed, a byte such as ff would otherwise widen to
    // ffffffff and spoil the other three.
    auto be32 = [&](std::size_t at) {
        return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
    };
    // A WAL file begins with a 32-byte header, so anything shorter holds no frame.
    if (bytes.size() < 32) return 0;
    const std::size_t page = be32(8);
    int commits = 0;
    // A frame is a 24-byte header followed by one page. With 4096-byte pages the frames start at
    // 32, 4152, 8272 and so on. A frame cut short at the end is left out. Frames left from before
    // a log restart would be counted too, so the result is only useful as a difference while the
    // log just grows.
    for (std::size_t at = 32; at + 24 + page <= bytes.size(); at += 24 + page)
        if (be32(at + 4) != 0) ++commits;
    return commits;
}

// A close and the figures that come with it are one commit: a reader never sees the row ended
// without them.
TEST(Store, ACloseWithItsFiguresIsOneCommit) {
    TempDir dir;
    Store store(dir.str("k.db"));
    auto id = store.open_session(started("Claude", 7, "2026-07-15T10:00:00+00:00"));
    // Opening the session has already added commits, so only the difference from here on counts.
    const int before = wal_commits(dir.str("k.db-wal"));
    store.close_session(id, "2026-07-15T10:30:00+00:00",
                        Fields{{"enrichment_status", std::string("complete")}, {"tokens_total", std::int64_t{4200}}});
    // Writing the end first and the figures afterwards would make this 2.
    EXPECT_EQ(wal_commits(dir.str("k.db-wal")) - before, 1);
    auto row = *store.get_session(id);
    EXPECT_EQ(row.text("ended_at"), "2026-07-15T10:30:00+00:00");
    EXPECT_EQ(row.integer("tokens_total"), 4200);
    EXPECT_EQ(row.text("enrichment_status"), "complete");
    // A field the row has no column for writes nothing at all, not the end alone.
    auto other = store.open_session(started("Claude", 8, "2026-07-15T10:00:00+00:00"));
    // The error is invalid_argument, not StoreError: the field name is refused by the store's own
    // check, the same kind of refusal that update_enrichment gives.
    EXPECT_THROW(store.close_session(other, "2026-07-15T10:30:00+00:00", Fields{{"prompt", std::string("x")}}),
                 std::invalid_argument);
    EXPECT_TRUE(is_null((*store.get_session(other))["ended_at"]));
}

TEST(Store, UpdateEnrichment) {
    TempDir dir;
    Store store(dir.str("k.db"));
    auto id = store.open_session(started("Claude Code", 1, "2026-07-15T10:00:00+00:00"));

    // An update without fields writes nothing and does not stamp the enrichment time either.
    store.update_enrichment(id, {});
    EXPECT_TRUE(is_null((*store.get_session(id))["enriched_at"]));

    try {
        // One good field is mixed with two bad ones. started_at is a real column, but not one that
        // may be changed this way, so it is refused along with the made-up name.
        store.update_enrichment(id, {{"tokens_total", std::int64_t{5}}, {"started_at", std::string("x")},
                                     {"bogus", Value{}}});
        FAIL();
    } catch (const std::invalid_argument& e) {
        // All the refused names appear in one message, in alphabetical order and not in the order
        // given. tokens_total is allowed and so isn't named.
        EXPECT_EQ(std::string(e.what()), "unknown enrichment column(s): {'bogus', 'started_at'}");
    }
    auto row = *store.get_session(id);
    // The allowed field was not written either: the names are checked before anything is changed.
    EXPECT_TRUE(is_null(row["tokens_total"]));
    EXPECT_EQ(row.text("started_at"), "2026-07-15T10:00:00+00:00");

    store.update_enrichment(id, {{"tokens_total", std::int64_t{1200}},
                                 {"cost_usd", 0.42},
                                 {"models", std::string("claude-opus-4")},
                                 {"repo", Value{}},
                                 {"enrichment_status", std::string("matched")}});
    row = *store.get_session(id);
    EXPECT_EQ(row.integer("tokens_total"), 1200);
    EXPECT_DOUBLE_EQ(*row.real("cost_usd"), 0.42);
    EXPECT_TRUE(is_null(row["repo"]));
    // The update did not mention enriched_at, so the store set it to a time of its own.
    auto stamped = row.text("enriched_at");
    ASSERT_TRUE(stamped.has_value());
    EXPECT_TRUE(kestrova::util::parse_iso(*stamped).has_value());

    // A time given by the caller is kept instead of the store's own stamp.
    store.update_enrichment(id, {{"enriched_at", std::string("2026-07-15T12:00:00+00:00")}});
    EXPECT_EQ((*store.get_session(id)).text("enriched_at"), "2026-07-15T12:00:00+00:00");
}

TEST(Store, ClaimedExternalIds) {
    TempDir dir;
    Store store(dir.str("k.db"));
    auto a = store.open_session(started("Claude Code", 1, "2026-07-15T10:00:00+00:00"));
    auto b = store.open_session(started("Claude Code", 2, "2026-07-14T10:00:00+00:00"));
    auto c = store.open_session(started("Claude Code", 3, "2026-07-15T11:00:00+00:00"));
    auto other = store.open_session(started("Codex", 4, "2026-07-15T10:00:00+00:00"));
    store.update_enrichment(a, {{"enrichment_external_id", std::string("conv-a")}});
    // A row keeps its claim even when its status is lost, so conv-b still counts below.
    store.update_enrichment(b, {{"enrichment_external_id", std::string("conv-b")},
                                {"enrichment_status", std::string("lost")}});
    store.update_enrichment(other, {{"enrichment_external_id", std::string("conv-x")}});
    (void)c;  // no id: never appears as null
    // Leaves out conv-a, the row's own claim, and conv-x, which belongs to another tool.
    EXPECT_EQ(store.claimed_external_ids("Claude Code", a), (std::set<std::string>{"conv-b"}));
    EXPECT_EQ(store.claimed_external_ids("Claude Code", c), (std::set<std::string>{"conv-a", "conv-b"}));
    EXPECT_EQ(store.claimed_external_ids("Codex", 0), (std::set<std::string>{"conv-x"}));
    EXPECT_TRUE(store.claimed_external_ids("Gemini CLI", 0).empty());
}

// A claim keeps a conversation from rows whose processes ran at the same time; rows that ran
// one after the other may carry it each. The check and the write are one transaction, so a
// second connection (another process) cannot slip a claim in between.
TEST(Store, ClaimsHoldAgainstOverlappingRowsOnly) {
    // An open row runs to now: now is after the day's rows, whatever the clock says.
    kestrova::testing::ScopedClock at(*kestrova::util::parse_instant("2026-07-15T12:00:00+00:00"),
                                      kestrova::testing::ScopedClock::Frozen);
    // The holder of the conversation runs from 10:00 to 10:10 and each case is a second row. The
    // one from 09:55 to 10:01 shares a minute with it and is refused. The one still open counts as
    // running from 10:09 to the frozen noon and is refused as well. A row without an end is given
    // as nullopt.
    struct Case {
        const char* name;
        std::string start;
        std::optional<std::string> end;
        std::string tool;
        bool may_take;
    } cases[] = {
        {"inside", "2026-07-15T10:02:00+00:00", "2026-07-15T10:05:00+00:00", "Claude Code", false},
        {"straddling the start", "2026-07-15T09:55:00+00:00", "2026-07-15T10:01:00+00:00", "Claude Code", false},
        {"still open", "2026-07-15T10:09:00+00:00", std::nullopt, "Claude Code", false},
        {"after it ended", "2026-07-15T10:10:30+00:00", "2026-07-15T10:20:00+00:00", "Claude Code", true},
        // A recorded end lags the exit by up to a poll: a start a second before it is still after.
        {"resumed as it was recorded ending", "2026-07-15T10:09:59+00:00", "2026-07-15T10:20:00+00:00", "Claude Code", true},
        {"before it began", "2026-07-15T09:00:00+00:00", "2026-07-15T09:30:00+00:00", "Claude Code", true},
        {"another tool", "2026-07-15T10:02:00+00:00", "2026-07-15T10:05:00+00:00", "Codex CLI", true},
    };
    // The conversation is passed twice: as the name to check and as the field to write. The two
    // must be the same, or the store would check one claim and record another.
    auto claim = [](Store& store, std::int64_t id, const std::string& conv) {
        return store.claim_enrichment(id, conv, {{"enrichment_external_id", conv}, {"enrichment_status", std::string("matched")}});
    };
    for (const auto& c : cases) {
        TempDir tmp;
        // Two connections to one file, as two processes would hold.
        Store first(tmp.str("k.db")), second(tmp.str("k.db"));
        // The holder is made and claimed through the first store and the rival through the second,
        // so a refusal has to come from what is in the file, not from memory.
        const auto holder = first.open_session(started("Claude Code", 1, "2026-07-15T10:00:00+00:00"));
        first.close_session(holder, "2026-07-15T10:10:00+00:00");
        ASSERT_TRUE(claim(first, holder, "conv"));
        auto id = second.open_session(started(c.tool, 2, c.start));
        if (c.end) second.close_session(id, *c.end);
        // The query that lists taken conversations and the claim itself must agree, since a caller
        // may use the first to choose and the second to write.
        EXPECT_EQ(second.claims_overlapping(c.tool, id).count("conv") == 0, c.may_take) << c.name;
        EXPECT_EQ(claim(second, id, "conv"), c.may_take) << c.name;
        auto written = second.get_session(id)->text("enrichment_external_id");
        EXPECT_EQ(written.has_value(), c.may_take) << c.name << ": a refused claim writes nothing";
        // Re-claiming its own conversation is always allowed.
        EXPECT_TRUE(claim(first, holder, "conv")) << c.name;
    }
}

TEST(Store, DayRuleFollowsLocalTime) {
    TempDir dir;
    Store store(dir.str("k.db"));
    auto late = store.open_session(started("Claude Code", 1, "2026-07-15T23:30:00+00:00"));
    auto evening = store.open_session(started("Claude Code", 2, "2026-07-16T01:00:00.5+00:00"));
    // Its text says nine in the morning of the 16th but the instant is midnight UTC, so a day
    // taken from the text would be wrong for a zone west of UTC.
    auto offset = store.open_session(started("Claude Code", 3, "2026-07-16T09:00:00+09:00"));  // 00:00 UTC 16th
    auto zulu = store.open_session(started("Claude Code", 4, "2026-07-15T12:00:00Z"));
    // An unreadable start time is accepted when the row is written. The row then belongs to no day
    // and must not make the day queries fail.
    store.open_session(started("Claude Code", 5, "not a time"));
    store.open_session(started("Claude Code", 6, "2026-07-15T12:00:00"));  // no offset: no day

    {
        ScopedTz tz("EST5");  // five hours behind UTC
        // Five hours earlier the four rows start at 18:30, 20:00, 19:00 and 07:00, all on the
        // 15th, although two of them are on the 16th or at its first moment in UTC.
        EXPECT_EQ(ids(store.get_sessions_for_date("2026-07-15"_day)), (std::vector<std::int64_t>{late, evening, offset, zulu}));
        EXPECT_TRUE(store.get_sessions_for_date("2026-07-16"_day).empty());
        // Ascending by started_at text.
        auto rows = store.get_sessions_for_date("2026-07-15"_day);
        // The zulu row has the smallest text as well as the earliest instant. For the others the
        // two orders differ: the text of the +09:00 row sorts last though it began before the
        // evening one.
        EXPECT_EQ(rows.front().integer("id"), zulu);
    }
    {
        ScopedTz tz("CET-1");  // one hour ahead
        // One hour later than UTC, 23:30 becomes 00:30 on the 16th, so only the noon row stays on
        // the 15th.
        EXPECT_EQ(ids(store.get_sessions_for_date("2026-07-15"_day)), (std::vector<std::int64_t>{zulu}));
        EXPECT_EQ(ids(store.get_sessions_for_date("2026-07-16"_day)), (std::vector<std::int64_t>{late, evening, offset}));
    }
    // The text window around the day crosses a year's end as the days do.
    auto new_year = store.open_session(started("Claude Code", 7, "2027-01-01T02:00:00+00:00"));
    {
        ScopedTz tz("EST5");
        // 02:00 UTC on the first of January is 21:00 on the last of December in this zone.
        EXPECT_EQ(ids(store.get_sessions_for_date("2026-12-31"_day)), (std::vector<std::int64_t>{new_year}));
        EXPECT_TRUE(store.get_sessions_for_date("2027-01-01"_day).empty());
    }
}

TEST(Store, RowsNeedingWork) {
    // Day queries use local time, so the zone is fixed to keep the rows on the dates written in
    // them.
    ScopedTz tz("UTC0");
    TempDir dir;
    Store store(dir.str("k.db"));
    const auto day = "2026-07-15"_day;
    std::map<std::string, std::int64_t> by_status;
    const char* statuses[] = {"pending", "error",   "matched", "approximate_daily", "no_data", "unsupported",
                              "too_short", "lost", "duplicate", "browser",          "live"};
    std::int64_t pid = 100;
    // One closed row for each status, all on the same day and with their own pid, so only the
    // status can decide which of them a query returns.
    for (const char* st : statuses)
        by_status[st] = add_closed(store, "Claude Code", ++pid, "2026-07-15T10:00:00+00:00",
                                   "2026-07-15T10:30:00+00:00", st);
    auto old_pending = add_closed(store, "Codex", ++pid, "2026-07-10T10:00:00+00:00", "2026-07-10T10:30:00+00:00", "pending");
    auto old_matched = add_closed(store, "Codex", ++pid, "2026-07-10T10:00:00+00:00", "2026-07-10T10:30:00+00:00", "matched");
    // The two open rows carry statuses that would qualify if they were closed. Neither may appear
    // in any of the three results.
    auto open_error = store.open_session(started("Codex", ++pid, "2026-07-15T11:00:00+00:00"));
    store.update_enrichment(open_error, {{"enrichment_status", std::string("error")}});
    auto open_matched = store.open_session(started("Codex", ++pid, "2026-07-15T11:00:00+00:00"));
    store.update_enrichment(open_matched, {{"enrichment_status", std::string("matched")}});

    // Figures that were found may still be read again, so these two statuses are refreshed. The
    // old matched row has the right status but falls on another day.
    EXPECT_EQ(ids(store.get_sessions_needing_refresh(day)),
              (std::vector<std::int64_t>{by_status["matched"], by_status["approximate_daily"]}));
    EXPECT_EQ(ids(store.get_sessions_needing_enrichment(day)),
              (std::vector<std::int64_t>{by_status["pending"], by_status["error"]}));
    // Without a day the pending row from the 10th joins the other two, which shows that the day
    // limit is optional. Its matched neighbour from the same date stays out.
    EXPECT_EQ(ids(store.get_sessions_needing_enrichment()),
              (std::vector<std::int64_t>{by_status["pending"], by_status["error"], old_pending}));
    (void)old_matched;
}

TEST(Store, OpenSessionsNewestFirst) {
    TempDir dir;
    Store store(dir.str("k.db"));
    auto older = store.open_session(started("Claude Code", 7, "2026-07-14T10:00:00+00:00"));
    auto newer = store.open_session(started("Claude Code", 7, "2026-07-15T10:00:00+00:00"));
    auto closed = store.open_session(started("Claude Code", 8, "2026-07-15T12:00:00+00:00"));
    store.close_session(closed, "2026-07-15T12:01:00+00:00");
    EXPECT_EQ(ids(store.get_open_sessions()), (std::vector<std::int64_t>{older, newer}));
    // ids sorts its result, so the order needs this separate look at the first row.
    EXPECT_EQ(store.get_open_sessions().front().integer("id"), newer);
    // Both open rows share the tool and the pid, as when a pid is used again after an end was
    // missed. The later start wins.
    EXPECT_EQ(store.find_open_session("Claude Code", 7)->integer("id"), newer);
    EXPECT_EQ(store.find_open_session("Claude Code", 8), std::nullopt);
}

// What every refresh and every sweep asks for (the open rows, the rows still to be priced) is read
// from indexes of those rows alone, which a database of this version made without them gets at
// its next open; the answers stay as they were.
TEST(Store, OpenAndUnpricedRowsComeFromIndexesOfTheirOwn) {
    TempDir dir;
    const auto path = dir.str("k.db");
    std::int64_t open = 0, pending = 0;
    {
        Store store(path);
        // Fifty finished rows that neither query wants, so a result with one row in it shows that
        // the conditions hold.
        for (int i = 0; i < 50; ++i)
            add_closed(store, "Codex CLI", 100 + i, "2026-07-14T10:00:00+00:00", "2026-07-14T10:05:00+00:00", "matched");
        pending = add_closed(store, "Codex CLI", 99, "2026-07-14T11:00:00+00:00", "2026-07-14T11:05:00+00:00", "error");
        open = store.open_session(started("Claude Code", 7, "2026-07-15T10:00:00+00:00"));
    }
    // Dropping the indexes leaves user_version as it was. The file still looks current, so the
    // next opening has to notice the missing indexes by other means than the version.
    raw_exec(path, "DROP INDEX idx_sessions_open_rows; DROP INDEX idx_sessions_unpriced");
    Store store(path);
    Watcher watcher(path);
    // Asks SQLite how it would run a statement and joins the descriptions, which are in the fourth
    // column of each row. The name of an index appears there only if the planner chose it.
    auto plan = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(watcher.db, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), -1, &st, nullptr);
        std::string out;
        while (sqlite3_step(st) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        sqlite3_finalize(st);
        return out;
    };
    // An index over only some rows can be used only if the statement's conditions imply the
    // index's own, so the condition written here matters to the outcome.
    EXPECT_NE(plan("SELECT * FROM sessions WHERE ended_at IS NULL ORDER BY started_at DESC").find("idx_sessions_open_rows"),
              std::string::npos);
    EXPECT_NE(plan("SELECT * FROM sessions WHERE ended_at IS NOT NULL AND enrichment_status IN ('pending', 'error')")
                  .find("idx_sessions_unpriced"),
              std::string::npos);
    EXPECT_EQ(ids(store.get_open_sessions()), (std::vector<std::int64_t>{open}));
    EXPECT_EQ(ids(store.get_sessions_needing_enrichment()), (std::vector<std::int64_t>{pending}));
    // Putting the indexes back did not change the schema version.
    EXPECT_EQ(watcher.pragma("user_version"), SCHEMA_VERSION);
}

TEST(Store, ReadersRunWhileAnotherConnectionWrites) {
    TempDir dir;
    auto path = dir.str("k.db");
    Store writer(path);
    Store reader(path);
    writer.open_session(started("Claude Code", 1, "2026-07-15T10:00:00+00:00"));

    // An uncommitted write of another connection neither blocks the reader nor shows.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, so the reader below runs while another
    // connection is certain to hold it.
    ASSERT_EQ(sqlite3_exec(other,
                           "BEGIN IMMEDIATE; INSERT INTO sessions (tool, source, pid, started_at) "
                           "VALUES ('Codex', 'cli', 2, '2026-07-15T10:00:00+00:00');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(reader.get_open_sessions().size(), 1u);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // The same reader, opened before the commit, now sees the new row, so it does not hold on to
    // an old snapshot between calls.
    EXPECT_EQ(reader.get_open_sessions().size(), 2u);

    // One thread writes while another reads through its own store; nothing fails or blocks.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread read_thread([&] {
        // The thread opens a store of its own, so it competes for the file as another process
        // would, not for a lock inside a shared object.
        Store r(path);
        while (!done) {
            r.get_sessions_for_date("2026-07-15"_day);
            ++reads;
        }
    });
    for (int i = 0; i < 200; ++i) {
        auto id = writer.open_session(started("Aider", 1000 + i, "2026-07-15T10:00:00+00:00"));
        writer.close_session(id, "2026-07-15T10:01:00+00:00");
    }
    // The reading loop ends only when this is set, so it has to come before the join.
    done = true;
    read_thread.join();
    EXPECT_GT(reads.load(), 0);

    sqlite3* check = nullptr;
    sqlite3_open(path.c_str(), &check);
    sqlite3_stmt* st = nullptr;
    // The WAL mode is recorded in the database file, so a new connection that sets nothing still
    // reports it.
    sqlite3_prepare_v2(check, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(check);
}

TEST(Store, ClosedStoreRefusesWork) {
    TempDir dir;
    Store store(dir.str("k.db"));
    store.close();
    // Closing twice is allowed, so an owner can close early and leave a later close in place.
    store.close();
    // Work after closing gives the store's usual error type instead of reaching SQLite with a
    // closed connection.
    EXPECT_THROW(store.get_open_sessions(), StoreError);
}

}  // namespace
