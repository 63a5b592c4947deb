#include "server/db.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace kestrova::server {

void Connection::rollback() noexcept {
    try {
        query("ROLLBACK");
    } catch (...) {
        // The connection is already outside a transaction; nothing to undo.
    }
    end_write();
}

namespace {

// Writers of this process take turns on this, and the checkpoint thread takes a turn too when it
// must copy the log's last pages with nobody adding to it.
std::mutex& sqlite_write_turn() {
    static std::mutex m;
    return m;
}

// "$1" becomes "?1": SQLite's numbered parameters keep PostgreSQL's meaning, reuse included.
std::string sqlite_text(std::string_view sql) {
    std::string out(sql);
    for (auto& c : out)
        if (c == '$') c = '?';
    return out;
}

class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw DbError("cannot open " + path + ": " + msg);
        }
        sqlite3_busy_timeout(db_, 30000);
        // The pool's own thread checkpoints; a commit does it only when the log has grown
        // far past that (the thread stuck or gone). The log's file is kept at its size when it
        // is begun anew: cutting it back is a wait for every writer too. Pages
        // are read through a mapping of the file (up to 1 GB), shared by every connection, rather
        // than a read call each into a small cache of each connection's own.
        exec_script("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=200000; "
                    "PRAGMA mmap_size=1073741824;");
    }
    ~SqliteConnection() override {
        for (auto& [sql, st] : statements_) sqlite3_finalize(st);
        sqlite3_close(db_);
    }

    Backend backend() const override { return Backend::Sqlite; }

    std::vector<Row> query(std::string_view sql, const std::vector<Value>& params) override {
        std::vector<Row> rows;
        query_each(sql, params, [&](Row& row) { rows.push_back(std::move(row)); });
        return rows;
    }

    void query_each(std::string_view sql, const std::vector<Value>& params, const std::function<void(Row&)>& each) override {
        sqlite3_stmt* st = prepared(sql);
        // Left reset and unbound whatever happens, ready for its next use.
        std::unique_ptr<sqlite3_stmt, void (*)(sqlite3_stmt*)> guard(st, [](sqlite3_stmt* s) {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        });
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            const Value& v = params[i];
            int rc = SQLITE_OK;
            if (std::holds_alternative<std::monostate>(v))
                rc = sqlite3_bind_null(st, at);
            else if (auto n = std::get_if<std::int64_t>(&v))
                rc = sqlite3_bind_int64(st, at, *n);
            else if (auto d = std::get_if<double>(&v))
                rc = sqlite3_bind_double(st, at, *d);
            else {
                const auto& s = std::get<std::string>(v);
                rc = sqlite3_bind_text(st, at, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
            }
            if (rc != SQLITE_OK) throw DbError(std::string("sqlite bind: ") + sqlite3_errmsg(db_));
        }
        Row row;
        for (;;) {
            const int rc = sqlite3_step(st);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) throw DbError(std::string("sqlite: ") + sqlite3_errmsg(db_));
            const int n = sqlite3_column_count(st);
            row.clear();
            row.reserve(n);
            for (int c = 0; c < n; ++c) {
                switch (sqlite3_column_type(st, c)) {
                    case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
                    case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(st, c))); break;
                    case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(st, c)); break;
                    default: {
                        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                        row.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c))));
                    }
                }
            }
            each(row);
        }
    }

    void exec_script(std::string_view sql) override {
        char* err = nullptr;
        if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "unknown error";
            sqlite3_free(err);
            throw DbError("sqlite: " + msg);
        }
    }

    // Writers of this process take turns on a mutex, woken the moment the last one is done;
    // SQLite's own busy wait (sleeps of 1, 2, 5, 10 ms...) is then only for other processes.
    void begin_write() override {
        std::unique_lock lock(write_turn());
        query("BEGIN IMMEDIATE", {});
        turn_ = std::move(lock);
    }

protected:
    void end_write() noexcept override {
        if (turn_.owns_lock()) turn_.unlock();
    }

private:
    static std::mutex& write_turn() { return sqlite_write_turn(); }
    std::unique_lock<std::mutex> turn_;  // held from begin_write to the end of its transaction

    // Statements are compiled once per connection: an upload runs the same upsert per record.
    sqlite3_stmt* prepared(std::string_view sql) {
        auto it = statements_.find(std::string(sql));
        if (it != statements_.end()) return it->second;
        const std::string text = sqlite_text(sql);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
            throw DbError(std::string("sqlite: ") + sqlite3_errmsg(db_));
        statements_.emplace(std::string(sql), st);
        return st;
    }

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

// Type ids from PostgreSQL's catalogue (pg_type.oid); stable across versions.
constexpr Oid INT8_OID = 20, INT2_OID = 21, INT4_OID = 23, FLOAT4_OID = 700, FLOAT8_OID = 701, NUMERIC_OID = 1700;

class PostgresConnection final : public Connection {
public:
    explicit PostgresConnection(const std::string& url) : pg_(PQconnectdb(url.c_str())) {
        if (!pg_ || PQstatus(pg_) != CONNECTION_OK) {
            std::string msg = pg_ ? PQerrorMessage(pg_) : "out of memory";
            PQfinish(pg_);
            while (!msg.empty() && msg.back() == '\n') msg.pop_back();
            throw DbError("cannot connect to PostgreSQL: " + msg);
        }
        exec_script("SET client_min_messages = warning");
    }
    ~PostgresConnection() override { PQfinish(pg_); }

    Backend backend() const override { return Backend::Postgres; }

    std::vector<Row> query(std::string_view sql, const std::vector<Value>& params) override {
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const Value& v = params[i];
            if (std::holds_alternative<std::monostate>(v)) continue;
            if (auto n = std::get_if<std::int64_t>(&v))
                texts[i] = std::to_string(*n);
            else if (auto d = std::get_if<double>(&v)) {
                char buf[40];
                std::snprintf(buf, sizeof buf, "%.17g", *d);
                texts[i] = buf;
            } else
                texts[i] = std::get<std::string>(v);
            values[i] = texts[i].c_str();
        }
        PGresult* res = PQexecPrepared(pg_, prepared(sql, static_cast<int>(params.size())).c_str(),
                                       static_cast<int>(params.size()), values.data(), nullptr, nullptr, 0);
        std::unique_ptr<PGresult, void (*)(PGresult*)> guard(res, PQclear);
        check(res);
        std::vector<Row> rows;
        const int n = PQntuples(res), cols = PQnfields(res);
        rows.reserve(n);
        for (int r = 0; r < n; ++r) {
            Row row;
            row.reserve(cols);
            for (int c = 0; c < cols; ++c) {
                if (PQgetisnull(res, r, c)) {
                    row.emplace_back(std::monostate{});
                    continue;
                }
                const char* text = PQgetvalue(res, r, c);
                switch (PQftype(res, c)) {
                    case INT8_OID:
                    case INT2_OID:
                    case INT4_OID: row.emplace_back(static_cast<std::int64_t>(std::strtoll(text, nullptr, 10))); break;
                    case FLOAT4_OID:
                    case FLOAT8_OID:
                    case NUMERIC_OID: row.emplace_back(std::strtod(text, nullptr)); break;
                    default: row.emplace_back(std::string(text, static_cast<std::size_t>(PQgetlength(res, r, c))));
                }
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    void exec_script(std::string_view sql) override {
        PGresult* res = PQexec(pg_, std::string(sql).c_str());
        std::unique_ptr<PGresult, void (*)(PGresult*)> guard(res, PQclear);
        check(res);
    }

    void begin_write() override { query("BEGIN", {}); }

private:
    void check(PGresult* res) {
        const auto status = PQresultStatus(res);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
        std::string msg = PQerrorMessage(pg_);
        while (!msg.empty() && msg.back() == '\n') msg.pop_back();
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        const bool retryable = state && (std::string_view(state) == "40001" || std::string_view(state) == "40P01");
        throw DbError("postgres: " + msg, retryable);
    }

    // The server-side name of a statement, prepared on first use on this connection.
    const std::string& prepared(std::string_view sql, int n_params) {
        auto it = statements_.find(std::string(sql));
        if (it != statements_.end()) return it->second;
        std::string name = "k" + std::to_string(statements_.size());
        PGresult* res = PQprepare(pg_, name.c_str(), std::string(sql).c_str(), n_params, nullptr);
        std::unique_ptr<PGresult, void (*)(PGresult*)> guard(res, PQclear);
        if (PQresultStatus(res) != PGRES_COMMAND_OK) {
            std::string msg = PQerrorMessage(pg_);
            while (!msg.empty() && msg.back() == '\n') msg.pop_back();
            throw DbError("postgres: " + msg);
        }
        return statements_.emplace(std::string(sql), std::move(name)).first->second;
    }

    PGconn* pg_;
    std::unordered_map<std::string, std::string> statements_;
};

}  // namespace

std::unique_ptr<Connection> open_sqlite(const std::string& path) { return std::make_unique<SqliteConnection>(path); }
std::unique_ptr<Connection> open_postgres(const std::string& url) { return std::make_unique<PostgresConnection>(url); }

Backend backend_of(std::string_view db) {
    return db.starts_with("postgresql://") || db.starts_with("postgres://") ? Backend::Postgres : Backend::Sqlite;
}

std::unique_ptr<Connection> open_connection(const std::string& db) {
    return backend_of(db) == Backend::Postgres ? open_postgres(db) : open_sqlite(db);
}

// How long the log may grow, in pages, before it is copied back on a writers' turn (100 MB at
// 4 KB a page: every six seconds or so under the heaviest load, one wait of a sync each).
constexpr std::int64_t RESTART_PAGES = 25000;

Pool::Pool(std::string db, std::size_t size) : db_(std::move(db)), backend_(backend_of(db_)), size_(size ? size : 1) {
    free_.push_back(open_connection(db_));  // fail at start, not on the first request
    opened_ = 1;
    if (backend_ != Backend::Sqlite) return;
    checkpointer_ = std::jthread([this](std::stop_token stop) {
        std::unique_ptr<Connection> c;
        std::mutex m;
        std::condition_variable_any cv;
        while (!stop.stop_requested()) {
            try {
                if (!c) c = open_connection(db_);
                // Passive: never waits for a reader or writer, so it holds nobody up either. But
                // a log is begun anew only by a writer that finds all of it copied back, and under
                // a steady load writers add to it while it is copied: it would grow until a
                // commit's own checkpoint copied and synced what was left while every writer
                // waited (tenths of a second on a busy disk). So once it is long, its last pages
                // (those added while the rest was copied) are copied on a writers' turn: a few
                // pages and a sync, after which the next writer begins it anew.
                const auto r = c->query("PRAGMA wal_checkpoint(PASSIVE)");
                // Only when this copy got all it saw (no reader held it back): then what is left
                // is what came in while it ran.
                if (!r.empty() && r[0].size() >= 3 && as_int(r[0][1]) >= RESTART_PAGES && as_int(r[0][1]) == as_int(r[0][2])) {
                    std::lock_guard turn(sqlite_write_turn());
                    c->query("PRAGMA wal_checkpoint(PASSIVE)");
                }
            } catch (const std::exception&) {
                c.reset();  // the commits' own checkpoints are the fallback; try again later
            }
            std::unique_lock lock(m);
            cv.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
        }
    });
}

Pool::Lease Pool::acquire() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!free_.empty()) {
            auto c = std::move(free_.back());
            free_.pop_back();
            return Lease(*this, std::move(c));
        }
        if (opened_ < size_) {
            ++opened_;
            lock.unlock();
            try {
                return Lease(*this, open_connection(db_));
            } catch (...) {
                std::lock_guard again(mutex_);
                --opened_;
                throw;
            }
        }
        free_cv_.wait(lock);
    }
}

void Pool::give_back(std::unique_ptr<Connection> c) {
    {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(c));
    }
    free_cv_.notify_one();
}

Pool::Lease::~Lease() {
    if (c_) pool_->give_back(std::move(c_));
}

std::int64_t as_int(const Value& v) {
    if (auto n = std::get_if<std::int64_t>(&v)) return *n;
    if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    if (auto s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
    return 0;
}
std::optional<std::int64_t> as_opt_int(const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return as_int(v);
}
std::optional<double> as_opt_real(const Value& v) {
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
    if (auto s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
    return std::nullopt;
}
std::string as_text(const Value& v) {
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    return "";
}
std::optional<std::string> as_opt_text(const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return as_text(v);
}
std::string as_text(Value&& v) {
    if (auto s = std::get_if<std::string>(&v)) return std::move(*s);
    return as_text(static_cast<const Value&>(v));
}
std::optional<std::string> as_opt_text(Value&& v) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return as_text(std::move(v));
}

}  // namespace kestrova::server
