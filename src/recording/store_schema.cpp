// The store's connection: opening, the schema and its upgrades.
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "recording/store.h"
#include "recording/store_statement.h"
#include "util/time.h"

namespace kestrova::recording {

using namespace store_detail;

namespace {

namespace fs = std::filesystem;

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

// The last local day kestrova_local_date answered on one connection, with its bounds: a day's
// rows all fall on a few days, and asking the zone for each row (a look at the zone file every
// time) was most of what a big day's query cost.
struct DayMemo {
    std::string zone;  // TZ as it was when the bounds were taken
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
    auto t = util::parse_instant(text, {util::NoOffset::Reject, false});
    if (!t) {
        sqlite3_result_null(ctx);
        return;
    }
    auto* memo = static_cast<DayMemo*>(sqlite3_user_data(ctx));
    const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
    const char* tz = std::getenv("TZ");
    if (memo && (secs < memo->lo || secs >= memo->hi || memo->zone != (tz ? tz : ""))) {
        const util::Day day = util::local_date(*t);
        memo->zone = tz ? tz : "";
        memo->day = day.text();
        memo->lo = std::chrono::floor<std::chrono::seconds>(util::local_midnight(day)).time_since_epoch().count();
        memo->hi = std::chrono::floor<std::chrono::seconds>(util::local_midnight(day + 1)).time_since_epoch().count();
        // A stamp the bounds do not hold (a zone without a midnight that day): not remembered.
        if (secs < memo->lo || secs >= memo->hi) memo->lo = 1, memo->hi = 0;
    }
    const std::string d = memo && secs >= memo->lo && secs < memo->hi ? memo->day : util::local_date(*t).text();
    sqlite3_result_text(ctx, d.c_str(), static_cast<int>(d.size()), SQLITE_TRANSIENT);
}

}  // namespace

bool StoreError::transient() const {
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
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw StoreError("cannot create folder " + path.parent_path().string() + ": " + ec.message());
    }
    // No SQLite mutex: mutex_ already serialises every use of the connection.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(db_path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string msg = "cannot open database " + db_path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        int code = db_ ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM;
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError(msg, code);
    }
    try {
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
        Statement st(locked,
                     "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_sessions_open_rows', "
                     "'idx_sessions_unpriced')");
        if (st.step() && std::get<std::int64_t>(st.column(0)) == 2) return;
    }
    for (const char* sql : INDEXES) sqlite3_exec(locked.db(), sql, nullptr, nullptr, nullptr);
}

}  // namespace

// A database at the current version costs one read of its header: no schema statement runs and
// nothing is written, so readers that open a store per request stay cheap and never contend
// with the engine for the write lock.
void Store::set_up(const std::string&) {
    Locked locked = lock();
    sqlite3* db = locked.db();
    sqlite3_busy_timeout(db, 30000);
    sqlite3_create_function_v2(db, "kestrova_local_date", 1, SQLITE_UTF8, new DayMemo, local_date_fn, nullptr,
                               nullptr, [](void* p) { delete static_cast<DayMemo*>(p); });
    const int found = user_version(locked);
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
    exec(locked, "BEGIN IMMEDIATE", {});
    try {
        // Another process may have upgraded it while this one waited for the write lock.
        if (user_version(locked) < SCHEMA_VERSION) {
            if (sqlite3_exec(db, SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
            std::vector<std::string> have;
            {
                Statement info(locked, "PRAGMA table_info(sessions)");
                while (info.step()) have.push_back(std::get<std::string>(info.column(1)));
            }
            for (const auto& [name, definition] : UPGRADE_COLUMNS) {
                if (std::find(have.begin(), have.end(), name) != have.end()) continue;
                exec(locked, std::string("ALTER TABLE sessions ADD COLUMN ") + definition, {});
            }
            exec(locked, "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION), {});
        }
        exec(locked, "COMMIT", {});
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

Store::~Store() { close(); }

void Store::close() {
    std::lock_guard guard(mutex_);
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

Store::Locked Store::lock() {
    Locked locked(mutex_, db_);
    if (!db_) throw StoreError("store is closed");
    return locked;
}

void Store::exec(const Locked& locked, const std::string& sql, const std::vector<Value>& params) {
    Statement st(locked, sql);
    st.bind_all(params);
    while (st.step()) {
    }
}

}  // namespace kestrova::recording
