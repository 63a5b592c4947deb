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
#include "util/time.h"
#include "util/token_counts.h"

struct sqlite3;

namespace kestrova::recording {

class StoreError : public std::runtime_error {
public:
    explicit StoreError(const std::string& what, int sqlite_code = 0) : std::runtime_error(what), code_(sqlite_code) {}
    // SQLite's extended result code, 0 when the failure is not SQLite's.
    int sqlite_code() const { return code_; }
    // Whether the same write may succeed later (a full disk, an I/O error, a lock held too
    // long), as opposed to one that will always fail (a constraint, an unreadable stamp).
    bool transient() const;

private:
    int code_;
};

// A database written by a newer program: its schema may refuse what this one writes, so it is
// not opened at all.
class NewerSchemaError : public StoreError {
public:
    using StoreError::StoreError;
};

// The schema version this program writes into PRAGMA user_version.
inline constexpr int SCHEMA_VERSION = 5;

// The columns update_enrichment accepts.
extern const std::vector<std::string> ENRICHMENT_COLUMNS;

using Fields = std::map<std::string, Value>;

// One conversation's usage on one local day, as the assistant's own logs hold it. Money lives
// here: a day's tokens and cost are the sum of its ledger rows, whoever ran the conversation.
struct LedgerRow {
    std::string slug;             // the usage tool's slug: "claude", "codex", "gemini"
    std::string conversation_id;
    std::string day;              // local calendar date
    std::string tool;             // display name: "Claude Code CLI", "Codex Desktop", ...
    std::optional<std::string> repo;
    std::optional<std::string> first_at, last_at;  // first and last entry of that day
    util::TokenCounts tokens;
    std::optional<double> cost_usd;
    std::optional<std::string> models;           // comma-separated
    std::optional<std::string> unpriced_models;  // comma-separated; models the price list lacks
    std::optional<std::string> priced_by;        // "ccusage 20.0.24", "ccusage 20.0.24 + prices.json"
    std::string refreshed_at;                    // UTC; empty stamps now when written
    // "log": the usage tool's reading of the logs; "telemetry": the sum of the assistant's own
    // records of its requests, which then stand in for the log's reading (kept in log_reading).
    std::string source = "log";
    struct Reading {
        util::TokenCounts tokens;
        std::optional<double> cost_usd;
        bool operator==(const Reading&) const = default;
    };
    std::optional<Reading> log_reading;

    bool operator==(const LedgerRow&) const = default;
};

// One answered API request as the assistant reported it: numbers, never text.
struct TelemetryRequest {
    std::string slug;             // "claude"
    std::string conversation_id;  // the assistant's session id, the same as its log's
    std::string request_key;      // the API's request id; exporters resend, this keeps one copy
    std::string at;               // UTC, when it was answered
    std::optional<std::string> model, query_source;
    util::TokenCounts tokens;  // total is the sum of the kinds, and not kept: a request reports none
    std::optional<double> cost_usd;
};

// How long limit snapshots are kept.
inline constexpr std::int64_t LIMIT_HISTORY_SECONDS = 90LL * 24 * 3600;

// One reading of a plan limit's window, as an assistant handed it out: figures, never text.
struct LimitSnapshot {
    std::string tool;    // "claude", "codex"
    std::string window;  // "five_hour", "seven_day"
    double used_percent = 0;
    std::optional<std::int64_t> resets_at;  // Unix seconds
    std::optional<std::string> plan;
    std::int64_t observed_at = 0;  // Unix seconds
    std::optional<std::string> session_id;

    bool operator==(const LimitSnapshot&) const = default;
};

// Thread safety: one Store may be shared by several threads. The connection is reachable only
// through lock(), whose guard holds mutex_ for its whole life, and a statement can only be
// prepared from such a guard; so every statement, its steps and its finalisation run under
// mutex_. (The connection itself is opened without SQLite's own mutex.)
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
    // Ends the row and, in the same transaction, writes `fields` (enrichment columns), so no
    // reader sees it closed without them.
    void close_session(std::int64_t session_id, const std::string& ended_at, const Fields& fields = {});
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
    std::vector<SessionRow> get_sessions_for_date(util::Day day);
    std::optional<SessionRow> get_session(std::int64_t session_id);
    std::vector<SessionRow> get_open_sessions();
    std::vector<SessionRow> get_sessions_needing_refresh(util::Day day);
    std::vector<SessionRow> get_sessions_needing_enrichment(std::optional<util::Day> day = std::nullopt);

    // Writes conversation-days in one transaction, each replacing the row of its (slug,
    // conversation, day). Rows are never deleted: a day keeps its figures after its log is gone.
    void upsert_ledger(const std::vector<LedgerRow>& rows);
    // The rows of days from..to (inclusive), by day, then first entry.
    std::vector<LedgerRow> ledger_between(util::Day from, util::Day to);
    // The day's conversation-days as shown: where the assistant reported its requests, their sum
    // (source "telemetry", the log's reading kept beside it); elsewhere the log's reading. A
    // conversation-day known only from its requests is a row of its own.
    std::vector<LedgerRow> ledger_for_date(util::Day day);
    // The same for days from..to (inclusive): by day, the log's rows first.
    std::vector<LedgerRow> ledger_shown_between(util::Day from, util::Day to);
    // Conversation id to the branch of the latest session that ran it, among the sessions started
    // around days from..to (a conversation runs into the days after its session started).
    std::map<std::string, std::string> conversation_branches(util::Day from, util::Day to);
    // Keeps requests not already kept (by slug and request key); returns how many were new.
    std::size_t add_telemetry(const std::vector<TelemetryRequest>& requests);
    // The day's kept requests, by time (slug, conversation, time, model and figures).
    std::vector<TelemetryRequest> telemetry_for_date(util::Day day);
    // When the newest kept request of the slug arrived (UTC), if any.
    std::optional<std::string> telemetry_last_received(const std::string& slug);
    // The last day a sweep of the slug's logs completed, if any.
    std::optional<std::string> ledger_completed_day(const std::string& slug);
    void set_ledger_completed_day(const std::string& slug, const std::string& day);
    // Slug to when its logs were last swept (UTC).
    std::map<std::string, std::string> ledger_swept_at();

    // Keeps each snapshot that says something new: one equal in figures to the window's latest
    // kept one is left out, so a window's history holds its changes; snapshots older than
    // LIMIT_HISTORY_SECONDS go. Returns how many were kept.
    std::size_t add_limit_snapshots(const std::vector<LimitSnapshot>& snapshots);
    // The snapshots observed at or after `since` (Unix seconds), by tool, window and time.
    std::vector<LimitSnapshot> limit_snapshots_since(std::int64_t since);

    // The connection, held under mutex_ for the guard's life.
    class Locked {
    public:
        sqlite3* db() const { return db_; }

    private:
        friend class Store;
        Locked(std::mutex& m, sqlite3* db) : lock_(m), db_(db) {}
        std::unique_lock<std::mutex> lock_;
        sqlite3* db_;
    };

private:
    // Throws StoreError "store is closed" after close().
    Locked lock();
    std::vector<SessionRow> query_rows(const std::string& sql, const std::vector<Value>& params);
    static void exec(const Locked& locked, const std::string& sql, const std::vector<Value>& params);
    void set_up(const std::string& db_path);
    static std::set<std::string> claims_overlapping_locked(const Locked& locked, const std::string& tool,
                                                           std::int64_t session_id);
    static void update_enrichment_locked(const Locked& locked, std::int64_t session_id, const Fields& fields);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;  // guarded by mutex_; only lock(), close() and set-up touch it
};

}  // namespace kestrova::recording
