// The whole team's figures, summed in the database from the team's day sums.
#include "server/storage.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "fold/rules.h"
#include "server/storage_parts.h"
#include "util/numbers.h"

namespace kestrova::server {
namespace {

void largest_first(std::vector<std::pair<std::string, Bucket>>& buckets) {
    std::stable_sort(buckets.begin(), buckets.end(), [](const auto& a, const auto& b) { return a.second.cost > b.second.cost; });
}

std::map<std::string, std::string> account_emails(Connection& c) {
    std::map<std::string, std::string> out;
    for (const auto& r : c.query("SELECT id, email FROM accounts")) out[std::to_string(as_int(r[0]))] = as_text(r[1]);
    return out;
}

}  // namespace

RangeView Storage::team_range(const std::string& from, const std::string& to, std::size_t top_folders) {
    auto c = pool_.acquire();
    RangeView v;
    v.from = from;
    v.to = to;
    for (const auto& r : c->query("SELECT day, row_count, cost, live_cost, tokens FROM team_days WHERE kind = 'total' "
                                  "AND day >= $1 AND day <= $2 AND row_count > 0 ORDER BY day",
                                  {from, to})) {
        const Bucket b{as_int(r[1]), as_opt_real(r[2]).value_or(0) + as_opt_real(r[3]).value_or(0), as_int(r[4])};
        v.per_day.emplace_back(as_text(r[0]), b);
        v.totals.session_count += b.count;
        v.totals.total_cost += fold::round4(as_opt_real(r[2]).value_or(0));
        v.totals.live_cost_total += fold::round4(as_opt_real(r[3]).value_or(0));
        v.totals.total_tokens = util::saturating_add(v.totals.total_tokens, b.tokens);
    }
    v.totals.total_cost = fold::round4(v.totals.total_cost);
    v.totals.live_cost_total = fold::round4(v.totals.live_cost_total);
    const auto emails = account_emails(*c);
    // Each name's range from its running sums: through `to` (its all-days sums when it has none
    // after) less through the day before `from` (nothing when it began in the range), so a
    // name costs at most two look-ups whatever the days. Only the largest folders leave the
    // database, with the sum of all of them.
    const std::string top = std::to_string(top_folders);
    // The look-ups by name: PostgreSQL would rather hash all running sums than look each up, so
    // there each is a lateral query of one row.
    const std::string joins = c->backend() == Backend::Sqlite
        ? "LEFT JOIN team_running b ON b.kind = n.kind AND b.name = n.name AND b.day = CASE WHEN n.last_day > $2 THEN "
          "(SELECT MAX(q.day) FROM team_running q WHERE q.kind = n.kind AND q.name = n.name AND q.day <= $2) END "
          "LEFT JOIN team_running a ON a.kind = n.kind AND a.name = n.name AND a.day = CASE WHEN n.first_day < $1 THEN "
          "(SELECT MAX(q.day) FROM team_running q WHERE q.kind = n.kind AND q.name = n.name AND q.day < $1) END "
        : "LEFT JOIN LATERAL (SELECT q.row_count, q.cost, q.live_cost, q.tokens FROM team_running q WHERE n.last_day > $2 "
          "AND q.kind = n.kind AND q.name = n.name AND q.day <= $2 ORDER BY q.day DESC LIMIT 1) b ON true "
          "LEFT JOIN LATERAL (SELECT q.row_count, q.cost, q.live_cost, q.tokens FROM team_running q WHERE n.first_day < $1 "
          "AND q.kind = n.kind AND q.name = n.name AND q.day < $1 ORDER BY q.day DESC LIMIT 1) a ON true ";
    std::vector<Row> sums;
    if (c->backend() == Backend::Postgres) {
        sums = c->query("SELECT kind, name, SUM(row_count), SUM(cost + live_cost), SUM(tokens), 1 FROM team_days "
                        "WHERE kind IN ('account', 'tool', 'repo', 'model') AND day >= $1 AND day <= $2 "
                        "GROUP BY kind, name HAVING SUM(row_count) > 0",
                        {from, to});
    } else sums = c->query(
        "WITH s AS MATERIALIZED (SELECT n.kind, n.name, "
        "(CASE WHEN n.last_day <= $2 THEN n.row_count ELSE COALESCE(b.row_count, 0) END) - COALESCE(a.row_count, 0) AS row_count, "
        "(CASE WHEN n.last_day <= $2 THEN n.cost + n.live_cost ELSE COALESCE(b.cost + b.live_cost, 0) END) "
        "- COALESCE(a.cost + a.live_cost, 0) AS cost, "
        "(CASE WHEN n.last_day <= $2 THEN n.tokens ELSE COALESCE(b.tokens, 0) END) - COALESCE(a.tokens, 0) AS tokens "
        "FROM team_names n " + joins +
        "WHERE n.kind IN " + std::string(storage_detail::RUNNING_KINDS) + " AND n.first_day <= $2 AND n.last_day >= $1) "
        // the largest folders, the other kinds whole, and all folders summed (name NULL)
        "SELECT * FROM (SELECT kind, name, row_count, cost, tokens, 1 FROM s WHERE kind = 'repo' AND row_count > 0 "
        "ORDER BY cost DESC, name LIMIT " + top + ") t "
        "UNION ALL SELECT kind, name, row_count, cost, tokens, 1 FROM s WHERE kind <> 'repo' AND row_count > 0 "
        "UNION ALL SELECT 'repo', NULL, SUM(row_count), SUM(cost), SUM(tokens), COUNT(*) FROM s WHERE kind = 'repo' AND row_count > 0",
        {from, to});
    std::int64_t all_repos = 0;
    Bucket all_repo;
    for (auto& r : sums) {
        const std::string kind = as_text(r[0]);
        if (std::holds_alternative<std::monostate>(r[1])) {
            all_repos = as_int(r[5]);
            all_repo = Bucket{as_opt_int(r[2]).value_or(0), as_opt_real(r[3]).value_or(0), as_opt_int(r[4]).value_or(0)};
            continue;
        }
        std::string name = as_text(std::move(r[1]));
        const Bucket b{as_int(r[2]), as_opt_real(r[3]).value_or(0), as_int(r[4])};
        if (kind == "account") {
            auto e = emails.find(name);
            v.per_account.emplace_back(e == emails.end() ? name : e->second, b);
        } else if (kind == "tool") {
            v.per_tool.emplace_back(std::move(name), b);
        } else if (kind == "repo") {
            v.per_repo.emplace_back(std::move(name), b);
        } else {
            v.per_model.emplace_back(std::move(name), b);
        }
    }
    if (c->backend() == Backend::Postgres) {  // every folder came: the largest kept, the rest summed
        all_repos = static_cast<std::int64_t>(v.per_repo.size());
        all_repo = {};
        for (const auto& [name, b] : v.per_repo) {
            all_repo.count += b.count;
            all_repo.cost += b.cost;
            all_repo.tokens += b.tokens;
        }
        std::sort(v.per_repo.begin(), v.per_repo.end(), [](const auto& a, const auto& b) {
            return a.second.cost != b.second.cost ? a.second.cost > b.second.cost : a.first < b.first;
        });
        if (v.per_repo.size() > top_folders) v.per_repo.resize(top_folders);
    }
    // The folders past those listed: all of them less those.
    v.other_repos = all_repos - static_cast<std::int64_t>(v.per_repo.size());
    if (v.other_repos > 0) {
        v.other_repo = all_repo;
        for (const auto& [name, b] : v.per_repo) {
            v.other_repo.count -= b.count;
            v.other_repo.cost -= b.cost;
            v.other_repo.tokens -= b.tokens;
        }
    } else {
        v.other_repos = 0;
    }
    v.totals.active_tools = static_cast<std::int64_t>(v.per_tool.size());
    for (auto* b : {&v.per_account, &v.per_tool, &v.per_repo, &v.per_model}) largest_first(*b);
    for (const auto& r : c->query("SELECT day, name, cost + live_cost FROM team_days WHERE kind = 'tool' AND day >= $1 "
                                  "AND day <= $2 AND row_count > 0 ORDER BY day, name",
                                  {from, to})) {
        const std::string day = as_text(r[0]);
        if (v.per_day_tool.empty() || v.per_day_tool.back().first != day) v.per_day_tool.emplace_back(day, std::vector<std::pair<std::string, double>>{});
        v.per_day_tool.back().second.emplace_back(as_text(r[1]), as_opt_real(r[2]).value_or(0));
    }
    return v;
}

DayView Storage::team_day(const std::string& day) {
    auto c = pool_.acquire();
    DayView v;
    const auto totals = c->query("SELECT row_count, cost, live_cost, tokens FROM team_days WHERE kind = 'total' AND day = $1 AND name = ''", {day});
    if (!totals.empty()) {
        v.totals.session_count = as_int(totals[0][0]);
        v.totals.total_cost = fold::round4(as_opt_real(totals[0][1]).value_or(0));
        v.totals.live_cost_total = fold::round4(as_opt_real(totals[0][2]).value_or(0));
        v.totals.total_tokens = as_int(totals[0][3]);
    }
    const auto emails = account_emails(*c);
    std::map<std::string, std::string> devices;
    for (auto& r : c->query("SELECT id, platform, label, hostname FROM devices"))
        devices[std::to_string(as_int(r[0]))] = device_name(as_int(r[0]), as_text(r[1]), as_opt_text(r[2]), as_opt_text(r[3]));
    for (auto& r : c->query("SELECT kind, name, row_count, cost + live_cost, tokens FROM team_days "
                            "WHERE kind IN ('account', 'device', 'tool') AND day = $1 AND row_count > 0 ORDER BY kind, name",
                            {day})) {
        const std::string kind = as_text(r[0]);
        std::string name = as_text(std::move(r[1]));
        const Bucket b{as_int(r[2]), as_opt_real(r[3]).value_or(0), as_int(r[4])};
        if (kind == "account") {
            auto e = emails.find(name);
            v.per_account.emplace_back(e == emails.end() ? name : e->second, b);
        } else if (kind == "device") {
            v.per_device.emplace_back(name, b);  // named below, by id first
        } else {
            v.per_tool.emplace_back(std::move(name), b);
        }
    }
    v.totals.active_tools = static_cast<std::int64_t>(v.per_tool.size());
    std::vector<std::pair<std::int64_t, std::string>> named;
    for (const auto& [id, b] : v.per_device) {
        const auto d = devices.find(id);
        named.emplace_back(std::strtoll(id.c_str(), nullptr, 10), d == devices.end() ? id : d->second);
    }
    const auto names = distinct_device_names(named);
    for (std::size_t i = 0; i < names.size(); ++i) v.per_device[i].first = names[i];
    for (auto* b : {&v.per_account, &v.per_device, &v.per_tool}) largest_first(*b);
    return v;
}

}  // namespace kestrova::server