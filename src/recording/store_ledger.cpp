// The conversation-days of the ledger, as kept and as shown, and the record of its sweeps.
#include <sqlite3.h>

#include <map>
#include <tuple>

#include "recording/store.h"
#include "recording/store_statement.h"
#include "util/time.h"

namespace kestrova::recording {

using namespace store_detail;

namespace {

// Keeps one ledger row per conversation and day, and overlays it with the assistant's own request
// records when it is read for display. Stored rows come from upsert_ledger and are read back
// unchanged by ledger_between; ledger_shown_between starts from those rows and replaces their
// figures in memory with sums over telemetry_requests, so the overlay never reaches the ledger
// table. The sweep methods keep one row per slug in ledger_sweeps, apart from the figures. Access
// to the connection goes through a guard from lock(), held for a whole transaction or read.
const char* LEDGER_COLUMNS =
    "slug, conversation_id, day, tool, repo, first_at, last_at, tokens_input, tokens_output, tokens_cache_read, "
    "tokens_cache_creation, tokens_total, cost_usd, models, unpriced_models, priced_by, refreshed_at";

}  // namespace

void Store::upsert_ledger(const std::vector<LedgerRow>& rows) {
    if (rows.empty()) return;
    // The guard outlives the whole transaction, so no other thread sharing this Store can slip a
    // statement into it.
    Locked locked = lock();
    sqlite3* db = locked.db();
    // IMMEDIATE takes SQLite's write lock at the start rather than at the first insert. It stands
    // outside the try because a failed BEGIN leaves nothing to roll back.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
    try {
        // A replaced row is rewritten whole: a field empty in the new row clears what was stored,
        // nothing is merged. The values below must follow the order of LEDGER_COLUMNS, one
        // placeholder for each of its 17 names. The fields source and log_reading are not stored.
        const std::string sql = std::string("INSERT OR REPLACE INTO ledger (") + LEDGER_COLUMNS +
                                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        for (const auto& r : rows) {
            exec(locked, sql,
                 {r.slug, r.conversation_id, r.day, r.tool, opt_value(r.repo), opt_value(r.first_at),
                  opt_value(r.last_at), r.tokens.input, r.tokens.output, r.tokens.cache_read, r.tokens.cache_creation,
                  r.tokens.total, r.cost_usd ? Value{*r.cost_usd} : Value{}, opt_value(r.models),
                  opt_value(r.unpriced_models), opt_value(r.priced_by),
                  r.refreshed_at.empty() ? util::utcnow_iso() : r.refreshed_at});
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
    } catch (...) {
        // Also reached when COMMIT fails, which can leave the transaction open; without the
        // rollback the next BEGIN on this connection would be refused.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<LedgerRow> Store::ledger_between(util::Day from, util::Day to) {
    Locked locked = lock();
    // Both bounds are compared as text. Rows without first_at come first within their day, since
    // SQLite sorts NULL lowest.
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
        // Column numbers follow LEDGER_COLUMNS: the four token kinds sit at 7 to 10 and the stored
        // total at 11, so a column added in the middle shifts every number after it.
        read_kinds(st, 7, r.tokens);
        r.tokens.total = int_of(st.column(11));
        // A NULL cost stays empty, which is distinct from a cost of 0; a value stored as an
        // integer is widened to double.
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

std::vector<LedgerRow> Store::ledger_shown_between(util::Day from, util::Day to) {
    // This call takes and releases the mutex itself. It has to finish before lock() below, because
    // std::mutex is not recursive and nesting the two would deadlock.
    std::vector<LedgerRow> rows = ledger_between(from, to);
    std::map<std::tuple<std::string, std::string, std::string>, std::size_t> index;
    // Holds positions, not pointers, so the entries stay valid when rows grows and reallocates
    // below.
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
            // Saves the log's figures before the lines below overwrite tokens and cost; moved any
            // later, it would save the telemetry sums instead.
            row->log_reading = LedgerRow::Reading{row->tokens, row->cost_usd};
        } else {
            rows.emplace_back();
            row = &rows.back();
            row->slug = slug;
            row->conversation_id = conversation;
            row->day = day;
            row->tool = slug == "claude" ? "Claude Code CLI" : slug;
        }
        auto first = text_of(st.column(3)), last = text_of(st.column(4));
        // The span only widens: a log running 09:00 to 10:00 with requests from 09:30 to 10:15 is
        // shown as 09:00 to 10:15. Stamps are compared as text, which matches time order only
        // while they share one format.
        if (first && (!row->first_at || *first < *row->first_at)) row->first_at = first;
        if (last && (!row->last_at || *last > *row->last_at)) row->last_at = last;
        read_kinds(st, 5, row->tokens);
        // Requests carry no total, so it is rebuilt from the summed kinds, replacing the log's
        // total.
        row->tokens.total = util::kinds_sum(row->tokens);
        // SQLite's total() gives 0.0 even when every cost is NULL, so the count decides: costs of
        // 0.02 and NULL give 0.02, two NULLs give no cost. As total() always yields a
        // floating-point value, the get<double> holds.
        row->cost_usd = int_of(st.column(10)) > 0 ? std::optional<double>(std::get<double>(st.column(9)))
                                                  : std::nullopt;
        // group_concat skips NULLs and is NULL when no request named a model; the log's list is
        // then kept.
        if (auto models = text_of(st.column(11))) row->models = models;
        row->unpriced_models = std::nullopt;
        row->priced_by = "telemetry";
        row->source = "telemetry";
        row->refreshed_at = text_of(st.column(12)).value_or(row->refreshed_at);
    }
    return rows;
}

std::optional<std::string> Store::ledger_completed_day(const std::string& slug) {
    Locked locked = lock();
    Statement st(locked, "SELECT completed_day FROM ledger_sweeps WHERE slug = ?");
    st.bind(1, slug);
    // No row means no sweep was recorded for this slug.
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

void Store::set_ledger_completed_day(const std::string& slug, const std::string& day) {
    Locked locked = lock();
    // Replaces the slug's row whatever day it held, even a later one, and stamps swept_at with the
    // current time, which ledger_swept_at returns.
    exec(locked, "INSERT OR REPLACE INTO ledger_sweeps (slug, completed_day, swept_at) VALUES (?, ?, ?)",
         {slug, day, util::utcnow_iso()});
}

}  // namespace kestrova::recording
