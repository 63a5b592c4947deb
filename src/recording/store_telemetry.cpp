// The assistants' own records of their requests.
#include <sqlite3.h>

#include "recording/store.h"
#include "recording/store_statement.h"
#include "util/time.h"

namespace kestrova::recording {

using namespace store_detail;

std::size_t Store::add_telemetry(const std::vector<TelemetryRequest>& requests) {
    if (requests.empty()) return 0;
    Locked locked = lock();
    sqlite3* db = locked.db();
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
    std::size_t added = 0;
    try {
        const std::string received = util::utcnow_iso();
        for (const auto& r : requests) {
            auto at = util::parse_instant(r.at, {util::NoOffset::Utc, true});
            if (!at) continue;
            exec(locked,
                 "INSERT OR IGNORE INTO telemetry_requests (slug, request_key, conversation_id, day, at, model, "
                 "query_source, tokens_input, tokens_output, tokens_cache_read, tokens_cache_creation, cost_usd, "
                 "received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {r.slug, r.request_key, r.conversation_id, util::local_date(*at).text(), util::format_iso_utc(*at),
                  opt_value(r.model), opt_value(r.query_source), r.tokens.input, r.tokens.output,
                  r.tokens.cache_read, r.tokens.cache_creation, r.cost_usd ? Value{*r.cost_usd} : Value{}, received});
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
    st.bind(1, day.text());
    while (st.step()) {
        TelemetryRequest r;
        r.slug = text_of(st.column(0)).value_or("");
        r.conversation_id = text_of(st.column(1)).value_or("");
        r.request_key = text_of(st.column(2)).value_or("");
        r.at = text_of(st.column(3)).value_or("");
        r.model = text_of(st.column(4));
        r.query_source = text_of(st.column(5));
        read_kinds(st, 6, r.tokens);
        r.tokens.total = util::kinds_sum(r.tokens);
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
    if (!st.step()) return std::nullopt;
    return text_of(st.column(0));
}

}  // namespace kestrova::recording
