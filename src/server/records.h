// What the agent uploads, how it is checked, and how a day's records fold into the rows and
// totals the local dashboard would show for the same day.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_text.h"
#include "util/token_counts.h"

namespace kestrova::server {

// One element of an upload's "sessions" array, with the local day it belongs to.
struct Record {
    std::int64_t agent_session_id = 0;
    std::string tool;
    std::string source;
    std::optional<std::string> external_id, repo, terminal, command, tier, started_at, ended_at;
    std::optional<double> duration_seconds;
    util::OptionalTokenCounts tokens;
    std::optional<double> cost_usd;
    std::optional<std::int64_t> messages;
    std::optional<double> api_equivalent_usd;
    std::optional<std::string> models;
    std::string enrichment_status;
    std::optional<std::string> enrichment_source, enrichment_external_id, enriched_at;
    // The local day the agent files the record under ("day"); from an agent that sends none, the
    // server's local date of `started_at` (of `ended_at`, or of the upload, when a conversation
    // record has no start). Part of the record's key: one conversation uploaded for two days
    // keeps both days, and a later upload of a day replaces that day only.
    std::string day;
};

class BadUpload : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct UploadLimits {
    std::size_t max_records = 20000;
    std::size_t max_text = 4096;  // characters of any one text field
};

// A request body as a JSON value, refusing a key given twice in one object (which one would
// win is up to the parser): throws BadUpload naming the key, or saying the body is not JSON.
util::Json parse_body_json(std::string_view body);

// A text cell of a CSV export that a spreadsheet would run as a formula (it begins with "=",
// "+", "-", "@", a tab or a carriage return) gets a leading "'"; others stay as they are.
std::string spreadsheet_safe(std::string_view cell);

// One plan-limit window as a device last saw it: the upload's optional "limits".
struct DeviceLimit {
    std::string tool, window;  // "claude", "five_hour"
    double used_percent = 0;
    std::optional<std::int64_t> resets_at, full_at;  // Unix seconds
    std::int64_t observed_at = 0;
};

// Parses and checks a whole upload body; throws BadUpload with the reason for the first fault.
// `today` is the day for records that carry no time at all. The device's plan limits go to
// `device_limits` when given: leniently, an entry that does not read is left out (agents before
// them send none, and a fault there must not cost the records).
std::vector<Record> parse_upload(std::string_view body, const std::string& today, const UploadLimits& limits = {},
                                 std::vector<DeviceLimit>* device_limits = nullptr);

// A record as stored, with the device and account it came from.
struct StoredRecord {
    Record r;
    std::int64_t device_id = 0;
    std::string device_name;
    std::int64_t account_id = 0;
    std::string account_email;
};

// One displayed row: a session, or every record of one conversation on one device.
struct DayRow {
    std::string tool;  // surface-qualified, as the local dashboard names it
    std::int64_t device_id = 0;
    std::string device_name;
    std::int64_t account_id = 0;
    std::string account_email;
    std::optional<std::string> repo, model, tier, terminal, started_at, ended_at, conversation_id;
    std::optional<double> duration_seconds;
    std::optional<std::int64_t> tokens_total;
    std::optional<double> cost_usd;
    bool is_live = false;
    std::string status, display_status;
    int sessions = 1;
};

struct Totals {
    std::int64_t session_count = 0;
    double total_cost = 0;       // rows that are not live
    double live_cost_total = 0;  // live rows
    std::int64_t total_tokens = 0;
    std::int64_t active_tools = 0;
};

struct Bucket {
    std::int64_t count = 0;
    double cost = 0;  // final and live
    std::int64_t tokens = 0;
};

struct DayView {
    std::vector<DayRow> rows;
    Totals totals;
    std::vector<std::pair<std::string, Bucket>> per_tool;     // first-appearance order
    std::vector<std::pair<std::string, Bucket>> per_device;   // device name
    std::vector<std::pair<std::string, Bucket>> per_account;  // account email
};

// Machines' names made unique for a list of them: a name two machines share is followed by
// each one's number ("laptop #3", "laptop #7"). `named` holds (device id, name).
std::vector<std::string> distinct_device_names(const std::vector<std::pair<std::int64_t, std::string>>& named);

// Folds a day's stored records (ordered by device, then start) the way the local dashboard does:
// noise and superseded records are hidden, each device's records of one conversation become one
// row counted at its freshest record, and rows with nothing to show are dropped.
DayView fold_day(std::span<const StoredRecord> records);

// A range of days: each day folded as above, then summed.
struct RangeView {
    std::string from, to;
    Totals totals;
    // Largest cost first (the days in date order).
    std::vector<std::pair<std::string, Bucket>> per_day, per_account, per_tool, per_repo, per_model;
    // When per_repo holds only the largest folders: how many more there are, and their sums.
    std::int64_t other_repos = 0;
    Bucket other_repo;
    std::vector<std::pair<std::string, DayRow>> rows;  // (day, row), as each day shows them
    // Each day's cost by tool (final and live), days in date order, tools by name.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>> per_day_tool;
};

// Why from..to is not a range the team view takes (YYYY-MM-DD each, from first, 366 days at
// most), or nullopt.
std::optional<std::string> range_error(const std::string& from, const std::string& to);

// `records` ordered by day, then as fold_day takes them.
RangeView fold_range(const std::string& from, const std::string& to, const std::vector<StoredRecord>& records);

// One line per row: date, account, device, tool, repo, model, sessions, tokens, cost_usd, live;
// a header first; RFC 4180 quoting, numbers unformatted.
std::string range_csv(const RangeView& view);

}  // namespace kestrova::server
