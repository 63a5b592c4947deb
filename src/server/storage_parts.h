// What the storage's files share: how a record is read back for folding, and the team's day
// sums an upload (and the migration that made them) keeps up to date.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "server/db.h"
#include "server/records.h"

namespace kestrova::server::storage_detail {

// What the day's fold reads of a record, and no more.
constexpr const char* FOLD_COLUMNS =
    "r.agent_session_id, r.tool, r.source, r.repo, r.terminal, r.tier, r.started_at, r.ended_at, r.duration_seconds, "
    "r.tokens_total, r.cost_usd, r.models, r.enrichment_status, r.enrichment_external_id, r.day";
// The order a day's fold takes one device's records in.
constexpr const char* FOLD_ORDER = "(r.started_at IS NULL), r.started_at, r.agent_session_id";

StoredRecord stored_of(Row& row);

// The team's sums by (kind, day, name): kinds "total" (name ""), "tool", "repo", "model",
// "account" and "device" (names their ids). Costs apart: final and live.
struct TeamSums {
    std::int64_t rows = 0;
    double cost = 0, live_cost = 0;
    std::int64_t tokens = 0;
    bool zero() const { return rows == 0 && cost == 0 && live_cost == 0 && tokens == 0; }
};
using TeamKey = std::tuple<std::string, std::string, std::string>;
using TeamBuckets = std::map<TeamKey, TeamSums>;

// The kinds a range sums by name, which keep running sums (team_running, team_names).
constexpr const char* RUNNING_KINDS = "('account', 'model', 'repo', 'tool')";
inline bool running_kind(const std::string& kind) {
    return kind == "account" || kind == "model" || kind == "repo" || kind == "tool";
}

// A device's records of some days, by day, in the order a day's fold takes them. Sorted here,
// byte by byte, whatever the database's collation, so every count of the same records folds
// them alike.
using DeviceDays = std::map<std::string, std::vector<StoredRecord>>;

// The records of those days of one device, read back.
DeviceDays device_days(Connection& c, std::int64_t device_id, std::int64_t account_id, const std::vector<std::string>& days);
// The same days once `records` (of those days) are written over them.
DeviceDays written_over(DeviceDays days, const std::vector<const Record*>& records, std::int64_t device_id, std::int64_t account_id);
// One device's days as the team's sums count them.
TeamBuckets buckets_of(const DeviceDays& days, std::int64_t device_id, std::int64_t account_id);
// Adds after - before to the team's sums, in one statement, in key order (so two uploads
// touching the same sums take their locks in the same order); and to the running sums, unless
// `running` is false (the schema before them).
void apply_team_deltas(Connection& c, const TeamBuckets& before, const TeamBuckets& after, bool running = true);

}  // namespace kestrova::server::storage_detail
