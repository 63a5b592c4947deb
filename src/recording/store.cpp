/*
 * Keeps events, tool sessions, daily usage, telemetry requests and limit readings in one SQLite
 * file, through one connection that mutex_ serialises. The constructor opens the file and brings
 * its schema up to date; after that a method takes lock(), builds its Statements from it and drops
 * both on return. Work that checks before it writes, or writes several rows, runs inside BEGIN
 * IMMEDIATE and is rolled back when an exception passes through. Days are local calendar dates:
 * for sessions they are worked out at query time by an SQL function, for telemetry they are stored
 * at insertion.
 */
#include "recording/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "util/numbers.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::recording {
namespace {

namespace fs = std::filesystem;

// On an older database this runs before the ALTERs in set_up, so an index here can use only
// columns that the oldest sessions table already has. CREATE TABLE IF NOT EXISTS leaves an
// existing table as it is: a new sessions column needs an entry here, one in UPGRADE_COLUMNS and a
// higher SCHEMA_VERSION, or databases at the current version never get it.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS raw_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    source TEXT NOT NULL,
    tool TEXT NOT NULL,
    event TEXT NOT NULL,
    metadata_json TEXT NOT NULL,
    schema_version INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    tool TEXT NOT NULL,
    source TEXT NOT NULL,
    pid INTEGER NOT NULL,
    external_id TEXT,
    repo TEXT,
    terminal TEXT,
    command TEXT,
    tier TEXT,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    duration_seconds REAL,
    tokens_input INTEGER,
    tokens_output INTEGER,
    tokens_cache_read INTEGER,
    tokens_cache_creation INTEGER,
    tokens_total INTEGER,
    cost_usd REAL,
    messages INTEGER,
    api_equivalent_usd REAL,
    models TEXT,
    enrichment_status TEXT NOT NULL DEFAULT 'pending',
    enrichment_source TEXT,
    enrichment_external_id TEXT,
    enriched_at TEXT,
    unpriced_models TEXT,
    branch TEXT
);
CREATE INDEX IF NOT EXISTS idx_sessions_open ON sessions (tool, pid, ended_at);
CREATE INDEX IF NOT EXISTS idx_sessions_started_at ON sessions (started_at);
CREATE INDEX IF NOT EXISTS idx_sessions_open_rows ON sessions (started_at) WHERE ended_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_sessions_unpriced ON sessions (started_at) WHERE enrichment_status IN ('pending', 'error');
CREATE TABLE IF NOT EXISTS ledger (
    slug TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    day TEXT NOT NULL,
    tool TEXT NOT NULL,
    repo TEXT,
    first_at TEXT,
    last_at TEXT,
    tokens_input INTEGER NOT NULL DEFAULT 0,
    tokens_output INTEGER NOT NULL DEFAULT 0,
    tokens_cache_read INTEGER NOT NULL DEFAULT 0,
    tokens_cache_creation INTEGER NOT NULL DEFAULT 0,
    tokens_total INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL,
    models TEXT,
    unpriced_models TEXT,
    priced_by TEXT,
    refreshed_at TEXT NOT NULL,
    PRIMARY KEY (slug, conversation_id, day)
);
CREATE INDEX IF NOT EXISTS idx_ledger_day ON ledger (day);
CREATE TABLE IF NOT EXISTS telemetry_requests (
    slug TEXT NOT NULL,
    request_key TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    day TEXT NOT NULL,
    at TEXT NOT NULL,
    model TEXT,
    query_source TEXT,
    tokens_input INTEGER NOT NULL DEFAULT 0,
    tokens_output INTEGER NOT NULL DEFAULT 0,
    tokens_cache_read INTEGER NOT NULL DEFAULT 0,
    tokens_cache_creation INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL,
    received_at TEXT NOT NULL,
    PRIMARY KEY (slug, request_key)
);
CREATE INDEX IF NOT EXISTS idx_telemetry_day ON telemetry_requests (day, slug, conversation_id);
CREATE TABLE IF NOT EXISTS ledger_sweeps (
    slug TEXT PRIMARY KEY,
    completed_day TEXT NOT NULL,
    swept_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS limit_snapshots (
    tool TEXT NOT NULL,
    limit_window TEXT NOT NULL,
    observed_at INTEGER NOT NULL,
    used_percent REAL NOT NULL,
    resets_at INTEGER,
    plan TEXT,
    session_id TEXT,
    PRIMARY KEY (tool, limit_window, observed_at)
);
)sql";

// Columns that older databases lack, added in this order.
const std::pair<const char*, const char*> UPGRADE_COLUMNS[] = {
    {"tier", "tier TEXT"},
    {"external_id", "external_id TEXT"},
    {"messages", "messages INTEGER"},
    {"api_equivalent_usd", "api_equivalent_usd REAL"},
    {"enrichment_external_id", "enrichment_external_id TEXT"},
    {"unpriced_models", "unpriced_models TEXT"},
    {"branch", "branch TEXT"},
};

// Takes the message and the extended code from the connection, which keeps them only until a later
// call on it, so this has to run straight after the call that failed. A null db means that SQLite
// could not allocate the handle.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    if (!db) throw StoreError(what + ": out of memory", SQLITE_NOMEM);
    throw StoreError(what + ": " + sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

// A prepared statement; made only from a held lock, and it must not outlive it.
class Statement {
public:
    // A constructor that throws gets no destructor call, but a failed prepare leaves stmt_ null,
    // so there is nothing to finalize.
    Statement(const Store::Locked& locked, const std::string& sql) : db_(locked.db()) {
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
            fail(db_, "database error");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind_all(const std::vector<Value>& params) {
        // SQLite numbers its parameters from 1, so params[0] goes to the first question mark.
        for (size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i + 1), params[i]);
    }

    void bind(int idx, const Value& v) {
        int rc = std::visit(
            [&](const auto& x) -> int {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::monostate>)
                    return sqlite3_bind_null(stmt_, idx);
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    return sqlite3_bind_int64(stmt_, idx, x);
                else if constexpr (std::is_same_v<T, double>)
                    return sqlite3_bind_double(stmt_, idx, x);
                else {
                    // Process names and command lines can hold any bytes; store valid text.
                    std::string clean = util::sanitize_utf8(x);
                    // The cleaned string dies at the end of this branch, before step() uses the
                    // value, so SQLITE_TRANSIENT has SQLite take its own copy.
                    return sqlite3_bind_text(stmt_, idx, clean.data(), static_cast<int>(clean.size()),
                                             SQLITE_TRANSIENT);
                }
            },
            v);
        if (rc != SQLITE_OK) fail(db_, "database error");
    }

    // True while a row is available.
    bool step() {
        // A broken constraint shows up here, not at prepare, and leaves as a StoreError.
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, "database error");
    }

    // The kind follows the stored value and not the declared column type, so callers test the
    // variant before they read it. A BLOB takes the default branch and comes back as a string of
    // its bytes.
    Value column(int i) const {
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
            case SQLITE_FLOAT: return sqlite3_column_double(stmt_, i);
            case SQLITE_NULL: return std::monostate{};
            default: {
                // The text is fetched before its byte count, the order in which the count is sure
                // to match the UTF-8 form. Passing the length keeps a text with a zero byte in it
                // whole.
                auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
                return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
            }
        }
    }

    int column_count() const { return sqlite3_column_count(stmt_); }
    const char* column_name(int i) const { return sqlite3_column_name(stmt_, i); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The last local day kestrova_local_date answered on one connection, with its bounds: a day's
// rows all fall on a few days, and asking the zone for each row (a look at the zone file every
// time) was most of what a big day's query cost.
struct DayMemo {
    std::string zone;  // TZ as it was when the bounds were taken
    // With lo above hi the range holds no instant, so the first call always fills the memo.
    std::int64_t lo = 1, hi = 0;  // [lo, hi) in seconds since the epoch
    std::string day;
};

// local_date(text): the local calendar date of a stamp that carries an offset, else NULL.
void local_date_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_null(ctx);
        return;
    }
    auto p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    std::string_view text(p, static_cast<size_t>(sqlite3_value_bytes(argv[0])));
    // A stamp without an offset names no fixed instant, so it is turned down. The NULL it gives
    // makes the equality in DAY_FILTER fail, and the row then belongs to no day.
    auto t = util::parse_instant(text, {util::NoOffset::Reject, false});
    if (!t) {
        sqlite3_result_null(ctx);
        return;
    }
    auto* memo = static_cast<DayMemo*>(sqlite3_user_data(ctx));
    const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
    const char* tz = std::getenv("TZ");
    // The memo is filled again when the instant leaves the remembered day or when TZ has changed.
    // In UTC, 1970-01-02 has lo 86400 and hi 172800: second 100000 reuses it, while second 172800
    // is already the next day.
    if (memo && (secs < memo->lo || secs >= memo->hi || memo->zone != (tz ? tz : ""))) {
        const util::Day day = util::local_date(*t);
        memo->zone = tz ? tz : "";
        memo->day = day.text();
        memo->lo = std::chrono::floor<std::chrono::seconds>(util::local_midnight(day)).time_since_epoch().count();
        // The next midnight is asked for instead of adding 86400 seconds, because a day with a
        // clock change can last 23 or 25 hours.
        memo->hi = std::chrono::floor<std::chrono::seconds>(util::local_midnight(day + 1)).time_since_epoch().count();
        // A stamp the bounds do not hold (a zone without a midnight that day): not remembered.
        if (secs < memo->lo || secs >= memo->hi) memo->lo = 1, memo->hi = 0;
    }
    // When the memo was just emptied, or there is none, the date is worked out directly for this
    // one stamp.
    const std::string d = memo && secs >= memo->lo && secs < memo->hi ? memo->day : util::local_date(*t).text();
    sqlite3_result_text(ctx, d.c_str(), static_cast<int>(d.size()), SQLITE_TRANSIENT);
}

// Value has no boolean, so true and false become 1 and 0. Arrays and objects are kept as their
// JSON text.
Value json_to_value(const util::Json& j) {
    if (j.is_null()) return std::monostate{};
    if (j.is_boolean()) return static_cast<std::int64_t>(j.get<bool>());
    if (j.is_number_integer()) return j.get<std::int64_t>();
    if (j.is_number_float()) return j.get<double>();
    if (j.is_string()) return j.get<std::string>();
    return util::json_text(j);
}

// A missing key and an explicit JSON null both end up as SQL NULL.
Value meta(const util::Json& metadata, const char* key) {
    auto it = metadata.find(key);
    return it == metadata.end() ? Value{} : json_to_value(*it);
}

// SQL that picks the rows of one local day: a cheap text range on the indexed column narrows
// the scan (any offset is within a day or two of the local date), the exact test does the rest.
constexpr const char* DAY_FILTER =
    "started_at >= ? AND started_at < ? AND kestrova_local_date(started_at) = ?";

// Gives the three parameters of DAY_FILTER in its order. For 2024-05-10 the text range runs from
// 2024-05-08 up to but not including 2024-05-13, and the last parameter is the exact day. A full
// stamp sorts after its bare date, so the lower bound takes in the whole of its day.
std::vector<Value> day_params(util::Day day) { return {(day - 2).text(), (day + 3).text(), day.text()}; }

}  // namespace

// The names that update_enrichment_locked accepts and puts into SQL text. Enrichment cannot write
// a sessions column that is not listed here; branch, for one, is set only by open_session.
const std::vector<std::string> ENRICHMENT_COLUMNS = {
    "repo",       "tier",        "models",           "cost_usd",          "messages",
    "enriched_at", "tokens_input", "tokens_total",    "tokens_output",     "enrichment_source",
    "enrichment_status", "tokens_cache_read", "api_equivalent_usd", "tokens_cache_creation",
    "enrichment_external_id", "unpriced_models",
};

bool StoreError::transient() const {
    // The low byte of an extended code is its primary code, so the detailed variants fall into the
    // same cases. SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, which is SQLITE_BUSY.
    switch (code_ & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_NOMEM:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PROTOCOL:
            return true;
        default:
            return false;
    }
}

Store::Store(const std::string& db_path) {
    fs::path path(db_path);
    if (path.has_parent_path()) {
        std::error_code ec;
        // The overload with an error_code does not throw filesystem_error for a folder it cannot
        // make, so the failure reaches the caller as a StoreError.
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw StoreError("cannot create folder " + path.parent_path().string() + ": " + ec.message());
    }
    // No SQLite mutex: mutex_ already serialises every use of the connection.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // A failed open can still hand back a handle. The message and the code are read from it first
    // and then it is closed here, since ~Store does not run for a constructor that throws.
    if (sqlite3_open_v2(db_path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string msg = "cannot open database " + db_path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        int code = db_ ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM;
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError(msg, code);
    }
    try {
        // Both handlers close the connection by hand for the same reason as above. They throw the
        // same type again with the path added, so a caller can still tell a newer schema from
        // other failures and still gets the SQLite code.
        set_up(db_path);
    } catch (const NewerSchemaError& e) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw NewerSchemaError(std::string(e.what()) + " (" + db_path + ")");
    } catch (const StoreError& e) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError(std::string(e.what()) + " (" + db_path + ")", e.sqlite_code());
    }
}

namespace {

// SQLite keeps this number in the file header for the program's own use; a new file reads 0.
int user_version(const Store::Locked& locked) {
    Statement st(locked, "PRAGMA user_version");
    return st.step() ? static_cast<int>(std::get<std::int64_t>(st.column(0))) : 0;
}

// The open rows are a handful among a year of closed ones: a partial index holds only them, so
// the query every refresh makes costs the same whatever the history. A database made before the
// index existed gets it at its next open by a writer; one that cannot be written (another user's,
// a full disk) is read without it, as before.
void ensure_open_rows_index(const Store::Locked& locked) {
    // The same holds for the rows still to be priced, which the engine's sweep asks for every
    // minute across all days.
    static const char* const INDEXES[] = {
        "CREATE INDEX IF NOT EXISTS idx_sessions_open_rows ON sessions (started_at) WHERE ended_at IS NULL",
        "CREATE INDEX IF NOT EXISTS idx_sessions_unpriced ON sessions (started_at) WHERE enrichment_status IN "
        "('pending', 'error')",
    };
    {
        // Asks first, so that a database with both indexes is only read. The 2 is the number of
        // entries in INDEXES and has to change together with that list and the names in this
        // query.
        Statement st(locked,
                     "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_sessions_open_rows', "
                     "'idx_sessions_unpriced')");
        if (st.step() && std::get<std::int64_t>(st.column(0)) == 2) return;
    }
    // A failure here is not reported, because the index changes only the cost of a query and not
    // its rows. IF NOT EXISTS covers another process that made the index since the count was
    // taken.
    for (const char* sql : INDEXES) sqlite3_exec(locked.db(), sql, nullptr, nullptr, nullptr);
}

}  // namespace

// A database at the current version costs one read of its header: no schema statement runs and
// nothing is written, so readers that open a store per request stay cheap and never contend
// with the engine for the write lock.
void Store::set_up(const std::string&) {
    Locked locked = lock();
    sqlite3* db = locked.db();
    // Set before the first read of the file, so that read too waits up to 30 seconds for another
    // connection's lock instead of failing at once.
    sqlite3_busy_timeout(db, 30000);
    // SQL functions belong to a connection, so every open registers its own, with its own memo.
    // SQLite owns the DayMemo from here on and frees it through the last argument. The function
    // runs only while a statement steps, which happens under mutex_, so the memo needs no lock of
    // its own.
    sqlite3_create_function_v2(db, "kestrova_local_date", 1, SQLITE_UTF8, new DayMemo, local_date_fn, nullptr,
                               nullptr, [](void* p) { delete static_cast<DayMemo*>(p); });
    const int found = user_version(locked);
    // A newer database is turned down before the journal mode or the tables are touched.
    if (found > SCHEMA_VERSION)
        throw NewerSchemaError("the database has schema version " + std::to_string(found) +
                               ", newer than this program's " + std::to_string(SCHEMA_VERSION) +
                               "; a newer kestrova wrote it");
    if (found == SCHEMA_VERSION) {
        ensure_open_rows_index(locked);
        return;
    }

    // Journal mode cannot change inside a transaction; it is kept in the file once set.
    {
        Statement wal(locked, "PRAGMA journal_mode=WAL");
        while (wal.step()) {
        }
    }
    // Takes the write lock at once, so the version check and the upgrade below form one step
    // against other processes. It stands outside the try because a failed BEGIN leaves nothing to
    // roll back.
    exec(locked, "BEGIN IMMEDIATE", {});
    try {
        // Another process may have upgraded it while this one waited for the write lock.
        if (user_version(locked) < SCHEMA_VERSION) {
            // SCHEMA holds many statements, and sqlite3_exec runs them all; a Statement would
            // prepare only the first.
            if (sqlite3_exec(db, SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
            std::vector<std::string> have;
            {
                // Column 1 of table_info is the column's name. The list is read to its end, and
                // the statement finalized, before the ALTERs change that same table.
                Statement info(locked, "PRAGMA table_info(sessions)");
                while (info.step()) have.push_back(std::get<std::string>(info.column(1)));
            }
            // On a new database SCHEMA has just made all these columns and the loop adds none. On
            // one that has tier and external_id, it skips those two and adds the other five.
            for (const auto& [name, definition] : UPGRADE_COLUMNS) {
                if (std::find(have.begin(), have.end(), name) != have.end()) continue;
                exec(locked, std::string("ALTER TABLE sessions ADD COLUMN ") + definition, {});
            }
            exec(locked, "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION), {});
        }
        exec(locked, "COMMIT", {});
    } catch (...) {
        // The result is ignored: SQLite may already have rolled back by itself after some errors,
        // and the first exception is the one the caller needs.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

Store::~Store() { close(); }

// Waits for a running operation to let go of mutex_. A null db_ marks the store as closed: a
// second call does nothing, the destructor's included, and lock() throws from then on.
void Store::close() {
    std::lock_guard guard(mutex_);
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

// Hands out the right to use the connection for as long as the result lives. Code that already
// holds a Locked passes it on to exec or to a method ending in _locked and does not come back
// here.
Store::Locked Store::lock() {
    Locked locked(mutex_, db_);
    if (!db_) throw StoreError("store is closed");
    return locked;
}

// Reads the whole result into memory, so the lock is released before the caller sees the first
// row.
std::vector<SessionRow> Store::query_rows(const std::string& sql, const std::vector<Value>& params) {
    Locked locked = lock();
    Statement st(locked, sql);
    st.bind_all(params);
    std::vector<SessionRow> rows;
    std::shared_ptr<std::vector<std::string>> cols;
    while (st.step()) {
        // The names are read once, at the first row, and all rows share them through the pointer.
        // An empty result builds no list.
        if (!cols) {
            cols = std::make_shared<std::vector<std::string>>();
            for (int i = 0; i < st.column_count(); ++i) cols->emplace_back(st.column_name(i));
        }
        std::vector<Value> vals;
        vals.reserve(cols->size());
        for (int i = 0; i < st.column_count(); ++i) vals.push_back(st.column(i));
        rows.emplace_back(cols, std::move(vals));
    }
    return rows;
}

// Runs one statement to its end and drops any rows it gives. It works under the caller's lock, so
// several calls can make up one transaction.
void Store::exec(const Locked& locked, const std::string& sql, const std::vector<Value>& params) {
    Statement st(locked, sql);
    st.bind_all(params);
    while (st.step()) {
    }
}

std::int64_t Store::insert_event(const Event& event) {
    Locked locked = lock();
    exec(locked, 
        "INSERT INTO raw_events (timestamp, source, tool, event, metadata_json, schema_version) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {event.timestamp, event.source, event.tool, std::string(event.event.text()), event.metadata_json(),
         static_cast<std::int64_t>(event.schema_version)});
    // The connection remembers only its latest insert. The lock is still held, so no other thread
    // can insert between the statement and this read.
    return sqlite3_last_insert_rowid(locked.db());
}

// The row counts as open because ended_at stays NULL, and it starts with the enrichment status
// 'pending' from the column default. Metadata keys that are missing are stored as NULL, except
// that pid is NOT NULL in the schema, so an event without one fails with a StoreError.
std::int64_t Store::open_session(const Event& event) {
    Locked locked = lock();
    const auto& m = event.metadata;
    exec(locked, 
        "INSERT INTO sessions (tool, source, pid, external_id, repo, terminal, command, tier, started_at, branch) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {event.tool, event.source, meta(m, "pid"), meta(m, "external_id"), meta(m, "repo"), meta(m, "terminal"),
         meta(m, "command"), meta(m, "tier"), event.timestamp, meta(m, "branch")});
    return sqlite3_last_insert_rowid(locked.db());
}

// A process id can come back after an end event was missed, so several open rows may share one
// tool and pid. The one with the latest started_at is taken; the older ones stay open.
std::optional<SessionRow> Store::find_open_session(const std::string& tool, std::int64_t pid) {
    auto rows = query_rows(
        "SELECT * FROM sessions WHERE tool = ? AND pid = ? AND ended_at IS NULL "
        "ORDER BY started_at DESC LIMIT 1",
        {tool, pid});
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

// Sets the end and the duration and, when fields are given, the enrichment as well. The timestamps
// are checked before anything is written, so a stamp that cannot be read leaves the row open.
void Store::close_session(std::int64_t session_id, const std::string& ended_at, const Fields& fields) {
    Locked locked = lock();
    std::optional<std::string> started_at;
    {
        Statement st(locked, "SELECT started_at FROM sessions WHERE id = ?");
        st.bind(1, session_id);
        if (!st.step()) return;  // no such row: nothing to close
        if (auto v = st.column(0); std::holds_alternative<std::string>(v)) started_at = std::get<std::string>(v);
    }
    const util::IsoRules rules{util::NoOffset::Utc, true};
    auto start = util::parse_iso(started_at.value_or(""), rules);
    auto end = util::parse_iso(ended_at, rules);
    if (!start || !end) throw StoreError("cannot read timestamps of session " + std::to_string(session_id));
    // One stamp with an offset and one without have no known distance, so this pair is refused
    // rather than given a duration that may be off by hours.
    if (start->has_offset != end->has_offset)
        throw StoreError("cannot subtract a timestamp with an offset from one without");
    // Both ends are instants by now, so different offsets do no harm: from 12:00:00+02:00 to
    // 10:05:00Z is 300 seconds.
    double duration = util::to_epoch_seconds(end->instant) - util::to_epoch_seconds(start->instant);
    // A single UPDATE is a transaction of its own, so this path needs no BEGIN.
    if (fields.empty()) {
        exec(locked, "UPDATE sessions SET ended_at = ?, duration_seconds = ? WHERE id = ?", {ended_at, duration, session_id});
        return;
    }
    exec(locked, "BEGIN IMMEDIATE", {});
    try {
        exec(locked, "UPDATE sessions SET ended_at = ?, duration_seconds = ? WHERE id = ?", {ended_at, duration, session_id});
        // An unknown column name throws from here and takes the end written just before back with
        // it, so the row is never closed with only half of its data.
        update_enrichment_locked(locked, session_id, fields);
        exec(locked, "COMMIT", {});
    } catch (...) {
        sqlite3_exec(locked.db(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void Store::update_enrichment(std::int64_t session_id, const Fields& fields) {
    // Returns before the enriched_at stamp is added, so a call without fields leaves the row as it
    // was.
    if (fields.empty()) return;
    // The temporary from lock() lives until the end of this full expression, so the lock is held
    // for the whole update.
    update_enrichment_locked(lock(), session_id, fields);
}

// Builds one UPDATE from the given names and values. It takes no lock and opens no transaction
// itself, which lets close_session and claim_enrichment make it a part of theirs.
void Store::update_enrichment_locked(const Locked& locked, std::int64_t session_id, const Fields& fields) {
    // The bad names are collected before the throw, so the message lists them all at once. A
    // single wrong name foo gives: unknown enrichment column(s): {'foo'}.
    std::vector<std::string> unknown;
    for (const auto& [name, _] : fields)
        if (std::find(ENRICHMENT_COLUMNS.begin(), ENRICHMENT_COLUMNS.end(), name) == ENRICHMENT_COLUMNS.end())
            unknown.push_back(name);
    if (!unknown.empty()) {
        std::string msg = "unknown enrichment column(s): {";
        for (size_t i = 0; i < unknown.size(); ++i) msg += (i ? ", '" : "'") + unknown[i] + "'";
        throw std::invalid_argument(msg + "}");
    }
    // Works on a copy, since enriched_at may have to be added; a value given by the caller is
    // kept.
    Fields all = fields;
    if (!all.count("enriched_at")) all["enriched_at"] = util::utcnow_iso();
    std::string sql = "UPDATE sessions SET ";
    std::vector<Value> params;
    // Names and parameters grow together in the map's own order, which keeps each value with its
    // question mark. With cost_usd as the only field the text becomes UPDATE sessions SET with
    // cost_usd = ? and enriched_at = ?.
    for (const auto& [name, value] : all) {
        // Names are checked against the fixed column list above.
        sql += (params.empty() ? "" : ", ") + name + " = ?";
        params.push_back(value);
    }
    sql += " WHERE id = ?";
    // The id goes in last, to match the question mark of the WHERE clause.
    params.emplace_back(session_id);
    exec(locked, sql, params);
}

// Gives the conversation ids held by the tool's other sessions, whenever those ran. The session
// itself is left out, so its own earlier claim does not count against it. The cast makes the ids
// come back as text, the one kind that SessionRow::text returns.
std::set<std::string> Store::claimed_external_ids(const std::string& tool, std::int64_t exclude_session_id) {
    auto rows = query_rows(
        "SELECT DISTINCT CAST(enrichment_external_id AS TEXT) AS enrichment_external_id FROM sessions "
        "WHERE tool = ? AND id != ? AND enrichment_external_id IS NOT NULL",
        {tool, exclude_session_id});
    std::set<std::string> out;
    for (const auto& r : rows)
        if (auto t = r.text("enrichment_external_id")) out.insert(*t);
    return out;
}

// Narrower than claimed_external_ids: an id held by a session that ran clearly before or after
// this one is left out, so a later process can take up the same conversation.
std::set<std::string> Store::claims_overlapping(const std::string& tool, std::int64_t session_id) {
    return claims_overlapping_locked(lock(), tool, session_id);
}

namespace {

// A recorded end lags the real exit by up to a poll (2 s by default), and a start read from the
// process table is only as good as the boot time's whole second; lifetimes that touch by no more
// than this are one after the other.
constexpr util::Micros RECORDING_SLACK = std::chrono::seconds(3);

// One process began once the other had ended: they overlap by at most the slack, and by less
// than half of the shorter lifetime (two short runs side by side overlap wholly).
bool ran_apart(const std::pair<util::TimePoint, util::TimePoint>& a, const std::pair<util::TimePoint, util::TimePoint>& b) {
    // Negative when there is a gap between the two lifetimes.
    const auto overlap = std::min(a.second, b.second) - std::max(a.first, b.first);
    const auto shorter = std::min(a.second - a.first, b.second - b.first);
    // 10:00:00 to 10:05:00 and 10:04:58 to 10:20:00 overlap by 2 s; that is within the slack, and
    // twice 2 is less than 300, so they ran apart. Two runs that both last from 10:00:00 to
    // 10:00:02 also overlap by 2 s, but 4 is not less than 2, so they ran together. The slack
    // alone would have taken them for one after the other.
    return overlap <= RECORDING_SLACK && overlap * 2 < shorter;
}

}  // namespace

std::set<std::string> Store::claims_overlapping_locked(const Locked& locked, const std::string& tool,
                                                       std::int64_t session_id) {
    // A lifetime as instants; an open row runs to now. A start that does not read counts as
    // overlapping everything, which keeps the conversation from being taken twice.
    using Span = std::optional<std::pair<util::TimePoint, util::TimePoint>>;
    const util::IsoRules rules{util::NoOffset::Utc, true};
    // Read once, so that all open rows end at the same instant in this comparison.
    const auto now = util::now();
    auto span_of = [&](const Value& start, const Value& end) -> Span {
        if (!std::holds_alternative<std::string>(start)) return std::nullopt;
        auto s0 = util::parse_instant(std::get<std::string>(start), rules);
        if (!s0) return std::nullopt;
        // A NULL end means the session is still open. An end that is there but does not read is
        // treated in the same way two lines on, which makes the lifetime longer and so errs
        // towards an overlap.
        auto e0 = std::holds_alternative<std::string>(end) ? util::parse_instant(std::get<std::string>(end), rules)
                                                             : std::optional<util::TimePoint>(now);
        return std::pair{*s0, e0.value_or(now)};
    };
    Span mine;
    {
        Statement st(locked, "SELECT started_at, ended_at FROM sessions WHERE id = ?");
        st.bind(1, session_id);
        // If the session's row does not exist, mine stays empty and every claim of the tool counts
        // as overlapping.
        if (st.step()) mine = span_of(st.column(0), st.column(1));
    }
    std::set<std::string> out;
    Statement st(locked,
                 "SELECT CAST(enrichment_external_id AS TEXT), started_at, ended_at FROM sessions "
                 "WHERE tool = ? AND id != ? AND enrichment_external_id IS NOT NULL");
    st.bind(1, tool);
    st.bind(2, session_id);
    while (st.step()) {
        Value id = st.column(0);
        if (!std::holds_alternative<std::string>(id)) continue;
        Span theirs = span_of(st.column(1), st.column(2));
        // An id is left out only when both lifetimes are known and lie apart. Several sessions can
        // hold the same id, and one of them that overlaps is enough to put it in the set.
        if (!mine || !theirs || !ran_apart(*mine, *theirs)) out.insert(std::get<std::string>(id));
    }
    return out;
}

// Writes fields to the session unless a session running at the same time already holds
// conversation_id, and tells whether it did. Only fields is written, so it has to carry the id as
// enrichment_external_id; without it later calls would not see this claim.
bool Store::claim_enrichment(std::int64_t session_id, const std::string& conversation_id, const Fields& fields) {
    Locked locked = lock();
    sqlite3* db = locked.db();
    // IMMEDIATE takes the write lock at once, so the check and the write see no other writer
    // between them, in this process or another.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
    try {
        std::optional<std::string> tool;
        {
            Statement st(locked, "SELECT tool FROM sessions WHERE id = ?");
            st.bind(1, session_id);
            if (st.step())
                if (auto v = st.column(0); std::holds_alternative<std::string>(v)) tool = std::get<std::string>(v);
        }
        // A session that does not exist has no tool and counts as taken, so the result is false
        // and nothing is written.
        bool taken = !tool || claims_overlapping_locked(locked, *tool, session_id).count(conversation_id) > 0;
        if (!taken) update_enrichment_locked(locked, session_id, fields);
        // Both outcomes end the transaction here. If the COMMIT fails, fail() throws into the
        // handler below, and the caller gets an exception and not a true.
        if (sqlite3_exec(db, taken ? "ROLLBACK" : "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(db, "database error");
        return !taken;
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<SessionRow> Store::get_sessions_for_date(util::Day day) {
    // The three question marks of DAY_FILTER are the only parameters, so day_params fits as it
    // stands.
    return query_rows(std::string("SELECT * FROM sessions WHERE ") + DAY_FILTER + " ORDER BY started_at ASC",
                      day_params(day));
}

std::optional<SessionRow> Store::get_session(std::int64_t session_id) {
    auto rows = query_rows("SELECT * FROM sessions WHERE id = ?", {session_id});
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

// The test on ended_at is written as in idx_sessions_open_rows; SQLite uses a partial index only
// when the query's conditions imply the index's own.
std::vector<SessionRow> Store::get_open_sessions() {
    return query_rows("SELECT * FROM sessions WHERE ended_at IS NULL "
                      "ORDER BY started_at DESC",
                      {});
}

// Picks ended sessions of the day that already have a result, either matched or approximate. Those
// still without one, or in error, come from get_sessions_needing_enrichment, so a session is in
// one of the two lists at most at any time.
std::vector<SessionRow> Store::get_sessions_needing_refresh(util::Day day) {
    return query_rows(std::string("SELECT * FROM sessions WHERE ended_at IS NOT NULL AND enrichment_status IN "
                                  "('matched', 'approximate_daily') AND ") +
                          DAY_FILTER,
                      day_params(day));
}

std::vector<SessionRow> Store::get_sessions_needing_enrichment(std::optional<util::Day> day) {
    std::string sql =
        "SELECT * FROM sessions WHERE ended_at IS NOT NULL AND enrichment_status IN ('pending', 'error')";
    // Without a day the search covers the whole history. The status test repeats the WHERE clause
    // of idx_sessions_unpriced, so that the partial index can serve it.
    if (!day) return query_rows(sql, {});
    return query_rows(sql + " AND " + DAY_FILTER, day_params(*day));
}

namespace {

// The order is a contract: upsert_ledger binds 17 values in it and ledger_between reads columns 0
// to 16 by position. A new column means a change in all three places.
const char* LEDGER_COLUMNS =
    "slug, conversation_id, day, tool, repo, first_at, last_at, tokens_input, tokens_output, tokens_cache_read, "
    "tokens_cache_creation, tokens_total, cost_usd, models, unpriced_models, priced_by, refreshed_at";

Value opt_value(const std::optional<std::string>& v) { return v ? Value{*v} : Value{}; }

std::optional<std::string> text_of(const Value& v) {
    if (auto s = std::get_if<std::string>(&v)) return *s;
    return std::nullopt;
}

// NULL and text count as 0, and a REAL loses its fraction, so 12.9 gives 12. Where NULL has to
// stay apart from 0, as with costs, callers test is_null or a count first.
std::int64_t int_of(const Value& v) {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    return 0;
}

}  // namespace

// Writes all rows or none. A row that has the same slug, conversation and day as a stored one
// replaces it whole, with no merging: a field left empty now clears the old value. If a key comes
// twice in rows, the later one stays.
void Store::upsert_ledger(const std::vector<LedgerRow>& rows) {
    if (rows.empty()) return;
    Locked locked = lock();
    sqlite3* db = locked.db();
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
    try {
        const std::string sql = std::string("INSERT OR REPLACE INTO ledger (") + LEDGER_COLUMNS +
                                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        for (const auto& r : rows) {
            exec(locked, sql,
                 {r.slug, r.conversation_id, r.day, r.tool, opt_value(r.repo), opt_value(r.first_at),
                  opt_value(r.last_at), r.tokens_input, r.tokens_output, r.tokens_cache_read, r.tokens_cache_creation,
                  r.tokens_total, r.cost_usd ? Value{*r.cost_usd} : Value{}, opt_value(r.models),
                  opt_value(r.unpriced_models), opt_value(r.priced_by),
                  r.refreshed_at.empty() ? util::utcnow_iso() : r.refreshed_at});
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Both days are included. Days are stored as ISO dates, whose text order is their date order, so
// plain comparison works in the query.
std::vector<LedgerRow> Store::ledger_between(util::Day from, util::Day to) {
    Locked locked = lock();
    Statement st(locked, std::string("SELECT ") + LEDGER_COLUMNS +
                             " FROM ledger WHERE day >= ? AND day <= ? ORDER BY day, first_at, slug, conversation_id");
    st.bind(1, from.text());
    st.bind(2, to.text());
    std::vector<LedgerRow> out;
    while (st.step()) {
        LedgerRow r;
        r.slug = text_of(st.column(0)).value_or("");
        r.conversation_id = text_of(st.column(1)).value_or("");
        r.day = text_of(st.column(2)).value_or("");
        r.tool = text_of(st.column(3)).value_or("");
        r.repo = text_of(st.column(4));
        r.first_at = text_of(st.column(5));
        r.last_at = text_of(st.column(6));
        r.tokens_input = int_of(st.column(7));
        r.tokens_output = int_of(st.column(8));
        r.tokens_cache_read = int_of(st.column(9));
        r.tokens_cache_creation = int_of(st.column(10));
        r.tokens_total = int_of(st.column(11));
        // A missing cost stays nullopt, which is not the same as a cost of 0.
        if (auto v = st.column(12); !is_null(v)) r.cost_usd = std::holds_alternative<double>(v) ? std::get<double>(v)
                                                                                              : static_cast<double>(int_of(v));
        r.models = text_of(st.column(13));
        r.unpriced_models = text_of(st.column(14));
        r.priced_by = text_of(st.column(15));
        r.refreshed_at = text_of(st.column(16)).value_or("");
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<LedgerRow> Store::ledger_for_date(util::Day day) { return ledger_shown_between(day, day); }

// Gives the ledger rows with telemetry laid over them. Where telemetry has requests for the same
// slug, conversation and day, its sums replace the ledger's counts and cost; where the ledger has
// no such row, a new one is made. Only the returned rows change, never the ledger table. Rows
// known from telemetry alone come after all ledger rows, not in day order among them.
std::vector<LedgerRow> Store::ledger_shown_between(util::Day from, util::Day to) {
    // ledger_between takes the lock itself, so it is called before this method takes its own.
    std::vector<LedgerRow> rows = ledger_between(from, to);
    std::map<std::tuple<std::string, std::string, std::string>, std::size_t> index;
    // Holds positions and not pointers, because adding rows below can move the whole vector.
    for (std::size_t i = 0; i < rows.size(); ++i) index[{rows[i].slug, rows[i].conversation_id, rows[i].day}] = i;
    Locked locked = lock();
    Statement st(locked,
                 "SELECT slug, conversation_id, day, min(at), max(at), sum(tokens_input), sum(tokens_output), "
                 "sum(tokens_cache_read), sum(tokens_cache_creation), total(cost_usd), count(cost_usd), "
                 "group_concat(DISTINCT model), max(received_at) FROM telemetry_requests WHERE day >= ? AND day <= ? "
                 "GROUP BY day, slug, conversation_id ORDER BY day, min(at)");
    st.bind(1, from.text());
    st.bind(2, to.text());
    while (st.step()) {
        const std::string slug = text_of(st.column(0)).value_or("");
        const std::string conversation = text_of(st.column(1)).value_or("");
        const std::string day = text_of(st.column(2)).value_or("");
        LedgerRow* row;
        if (auto it = index.find({slug, conversation, day}); it != index.end()) {
            row = &rows[it->second];
            // The ledger's own figures are set aside before the lines below overwrite them, so a
            // caller can compare the two readings. A row made from telemetry alone has none to set
            // aside.
            row->log_reading = LedgerRow::Reading{row->tokens_input, row->tokens_output, row->tokens_cache_read,
                                                  row->tokens_cache_creation, row->tokens_total, row->cost_usd};
        } else {
            // The new row need not go into index: the query groups by the same three columns, so
            // no later result can have this key.
            rows.emplace_back();
            row = &rows.back();
            row->slug = slug;
            row->conversation_id = conversation;
            row->day = day;
            row->tool = slug == "claude" ? "Claude Code CLI" : slug;
        }
        auto first = text_of(st.column(3)), last = text_of(st.column(4));
        // Times only widen the span: an earlier first or a later last replaces the ledger's,
        // anything else leaves it.
        if (first && (!row->first_at || *first < *row->first_at)) row->first_at = first;
        if (last && (!row->last_at || *last > *row->last_at)) row->last_at = last;
        row->tokens_input = int_of(st.column(5));
        row->tokens_output = int_of(st.column(6));
        row->tokens_cache_read = int_of(st.column(7));
        row->tokens_cache_creation = int_of(st.column(8));
        // The sum stops at the largest value instead of overflowing. Input 100, output 50, cache
        // read 1000 and cache creation 20 give 1170.
        row->tokens_total = util::saturating_add(util::saturating_add(row->tokens_input, row->tokens_output),
                                                 util::saturating_add(row->tokens_cache_read,
                                                                      row->tokens_cache_creation));
        // SQL total() gives 0.0 even when no request has a cost, so count(cost_usd) tells an
        // unknown cost from a real zero. total() always returns a REAL, which is why
        // std::get<double> holds here while sum() would not do.
        row->cost_usd = int_of(st.column(10)) > 0 ? std::optional<double>(std::get<double>(st.column(9)))
                                                  : std::nullopt;
        // group_concat gives NULL when no request names a model; the ledger's list then stays.
        if (auto models = text_of(st.column(11))) row->models = models;
        row->unpriced_models = std::nullopt;
        row->priced_by = "telemetry";
        row->source = "telemetry";
        row->refreshed_at = text_of(st.column(12)).value_or(row->refreshed_at);
    }
    return rows;
}

// Maps each conversation to a branch, taken from the sessions that were matched to it.
std::map<std::string, std::string> Store::conversation_branches(util::Day from, util::Day to) {
    std::map<std::string, std::string> out;
    Locked locked = lock();
    Statement st(locked,
                 "SELECT enrichment_external_id, branch FROM sessions WHERE started_at >= ? AND started_at < ? "
                 "AND branch IS NOT NULL AND enrichment_external_id IS NOT NULL ORDER BY started_at");
    // The range is wider than the days asked for, since a conversation active in them may belong
    // to a session that started earlier. For 2024-05-10 alone it takes starts from 2024-05-03 up
    // to but not including 2024-05-12.
    st.bind(1, (from - 7).text());
    st.bind(2, (to + 2).text());
    while (st.step()) {
        auto conversation = text_of(st.column(0)), branch = text_of(st.column(1));
        // Rows come in order of started_at, so the branch of the session that started last
        // overwrites the earlier ones.
        if (conversation && branch) out[*conversation] = *branch;
    }
    return out;
}

// Stores a batch in one transaction and returns how many requests were new. Sending the same
// request again does no harm, because slug and request_key form the primary key and OR IGNORE
// keeps the first copy. Of three requests, one already stored and one with an unreadable time, the
// result is 1.
std::size_t Store::add_telemetry(const std::vector<TelemetryRequest>& requests) {
    if (requests.empty()) return 0;
    Locked locked = lock();
    sqlite3* db = locked.db();
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
    std::size_t added = 0;
    try {
        // One stamp for the whole batch; telemetry_last_received later reads the newest of them.
        const std::string received = util::utcnow_iso();
        for (const auto& r : requests) {
            auto at = util::parse_instant(r.at, {util::NoOffset::Utc, true});
            // A request without a readable time has no day to be filed under, so it is skipped and
            // the rest of the batch goes on.
            if (!at) continue;
            // The day is the local date of the instant under the zone in force now, and it stays
            // so if the zone changes later. The time itself is stored in UTC form, which lets min,
            // max and ORDER BY compare it as text.
            exec(locked,
                 "INSERT OR IGNORE INTO telemetry_requests (slug, request_key, conversation_id, day, at, model, "
                 "query_source, tokens_input, tokens_output, tokens_cache_read, tokens_cache_creation, cost_usd, "
                 "received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {r.slug, r.request_key, r.conversation_id, util::local_date(*at).text(), util::format_iso_utc(*at),
                  opt_value(r.model), opt_value(r.query_source), r.tokens_input, r.tokens_output,
                  r.tokens_cache_read, r.tokens_cache_creation, r.cost_usd ? Value{*r.cost_usd} : Value{}, received});
            // Is 0 when OR IGNORE dropped the row and 1 when it was inserted.
            added += static_cast<std::size_t>(sqlite3_changes(db));
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return added;
}

std::vector<TelemetryRequest> Store::telemetry_for_date(util::Day day) {
    std::vector<TelemetryRequest> out;
    Locked locked = lock();
    Statement st(locked,
                 "SELECT slug, conversation_id, request_key, at, model, query_source, tokens_input, tokens_output, "
                 "tokens_cache_read, tokens_cache_creation, cost_usd FROM telemetry_requests WHERE day = ? ORDER BY at");
    // Compares with the day stored at insertion, so it needs no date function and can use
    // idx_telemetry_day.
    st.bind(1, day.text());
    while (st.step()) {
        TelemetryRequest r;
        r.slug = text_of(st.column(0)).value_or("");
        r.conversation_id = text_of(st.column(1)).value_or("");
        r.request_key = text_of(st.column(2)).value_or("");
        r.at = text_of(st.column(3)).value_or("");
        r.model = text_of(st.column(4));
        r.query_source = text_of(st.column(5));
        r.tokens_input = int_of(st.column(6));
        r.tokens_output = int_of(st.column(7));
        r.tokens_cache_read = int_of(st.column(8));
        r.tokens_cache_creation = int_of(st.column(9));
        if (auto v = st.column(10); !is_null(v))
            r.cost_usd = std::holds_alternative<double>(v) ? std::get<double>(v) : static_cast<double>(int_of(v));
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<std::string> Store::telemetry_last_received(const std::string& slug) {
    Locked locked = lock();
    Statement st(locked, "SELECT max(received_at) FROM telemetry_requests WHERE slug = ?");
    st.bind(1, slug);
    // max() without GROUP BY gives one row even when nothing matches. A slug without telemetry
    // therefore comes back as NULL, and it is text_of that turns it into nullopt.
    if (!st.step()) return std::nullopt;
    return text_of(st.column(0));
}

// Gives nullopt for a slug that set_ledger_completed_day has never recorded.
std::optional<std::string> Store::ledger_completed_day(const std::string& slug) {
    Locked locked = lock();
    Statement st(locked, "SELECT completed_day FROM ledger_sweeps WHERE slug = ?");
    st.bind(1, slug);
    if (!st.step()) return std::nullopt;
    return text_of(st.column(0));
}

std::map<std::string, std::string> Store::ledger_swept_at() {
    Locked locked = lock();
    Statement st(locked, "SELECT slug, swept_at FROM ledger_sweeps");
    std::map<std::string, std::string> out;
    while (st.step())
        if (auto slug = text_of(st.column(0)), at = text_of(st.column(1)); slug && at) out[*slug] = *at;
    return out;
}

// Keeps one row per slug and stamps it with the current time. The new day replaces the old one
// without a comparison, so it can also move back.
void Store::set_ledger_completed_day(const std::string& slug, const std::string& day) {
    Locked locked = lock();
    exec(locked, "INSERT OR REPLACE INTO ledger_sweeps (slug, completed_day, swept_at) VALUES (?, ?, ?)",
         {slug, day, util::utcnow_iso()});
}

// Stores only the readings that differ from the one before them, and returns how many were added.
// Readings of 41, 41 and 42 percent with the same reset leave the first and the third. When
// something was added, old snapshots are deleted; the cutoff counts back from the last element of
// the batch and not from the clock, so the order of the batch matters.
std::size_t Store::add_limit_snapshots(const std::vector<LimitSnapshot>& snapshots) {
    if (snapshots.empty()) return 0;
    Locked locked = lock();
    sqlite3* db = locked.db();
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
    std::size_t added = 0;
    try {
        for (const auto& s : snapshots) {
            {
                // Finds the latest reading of this tool and window at or before the new one. It
                // runs inside the transaction and so sees rows added earlier in this loop, which
                // means repeats within one batch are dropped as well.
                Statement last(locked,
                               "SELECT used_percent, resets_at FROM limit_snapshots WHERE tool = ? AND limit_window = ? "
                               "AND observed_at <= ? ORDER BY observed_at DESC LIMIT 1");
                last.bind(1, s.tool);
                last.bind(2, s.window);
                last.bind(3, s.observed_at);
                if (last.step()) {
                    const Value used = last.column(0), resets = last.column(1);
                    const bool same_used = std::holds_alternative<double>(used) && std::get<double>(used) == s.used_percent;
                    // Two missing reset times count as equal, but a missing one and a known one do
                    // not, so a reset time that appears or goes away is stored even at the same
                    // percentage.
                    const bool same_reset =
                        s.resets_at ? std::holds_alternative<std::int64_t>(resets) && std::get<std::int64_t>(resets) == *s.resets_at
                                    : std::holds_alternative<std::monostate>(resets);
                    if (same_used && same_reset) continue;
                }
            }
            exec(locked,
                 "INSERT OR IGNORE INTO limit_snapshots (tool, limit_window, observed_at, used_percent, resets_at, plan, "
                 "session_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
                 {s.tool, s.window, s.observed_at, s.used_percent, s.resets_at ? Value{*s.resets_at} : Value{},
                  opt_value(s.plan), opt_value(s.session_id)});
            // Adds 0 when a row for the same tool, window and second exists already; the stored
            // one stays, even if the new reading differs.
            added += static_cast<std::size_t>(sqlite3_changes(db));
        }
        // A window's trend needs weeks, not years: older snapshots go.
        if (added)
            exec(locked, "DELETE FROM limit_snapshots WHERE observed_at < ?",
                 {snapshots.back().observed_at - LIMIT_HISTORY_SECONDS});
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return added;
}

// Takes readings from since onwards, that second included. The order puts each tool's window
// together with its readings from oldest to newest, so a caller can walk one series after another.
std::vector<LimitSnapshot> Store::limit_snapshots_since(std::int64_t since) {
    Locked locked = lock();
    Statement st(locked,
                 "SELECT tool, limit_window, observed_at, used_percent, resets_at, plan, session_id FROM limit_snapshots "
                 "WHERE observed_at >= ? ORDER BY tool, limit_window, observed_at");
    st.bind(1, since);
    std::vector<LimitSnapshot> out;
    while (st.step()) {
        LimitSnapshot s;
        s.tool = text_of(st.column(0)).value_or("");
        s.window = text_of(st.column(1)).value_or("");
        if (auto v = st.column(2); std::holds_alternative<std::int64_t>(v)) s.observed_at = std::get<std::int64_t>(v);
        if (auto v = st.column(3); std::holds_alternative<double>(v)) s.used_percent = std::get<double>(v);
        else if (std::holds_alternative<std::int64_t>(v)) s.used_percent = static_cast<double>(std::get<std::int64_t>(v));
        // A NULL reset time leaves resets_at unset, so it is not taken for second 0.
        if (auto v = st.column(4); std::holds_alternative<std::int64_t>(v)) s.resets_at = std::get<std::int64_t>(v);
        s.plan = text_of(st.column(5));
        s.session_id = text_of(st.column(6));
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace kestrova::recording
