// The team's day sums: what one device's days add to them, and the difference an upload makes.
#include "server/storage_parts.h"

#include <algorithm>

#include "util/json_text.h"
#include "util/numbers.h"

namespace kestrova::server::storage_detail {

namespace {

void add_day(TeamBuckets& out, const std::string& day, const DayView& view, std::int64_t device_id, std::int64_t account_id) {
    const std::string device = std::to_string(device_id), account = std::to_string(account_id);
    for (const auto& row : view.rows) {
        for (const auto& [kind, name] : {std::pair<const char*, std::string>{"total", ""}, {"tool", row.tool},
                                         {"repo", row.repo.value_or("")}, {"model", row.model.value_or("")},
                                         {"account", account}, {"device", device}}) {
            TeamSums& b = out[TeamKey(kind, day, name)];
            b.rows += 1;
            (row.is_live ? b.live_cost : b.cost) += row.cost_usd.value_or(0);
            b.tokens = util::saturating_add(b.tokens, row.tokens_total.value_or(0));
        }
    }
}

bool fold_before(const StoredRecord& a, const StoredRecord& b) {
    return std::tuple(!a.r.started_at, a.r.started_at.value_or(""), a.r.agent_session_id) <
           std::tuple(!b.r.started_at, b.r.started_at.value_or(""), b.r.agent_session_id);
}

}  // namespace

StoredRecord stored_of(Row& row) {
    StoredRecord s;
    s.r.agent_session_id = as_int(row[0]);
    s.r.tool = as_text(std::move(row[1]));
    s.r.source = as_text(std::move(row[2]));
    s.r.repo = as_opt_text(std::move(row[3]));
    s.r.terminal = as_opt_text(std::move(row[4]));
    s.r.tier = as_opt_text(std::move(row[5]));
    s.r.started_at = as_opt_text(std::move(row[6]));
    s.r.ended_at = as_opt_text(std::move(row[7]));
    s.r.duration_seconds = as_opt_real(row[8]);
    s.r.tokens_total = as_opt_int(row[9]);
    s.r.cost_usd = as_opt_real(row[10]);
    s.r.models = as_opt_text(std::move(row[11]));
    s.r.enrichment_status = as_text(std::move(row[12]));
    s.r.enrichment_external_id = as_opt_text(std::move(row[13]));
    s.r.day = as_text(std::move(row[14]));
    return s;
}

DeviceDays device_days(Connection& c, std::int64_t device_id, std::int64_t account_id, const std::vector<std::string>& days) {
    DeviceDays out;
    const std::string sql = std::string("SELECT ") + FOLD_COLUMNS + " FROM records r WHERE r.day = $1 AND r.device_id = $2";
    for (const auto& day : days) {
        auto& records = out[day];
        c.query_each(sql, {day, device_id}, [&](Row& row) {
            records.push_back(stored_of(row));
            records.back().device_id = device_id;
            records.back().account_id = account_id;
        });
        std::sort(records.begin(), records.end(), fold_before);
    }
    return out;
}

DeviceDays written_over(DeviceDays days, const std::vector<const Record*>& records, std::int64_t device_id, std::int64_t account_id) {
    for (auto& [day, list] : days) {
        std::map<std::int64_t, StoredRecord> by_id;
        for (auto& s : list) by_id[s.r.agent_session_id] = std::move(s);
        for (const Record* r : records)
            if (r->day == day) by_id[r->agent_session_id] = StoredRecord{*r, device_id, {}, account_id, {}};
        list.clear();
        for (auto& [id, s] : by_id) list.push_back(std::move(s));
        std::sort(list.begin(), list.end(), fold_before);
    }
    return days;
}

TeamBuckets buckets_of(const DeviceDays& days, std::int64_t device_id, std::int64_t account_id) {
    TeamBuckets out;
    for (const auto& [day, records] : days) add_day(out, day, fold_day(records), device_id, account_id);
    return out;
}

void apply_team_deltas(Connection& c, const TeamBuckets& before, const TeamBuckets& after) {
    util::Json rows = util::Json::array();
    auto delta = [&](const TeamKey& key, const TeamSums* was, const TeamSums* now) {
        TeamSums d;
        if (now) d = *now;
        if (was) {
            d.rows -= was->rows;
            d.cost -= was->cost;
            d.live_cost -= was->live_cost;
            d.tokens -= was->tokens;
        }
        if (d.zero()) return;
        rows.push_back(util::Json::array({std::get<0>(key), std::get<1>(key), std::get<2>(key), d.rows, d.cost, d.live_cost, d.tokens}));
    };
    auto b = before.begin(), a = after.begin();
    while (b != before.end() || a != after.end()) {
        if (a == after.end() || (b != before.end() && b->first < a->first)) {
            delta(b->first, &b->second, nullptr);
            ++b;
        } else if (b == before.end() || a->first < b->first) {
            delta(a->first, nullptr, &a->second);
            ++a;
        } else {
            delta(a->first, &b->second, &a->second);
            ++a;
            ++b;
        }
    }
    if (rows.empty()) return;
    static const std::string sqlite_sql =
        "INSERT INTO team_days (kind, day, name, row_count, cost, live_cost, tokens) SELECT value ->> 0, value ->> 1, "
        "value ->> 2, value ->> 3, value ->> 4, value ->> 5, value ->> 6 FROM json_each($1) WHERE true "
        "ON CONFLICT (kind, day, name) DO UPDATE SET row_count = team_days.row_count + excluded.row_count, "
        "cost = team_days.cost + excluded.cost, live_cost = team_days.live_cost + excluded.live_cost, "
        "tokens = team_days.tokens + excluded.tokens";
    static const std::string postgres_sql =
        "INSERT INTO team_days (kind, day, name, row_count, cost, live_cost, tokens) SELECT e ->> 0, e ->> 1, e ->> 2, "
        "(e ->> 3)::bigint, (e ->> 4)::double precision, (e ->> 5)::double precision, (e ->> 6)::bigint "
        "FROM json_array_elements($1::json) e "
        "ON CONFLICT (kind, day, name) DO UPDATE SET row_count = team_days.row_count + excluded.row_count, "
        "cost = team_days.cost + excluded.cost, live_cost = team_days.live_cost + excluded.live_cost, "
        "tokens = team_days.tokens + excluded.tokens";
    c.query(c.backend() == Backend::Sqlite ? sqlite_sql : postgres_sql, {rows.dump()});
}

}  // namespace kestrova::server::storage_detail
