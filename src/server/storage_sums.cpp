// The team's day sums: what one device's days add to them, and the difference an upload makes.
#include "server/storage_parts.h"

#include <algorithm>

#include "util/json_text.h"
#include "util/numbers.h"

namespace kestrova::server::storage_detail {

namespace {

// Each row of the folded view is counted once under each of the six kinds, so within a day the row
// counts of any one kind's names add up to the "total" row. A row of tool "x" with no repo lands
// in ("total", day, ""), ("tool", day, "x"), ("repo", day, "") and so on.
void add_day(TeamBuckets& out, const std::string& day, const DayView& view, std::int64_t device_id, std::int64_t account_id) {
    const std::string device = std::to_string(device_id), account = std::to_string(account_id);
    for (const auto& row : view.rows) {
        // A missing repo or model is counted under the empty name rather than skipped, which keeps
        // those kinds adding up to the total. The kind is part of the key, so these empty names
        // never mix with the total's.
        for (const auto& [kind, name] : {std::pair<const char*, std::string>{"total", ""}, {"tool", row.tool},
                                         {"repo", row.repo.value_or("")}, {"model", row.model.value_or("")},
                                         {"account", account}, {"device", device}}) {
            // A key met for the first time starts from zeroed sums.
            TeamSums& b = out[TeamKey(kind, day, name)];
            b.rows += 1;
            (row.is_live ? b.live_cost : b.cost) += row.cost_usd.value_or(0);
            // A row without a token count, like one without a cost, still counts as a row and adds
            // 0 here.
            b.tokens = util::saturating_add(b.tokens, row.tokens_total.value_or(0));
        }
    }
}

// The C++ twin of FOLD_ORDER. False sorts before true, so records with no start come last, and the
// session id breaks ties: sessions 7 and 3 both started at "09:00" and session 1 with no start
// give 3, 7, 1. A session occurs once per device and day, so no two records of such a list compare
// equal and the unstable std::sort still gives one fixed order.
bool fold_before(const StoredRecord& a, const StoredRecord& b) {
    return std::tuple(!a.r.started_at, a.r.started_at.value_or(""), a.r.agent_session_id) <
           std::tuple(!b.r.started_at, b.r.started_at.value_or(""), b.r.agent_session_id);
}

// The rows of a JSON array of [kind, name, day, rows, cost, live cost, tokens], as a table d.
std::string delta_table(Backend b) {
    // SQLite's ->> hands back numbers as numbers, so nothing is cast here. The positions must
    // match the arrays apply_running_deltas builds, where the name comes before the day.
    if (b == Backend::Sqlite)
        return "(SELECT value ->> 0 AS kind, value ->> 1 AS name, value ->> 2 AS day, value ->> 3 AS row_count, "
               "value ->> 4 AS cost, value ->> 5 AS live_cost, value ->> 6 AS tokens FROM json_each($1)) d";
    return "(SELECT e ->> 0 AS kind, e ->> 1 AS name, e ->> 2 AS day, (e ->> 3)::bigint AS row_count, "
           "(e ->> 4)::double precision AS cost, (e ->> 5)::double precision AS live_cost, (e ->> 6)::bigint AS tokens "
           "FROM json_array_elements($1::json) e) d";
}

// The day sums' differences (team_days rows: kind, day, name, ...) added to the running sums.
// The names' rows come first and in key order: on PostgreSQL each holds its name's running
// sums for this upload alone until it is done, so no two uploads work on one name at once.
// Then, whatever the days: a day a name had no running sum yet starts from the sum before it,
// and every running sum from a changed day on grows by the differences of the days up to it.
void apply_running_deltas(Connection& c, const util::Json& day_rows) {
    struct Name {
        // The earliest and latest day this upload changes for the name, compared as text, so the
        // text order of days must be their date order.
        std::string first, last;
        TeamSums sums;
    };
    // The sorted map is what puts the names' rows in key order.
    std::map<std::pair<std::string, std::string>, Name> names;
    util::Json deltas = util::Json::array();
    for (const auto& r : day_rows) {
        const std::string kind = r[0].get<std::string>();
        // "total" and "device" have day sums only.
        if (!running_kind(kind)) continue;
        const std::string day = r[1].get<std::string>(), name = r[2].get<std::string>();
        // A new entry's first and last are empty strings, and an empty string sorts before every
        // day. Without the test of made, first would stay empty.
        auto [it, made] = names.try_emplace({kind, name});
        Name& n = it->second;
        if (made || day < n.first) n.first = day;
        if (made || day > n.last) n.last = day;
        n.sums.rows += r[3].get<std::int64_t>();
        n.sums.cost += r[4].get<double>();
        n.sums.live_cost += r[5].get<double>();
        n.sums.tokens += r[6].get<std::int64_t>();
        // Day and name change places here: day_rows follows the key of team_days, the deltas that
        // of team_running.
        deltas.push_back(util::Json::array({kind, name, day, r[3], r[4], r[5], r[6]}));
    }
    if (names.empty()) return;
    const bool lite = c.backend() == Backend::Sqlite;
    util::Json name_rows = util::Json::array();
    for (const auto& [key, n] : names)
        name_rows.push_back(util::Json::array({key.first, key.second, n.first, n.last, n.sums.rows, n.sums.cost, n.sums.live_cost, n.sums.tokens}));
    // WHERE true keeps SQLite from reading the ON of ON CONFLICT as a join condition. The stored
    // first and last day only ever widen: a difference that takes a day's sums back to zero does
    // not narrow them.
    static const std::string names_sqlite =
        "INSERT INTO team_names (kind, name, first_day, last_day, row_count, cost, live_cost, tokens) SELECT value ->> 0, "
        "value ->> 1, value ->> 2, value ->> 3, value ->> 4, value ->> 5, value ->> 6, value ->> 7 FROM json_each($1) WHERE true "
        "ON CONFLICT (kind, name) DO UPDATE SET first_day = MIN(team_names.first_day, excluded.first_day), "
        "last_day = MAX(team_names.last_day, excluded.last_day), row_count = team_names.row_count + excluded.row_count, "
        "cost = team_names.cost + excluded.cost, live_cost = team_names.live_cost + excluded.live_cost, "
        "tokens = team_names.tokens + excluded.tokens";
    static const std::string names_postgres =
        "INSERT INTO team_names (kind, name, first_day, last_day, row_count, cost, live_cost, tokens) SELECT e ->> 0, "
        "e ->> 1, e ->> 2, e ->> 3, (e ->> 4)::bigint, (e ->> 5)::double precision, (e ->> 6)::double precision, "
        "(e ->> 7)::bigint FROM json_array_elements($1::json) e "
        "ON CONFLICT (kind, name) DO UPDATE SET first_day = LEAST(team_names.first_day, excluded.first_day), "
        "last_day = GREATEST(team_names.last_day, excluded.last_day), row_count = team_names.row_count + excluded.row_count, "
        "cost = team_names.cost + excluded.cost, live_cost = team_names.live_cost + excluded.live_cost, "
        "tokens = team_names.tokens + excluded.tokens";
    c.query(lite ? names_sqlite : names_postgres, {name_rows.dump()});
    // A new day's row first holds the sums before it; the growth below adds its own.
    auto start = [](Backend b) {
        // Must run before the growth, which updates existing rows only. Say a name's rows run to 5
        // on day 1 and 8 on day 3, and an upload adds 2 on day 2 and 1 on day 3. Day 2 is inserted
        // with 5, the sum at the latest earlier day; day 3 has a row and is left alone. A day with
        // nothing before it starts from 0.
        return "INSERT INTO team_running (kind, name, day, row_count, cost, live_cost, tokens) SELECT d.kind, d.name, d.day, "
               "COALESCE(p.row_count, 0), COALESCE(p.cost, 0), COALESCE(p.live_cost, 0), COALESCE(p.tokens, 0) FROM " +
               delta_table(b) +
               " LEFT JOIN team_running p ON p.kind = d.kind AND p.name = d.name AND p.day = (SELECT MAX(q.day) FROM "
               "team_running q WHERE q.kind = d.kind AND q.name = d.name AND q.day < d.day) WHERE true "
               "ON CONFLICT (kind, name, day) DO NOTHING";
    };
    auto grow = [](Backend b) {
        // Continuing that example, day 2 grows by 2 to 7, and day 3 by 2 + 1 to 11. The GROUP BY
        // matters: an UPDATE ... FROM applies only one matching row to each target, so the
        // differences of several days must be summed into one row first.
        return "UPDATE team_running SET row_count = team_running.row_count + s.row_count, cost = team_running.cost + s.cost, "
               "live_cost = team_running.live_cost + s.live_cost, tokens = team_running.tokens + s.tokens FROM "
               "(SELECT t.kind AS kind, t.name AS name, t.day AS day, SUM(d.row_count) AS row_count, SUM(d.cost) AS cost, "
               "SUM(d.live_cost) AS live_cost, SUM(d.tokens) AS tokens FROM " + delta_table(b) +
               " JOIN team_running t ON t.kind = d.kind AND t.name = d.name AND t.day >= d.day GROUP BY t.kind, t.name, t.day) s "
               "WHERE team_running.kind = s.kind AND team_running.name = s.name AND team_running.day = s.day";
    };
    static const std::string grow_sqlite = grow(Backend::Sqlite), grow_postgres = grow(Backend::Postgres);
    static const std::string start_sqlite = start(Backend::Sqlite), start_postgres = start(Backend::Postgres);
    const std::string text = deltas.dump();
    c.query(lite ? start_sqlite : start_postgres, {text});
    c.query(lite ? grow_sqlite : grow_postgres, {text});
}

}  // namespace

// Columns are read by position, so this list and FOLD_COLUMNS must change together. Texts are
// moved out of the row, so a caller can't read them again afterwards. Device and account are left
// for the caller to fill in.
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
    s.r.tokens.total = as_opt_int(row[9]);
    s.r.cost_usd = as_opt_real(row[10]);
    s.r.models = as_opt_text(std::move(row[11]));
    s.r.enrichment_status = as_text(std::move(row[12]));
    s.r.enrichment_external_id = as_opt_text(std::move(row[13]));
    // The last of FOLD_COLUMNS; records_between reads its own extra columns from 15 on.
    s.r.day = as_text(std::move(row[14]));
    return s;
}

DeviceDays device_days(Connection& c, std::int64_t device_id, std::int64_t account_id, const std::vector<std::string>& days) {
    DeviceDays out;
    // No status is filtered out here, unlike in records_between: what counts is left to fold_day.
    const std::string sql = std::string("SELECT ") + FOLD_COLUMNS + " FROM records r WHERE r.day = $1 AND r.device_id = $2";
    for (const auto& day : days) {
        // Makes the day's entry even when nothing is stored for it. written_over walks only the
        // days in this map, so without the entry a day's first records would never reach the sums.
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

// Mirrors the upsert's conflict key in memory: with sessions 1 and 2 stored and 2 and 3 uploaded,
// the day ends with the old 1 and the new 2 and 3. Records of a day absent from `days` are
// ignored.
DeviceDays written_over(DeviceDays days, const std::vector<const Record*>& records, std::int64_t device_id, std::int64_t account_id) {
    for (auto& [day, list] : days) {
        std::map<std::int64_t, StoredRecord> by_id;
        for (auto& s : list) by_id[s.r.agent_session_id] = std::move(s);
        // Uploaded records come in whole, while those read back hold FOLD_COLUMNS alone. A fold
        // that used any other column would sum a record differently now than when the next upload
        // reads it back as "before".
        for (const Record* r : records)
            if (r->day == day) by_id[r->agent_session_id] = StoredRecord{*r, device_id, {}, account_id, {}};
        list.clear();
        for (auto& [id, s] : by_id) list.push_back(std::move(s));
        // The map yields session id order, which is not the fold's order.
        std::sort(list.begin(), list.end(), fold_before);
    }
    return days;
}

// Both the before and the after state pass through here, so rows the upload leaves alone cancel
// out in the difference.
TeamBuckets buckets_of(const DeviceDays& days, std::int64_t device_id, std::int64_t account_id) {
    TeamBuckets out;
    for (const auto& [day, records] : days) add_day(out, day, fold_day(records), device_id, account_id);
    return out;
}

void apply_team_deltas(Connection& c, const TeamBuckets& before, const TeamBuckets& after, bool running) {
    util::Json rows = util::Json::array();
    // A null `was` is a bucket that is new and a null `now` one that is gone, whose sums are taken
    // away in full. A row going from live at 2.0 to final at 2.5 gives rows 0, cost +2.5 and live
    // cost -2.0.
    auto delta = [&](const TeamKey& key, const TeamSums* was, const TeamSums* now) {
        TeamSums d;
        if (now) d = *now;
        if (was) {
            d.rows -= was->rows;
            d.cost -= was->cost;
            d.live_cost -= was->live_cost;
            d.tokens -= was->tokens;
        }
        // Uploading the same records again changes no bucket, so no shared row is written.
        if (d.zero()) return;
        rows.push_back(util::Json::array({std::get<0>(key), std::get<1>(key), std::get<2>(key), d.rows, d.cost, d.live_cost, d.tokens}));
    };
    // Both maps are sorted by the same key, so one pass pairs them up, as in a merge. The end
    // checks come first because neither iterator may be read once its map is used up.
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
    // The conflict branch adds instead of replacing, since other devices' shares are in the same
    // rows. A bucket that falls to nothing stays as a row of zeros.
    static const std::string sqlite_sql =
        "INSERT INTO team_days (kind, day, name, row_count, cost, live_cost, tokens) SELECT value ->> 0, value ->> 1, "
        "value ->> 2, value ->> 3, value ->> 4, value ->> 5, value ->> 6 FROM json_each($1) WHERE true "
        "ON CONFLICT (kind, day, name) DO UPDATE SET row_count = team_days.row_count + excluded.row_count, "
        "cost = team_days.cost + excluded.cost, live_cost = team_days.live_cost + excluded.live_cost, "
        "tokens = team_days.tokens + excluded.tokens";
    // PostgreSQL's ->> always gives text, hence the casts on the numbers.
    static const std::string postgres_sql =
        "INSERT INTO team_days (kind, day, name, row_count, cost, live_cost, tokens) SELECT e ->> 0, e ->> 1, e ->> 2, "
        "(e ->> 3)::bigint, (e ->> 4)::double precision, (e ->> 5)::double precision, (e ->> 6)::bigint "
        "FROM json_array_elements($1::json) e "
        "ON CONFLICT (kind, day, name) DO UPDATE SET row_count = team_days.row_count + excluded.row_count, "
        "cost = team_days.cost + excluded.cost, live_cost = team_days.live_cost + excluded.live_cost, "
        "tokens = team_days.tokens + excluded.tokens";
    c.query(c.backend() == Backend::Sqlite ? sqlite_sql : postgres_sql, {rows.dump()});
    // PostgreSQL reads a range from the day sums alone: under a full load, keeping running sums
    // there held every upload behind the one before on the names all uploads share.
    if (running && c.backend() == Backend::Sqlite) apply_running_deltas(c, rows);
}

}  // namespace kestrova::server::storage_detail
