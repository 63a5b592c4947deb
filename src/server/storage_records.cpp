// Uploads written, and records read back for the day views.
#include "server/storage.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>

#include "fold/rules.h"
#include "server/storage_parts.h"
#include "util/json_text.h"

namespace kestrova::server {

using namespace storage_detail;

namespace {

// The columns an upload writes, after device_id, in the order of each row of the batch.
constexpr std::string_view RECORD_COLUMNS[] = {
    "agent_session_id", "day", "tool", "source", "external_id", "repo", "terminal", "command", "tier", "started_at",
    "ended_at", "duration_seconds", "tokens_input", "tokens_output", "tokens_cache_read", "tokens_cache_creation",
    "tokens_total", "cost_usd", "messages", "api_equivalent_usd", "models", "enrichment_status", "enrichment_source",
    "enrichment_external_id", "enriched_at"};
// PostgreSQL's type of each, for the casts out of JSON text.
constexpr std::string_view RECORD_TYPES[] = {
    "bigint", "text", "text", "text", "text", "text", "text", "text", "text", "text", "text", "double precision",
    "bigint", "bigint", "bigint", "bigint", "bigint", "double precision", "bigint", "double precision", "text", "text",
    "text", "text", "text"};
static_assert(std::size(RECORD_COLUMNS) == std::size(RECORD_TYPES));

// The whole upload in one statement: its rows travel as one JSON array of arrays (one bound
// parameter, whatever the count), unpacked by the database itself.
std::string batch_upsert_sql(Backend b) {
    std::string cols = "device_id", select, update;
    for (std::size_t i = 0; i < std::size(RECORD_COLUMNS); ++i) {
        const std::string col(RECORD_COLUMNS[i]), at = std::to_string(i);
        cols += ", " + col;
        if (b == Backend::Sqlite)
            select += ", value ->> " + at;
        else
            select += ", (e ->> " + at + ")::" + std::string(RECORD_TYPES[i]);
        if (i >= 2) update += (update.empty() ? "" : ", ") + col + " = excluded." + col;
    }
    cols += ", received_at";
    update += ", received_at = excluded.received_at";
    const std::string from = b == Backend::Sqlite ? " FROM json_each($2) WHERE true" : " FROM json_array_elements($2::json) e";
    const std::string device = b == Backend::Sqlite ? "$1" : "$1::bigint";
    const std::string received = b == Backend::Sqlite ? "$3" : "$3::text";
    return "INSERT INTO records (" + cols + ") SELECT " + device + select + ", " + received + from +
           " ON CONFLICT (device_id, agent_session_id, day) DO UPDATE SET " + update;
}

util::Json json_of(const std::optional<std::string>& v) { return v ? util::Json(*v) : util::Json(nullptr); }
util::Json json_of(const std::optional<std::int64_t>& v) { return v ? util::Json(*v) : util::Json(nullptr); }
util::Json json_of(const std::optional<double>& v) { return v ? util::Json(*v) : util::Json(nullptr); }

std::string batch_rows(const std::vector<const Record*>& records) {
    util::Json rows = util::Json::array();
    for (const Record* rp : records) {
        const Record& r = *rp;
        rows.push_back(util::Json::array(
            {r.agent_session_id, r.day, r.tool, r.source, json_of(r.external_id), json_of(r.repo), json_of(r.terminal),
             json_of(r.command), json_of(r.tier), json_of(r.started_at), json_of(r.ended_at), json_of(r.duration_seconds),
             json_of(r.tokens.input), json_of(r.tokens.output), json_of(r.tokens.cache_read),
             json_of(r.tokens.cache_creation), json_of(r.tokens.total), json_of(r.cost_usd), json_of(r.messages),
             json_of(r.api_equivalent_usd), json_of(r.models), r.enrichment_status, json_of(r.enrichment_source),
             json_of(r.enrichment_external_id), json_of(r.enriched_at)}));
    }
    return rows.dump();
}

}  // namespace

std::size_t Storage::upsert_records(std::int64_t device_id, const std::vector<Record>& records,
                                    const std::string& now_iso) {
    // One row per key, the last one given winning, as one upsert after another would leave it;
    // and one key order for every upload, so two uploads of the same rows never wait on each
    // other in a circle. A deadlock or serialization failure reported anyway is retried.
    std::vector<const Record*> ordered;
    ordered.reserve(records.size());
    for (const auto& r : records) ordered.push_back(&r);
    std::stable_sort(ordered.begin(), ordered.end(), [](const Record* a, const Record* b) {
        return std::tie(a->agent_session_id, a->day) < std::tie(b->agent_session_id, b->day);
    });
    std::vector<const Record*> unique;
    unique.reserve(ordered.size());
    for (std::size_t i = 0; i < ordered.size(); ++i)
        if (i + 1 == ordered.size() || std::tie(ordered[i]->agent_session_id, ordered[i]->day) !=
                                           std::tie(ordered[i + 1]->agent_session_id, ordered[i + 1]->day))
            unique.push_back(ordered[i]);
    auto c = pool_.acquire();
    for (int attempt = 1;; ++attempt) {
        try {
            write_records(*c, device_id, unique, now_iso);
            return records.size();
        } catch (const DbError& e) {
            if (!e.retryable() || attempt == 5) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
        }
    }
}

std::size_t Storage::write_records(Connection& c, std::int64_t device_id, const std::vector<const Record*>& records,
                                   const std::string& now_iso) {
    return in_transaction(c, [&] {
        // The device's row first: on PostgreSQL it holds the device's other uploads back until
        // this one is done, so each sees the days as the one before left them.
        const auto owner = c.query(
            "UPDATE devices SET last_upload = $2, first_upload = COALESCE(first_upload, $2) WHERE id = $1 RETURNING account_id",
            {device_id, now_iso});
        if (owner.empty()) throw DbError("no device " + std::to_string(device_id));
        const auto account_id = as_int(owner[0][0]);
        std::vector<std::string> days;
        for (const Record* r : records) days.push_back(r->day);
        std::sort(days.begin(), days.end());
        days.erase(std::unique(days.begin(), days.end()), days.end());
        const auto before = device_days(c, device_id, account_id, days);
        static const std::string sqlite_sql = batch_upsert_sql(Backend::Sqlite), postgres_sql = batch_upsert_sql(Backend::Postgres);
        if (!records.empty())
            c.query(c.backend() == Backend::Sqlite ? sqlite_sql : postgres_sql, {device_id, batch_rows(records), now_iso});
        // What the upsert left, worked out here rather than read back.
        apply_team_deltas(c, buckets_of(before, device_id, account_id),
                          buckets_of(written_over(before, records, device_id, account_id), device_id, account_id));
        return records.size();
    });
}

std::vector<StoredRecord> Storage::records_for_day(const std::string& day, std::optional<std::int64_t> account_id) {
    return records_between(day, day, account_id);
}

std::vector<StoredRecord> Storage::records_between(const std::string& from, const std::string& to,
                                                   std::optional<std::int64_t> account_id) {
    auto c = pool_.acquire();
    // What the day's fold reads and no more; records it hides never leave the database.
    std::string sql = std::string("SELECT ") + FOLD_COLUMNS +
        ", d.id, d.platform, a.id, a.email, d.label, d.hostname "
        "FROM records r JOIN devices d ON d.id = r.device_id JOIN accounts a ON a.id = d.account_id "
        "WHERE r.day >= $1 AND r.day <= $2 AND r.enrichment_status NOT IN ($3";
    std::vector<Value> params{from, to, std::string("superseded")};
    for (const auto status : fold::NOISE_STATUSES) {
        params.emplace_back(std::string(status));
        sql += ", $" + std::to_string(params.size());
    }
    sql += ")";
    if (account_id) {
        params.emplace_back(*account_id);
        sql += " AND a.id = $" + std::to_string(params.size());
    }
    sql += std::string(" ORDER BY r.day, a.id, d.id, ") + FOLD_ORDER;
    auto rows = c->query(sql, params);
    std::vector<StoredRecord> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        StoredRecord s = stored_of(row);
        s.device_id = as_int(row[15]);
        s.device_name = device_name(s.device_id, as_text(row[16]), as_opt_text(std::move(row[19])), as_opt_text(std::move(row[20])));
        s.account_id = as_int(row[17]);
        s.account_email = as_text(std::move(row[18]));
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace kestrova::server
