// One small database connection interface with a SQLite and a PostgreSQL implementation, so the
// account service keeps one schema, one set of migrations and one set of queries for both.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::server {

// Null, integer, real or text: the only column types the service uses.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Row = std::vector<Value>;

class DbError : public std::runtime_error {
public:
    explicit DbError(const std::string& what, bool retryable = false) : std::runtime_error(what), retryable_(retryable) {}
    // A deadlock or serialization failure: the same transaction may well succeed when run again.
    bool retryable() const { return retryable_; }

private:
    bool retryable_;
};

enum class Backend { Sqlite, Postgres };

// One connection; not thread-safe (the pool hands it to one thread at a time). SQL is written
// with PostgreSQL's "$1" placeholders; parameters are always bound, never pasted into the text.
class Connection {
public:
    virtual ~Connection() = default;
    virtual Backend backend() const = 0;
    virtual std::vector<Row> query(std::string_view sql, const std::vector<Value>& params = {}) = 0;
    // The rows one at a time, none kept: for answers too big to hold whole. The row is reused.
    virtual void query_each(std::string_view sql, const std::vector<Value>& params, const std::function<void(Row&)>& each) {
        for (auto& row : query(sql, params)) each(row);
    }
    // Several statements without parameters (schema set-up).
    virtual void exec_script(std::string_view sql) = 0;
    // A transaction that will write: SQLite takes the write lock at once, so two writers never
    // deadlock upgrading from a read.
    virtual void begin_write() = 0;
    void commit() {
        query("COMMIT");
        end_write();
    }
    void rollback() noexcept;

protected:
    // After the transaction begin_write() opened ends, either way.
    virtual void end_write() noexcept {}
};

// Opens the SQLite file (WAL mode, 30 s busy timeout, foreign keys on).
std::unique_ptr<Connection> open_sqlite(const std::string& path);
// Opens a connection from a "postgresql://" URL.
std::unique_ptr<Connection> open_postgres(const std::string& url);
// The backend a KESTROVA_SERVER_DB value names: a "postgresql://" or "postgres://" URL, else a file.
Backend backend_of(std::string_view db);
std::unique_ptr<Connection> open_connection(const std::string& db);

// Runs `body` inside one write transaction; rolls back when it throws.
template <typename F>
auto in_transaction(Connection& c, F&& body) -> decltype(body()) {
    c.begin_write();
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            c.commit();
        } else {
            auto result = body();
            c.commit();
            return result;
        }
    } catch (...) {
        c.rollback();
        throw;
    }
}

// A fixed set of connections shared by the request threads.
class Pool {
public:
    Pool(std::string db, std::size_t size);
    class Lease {
    public:
        Lease(Pool& pool, std::unique_ptr<Connection> c) : pool_(&pool), c_(std::move(c)) {}
        Lease(Lease&&) = default;
        ~Lease();
        Connection& operator*() { return *c_; }
        Connection* operator->() { return c_.get(); }

    private:
        Pool* pool_;
        std::unique_ptr<Connection> c_;
    };
    Lease acquire();
    Backend backend() const { return backend_; }

private:
    void give_back(std::unique_ptr<Connection> c);
    std::string db_;
    Backend backend_;
    std::mutex mutex_;
    std::condition_variable free_cv_;
    std::vector<std::unique_ptr<Connection>> free_;  // guarded by mutex_
    std::size_t opened_ = 0;                         // guarded by mutex_
    std::size_t size_;
    // SQLite: copies the write-ahead log into the database on a thread of its own, so no
    // upload waits for that work in its commit.
    std::jthread checkpointer_;
};

// Accessors for result cells.
std::int64_t as_int(const Value& v);
std::optional<std::int64_t> as_opt_int(const Value& v);
std::optional<double> as_opt_real(const Value& v);
std::string as_text(const Value& v);
std::optional<std::string> as_opt_text(const Value& v);
// The same, taking the text out of a value that is no longer needed.
std::string as_text(Value&& v);
std::optional<std::string> as_opt_text(Value&& v);

}  // namespace kestrova::server
