// The only access to the database: the raw event log and the session rows.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "recording/events.h"
#include "recording/session_row.h"

struct sqlite3;

namespace kestrova::recording {

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The columns update_enrichment accepts.
extern const std::vector<std::string> ENRICHMENT_COLUMNS;

using Fields = std::map<std::string, Value>;

class Store {
public:
    // Opens or creates the database; throws StoreError with a one-line reason on failure.
    explicit Store(const std::string& db_path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    void close();

    std::int64_t insert_event(const Event& event);
    std::int64_t open_session(const Event& event);
    std::optional<SessionRow> find_open_session(const std::string& tool, std::int64_t pid);
    void close_session(std::int64_t session_id, const std::string& ended_at);
    // Throws std::invalid_argument "unknown enrichment column(s): ..." for names outside
    // ENRICHMENT_COLUMNS, writing nothing.
    void update_enrichment(std::int64_t session_id, const Fields& fields);
    std::set<std::string> claimed_external_ids(const std::string& tool, std::int64_t exclude_session_id);
    // The conversation ids held by other rows of the tool whose process lifetimes overlap this
    // row's (an open row runs to now): the ones this row must not take, since two processes at
    // once cannot both have spent them. Rows that ran one after the other may share one.
    std::set<std::string> claims_overlapping(const std::string& tool, std::int64_t session_id);
    // Writes enrichment fields that take `conversation_id` for the row, in one write transaction
    // that first checks claims_overlapping, so no other process or thread can take the same
    // conversation for an overlapping row in between. False, writing nothing, when one already has.
    bool claim_enrichment(std::int64_t session_id, const std::string& conversation_id, const Fields& fields);
    std::vector<SessionRow> get_sessions_for_date(const std::string& date_str);
    std::optional<SessionRow> get_session(std::int64_t session_id);
    std::vector<SessionRow> get_open_sessions();
    std::vector<SessionRow> get_sessions_needing_refresh(const std::string& date_str);
    std::vector<SessionRow> get_sessions_needing_enrichment(const std::optional<std::string>& date_str = std::nullopt);

private:
    std::vector<SessionRow> query_rows(const std::string& sql, const std::vector<Value>& params);
    void exec_locked(const std::string& sql, const std::vector<Value>& params);
    sqlite3* db_locked();
    std::set<std::string> claims_overlapping_locked(const std::string& tool, std::int64_t session_id);
    void update_enrichment_locked(std::int64_t session_id, const Fields& fields);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

}  // namespace kestrova::recording
