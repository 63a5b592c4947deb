// What the store's files share: the prepared statement and the readers of column values.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "recording/store.h"
#include "util/text.h"

namespace kestrova::recording::store_detail {

[[noreturn]] inline void fail(sqlite3* db, const std::string& what) {
    if (!db) throw StoreError(what + ": out of memory", SQLITE_NOMEM);
    throw StoreError(what + ": " + sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

// A prepared statement; made only from a held lock, and it must not outlive it.
class Statement {
public:
    Statement(const Store::Locked& locked, const std::string& sql) : db_(locked.db()) {
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
            fail(db_, "database error");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind_all(const std::vector<Value>& params) {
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
                    return sqlite3_bind_text(stmt_, idx, clean.data(), static_cast<int>(clean.size()),
                                             SQLITE_TRANSIENT);
                }
            },
            v);
        if (rc != SQLITE_OK) fail(db_, "database error");
    }

    // True while a row is available.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, "database error");
    }

    Value column(int i) const {
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
            case SQLITE_FLOAT: return sqlite3_column_double(stmt_, i);
            case SQLITE_NULL: return std::monostate{};
            default: {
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

inline Value opt_value(const std::optional<std::string>& v) { return v ? Value{*v} : Value{}; }

inline std::optional<std::string> text_of(const Value& v) {
    if (auto s = std::get_if<std::string>(&v)) return *s;
    return std::nullopt;
}

inline std::int64_t int_of(const Value& v) {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    return 0;
}

// The four kinds of tokens from the statement's columns `first` to `first + 3`, in the order
// input, output, cache read, cache creation (the order every table keeps them in).
template <class S>
void read_kinds(S& st, int first, util::TokenCounts& t) {
    t.input = int_of(st.column(first));
    t.output = int_of(st.column(first + 1));
    t.cache_read = int_of(st.column(first + 2));
    t.cache_creation = int_of(st.column(first + 3));
}

}  // namespace kestrova::recording::store_detail
