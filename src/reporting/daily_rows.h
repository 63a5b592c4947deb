// The one computation of which stored sessions count as a day's usage and with which figures:
// the day's rows without noise, the live overlay for running sessions, one display row per
// session and the per-tool roll-up. Values stay raw; formatting belongs to each consumer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fold/rules.h"
#include "recording/session_row.h"
#include "recording/store.h"
#include "reporting/live_usage.h"
#include "util/json_text.h"
#include "util/time.h"
#include "util/token_counts.h"

namespace kestrova::reporting {

using fold::DUAL_SURFACE_TOOLS;
using fold::NOISE_STATUSES;
using fold::display_status;
using fold::is_noise_status;
using fold::origin_is_desktop;
using fold::span_seconds;
using fold::surface_tool_name;

// A session's id, or "conv:<id>" for a conversation row.
using RowId = std::variant<std::int64_t, std::string>;

// The display row the dashboard, the menu and the upload all read.
struct ReportRow {
    RowId id = std::int64_t{0};
    std::string tool;
    std::optional<std::string> repo;
    std::optional<std::string> terminal;
    std::string origin = "cli";  // "desktop" or "cli"
    std::optional<std::string> command;
    std::optional<std::string> started_at;
    std::optional<std::string> ended_at;
    std::optional<double> duration_seconds;
    std::optional<std::string> model;
    util::OptionalTokenCounts tokens;
    std::optional<double> cost_usd;
    std::optional<double> api_equivalent_usd;
    bool is_live = false;
    std::string status;
    std::string display_status;
    std::optional<std::string> tier;
    std::optional<std::string> conversation_id;
    std::int64_t sessions = 1;
    // Where the row comes from: the session's stored source ("cli", "desktop", "browser"), or
    // "log" for a conversation no session carries.
    std::string source = "cli";
    // Models of the row whose tokens have no price: its cost leaves them out.
    std::vector<std::string> unpriced_models;
    // What priced the figures when a conversation-day stands behind them: "ccusage 20.0.24", or
    // "ccusage 20.0.24 + prices.json" when the user's prices were used.
    std::optional<std::string> priced_by;
    // The git branch the session started on, when it started in a working tree.
    std::optional<std::string> branch;
    // The duration is the log's first-to-last span: no process that ran the conversation was seen.
    bool duration_from_log = false;

    // The 23 keys of the day's rows, then source, unpriced_models, priced_by, branch and
    // duration_from_log.
    util::Json to_json() const;
    // The text json_text(to_json()) gives, appended to `out` without building the tree.
    void append_json(std::string& out) const;
    bool operator==(const ReportRow&) const = default;
};

// The rows a command line asks for: each given part matches when its text is found in the row's,
// letter case aside ("claude" finds "Claude Code CLI", "kestrel" a folder under it, "opus" any
// of a row's models). Parts not given match every row.
struct RowFilter {
    std::optional<std::string> tool, repo, model;
    bool any() const { return tool || repo || model; }
    bool matches(std::string_view tool_name, const std::optional<std::string>& repo_path,
                 const std::optional<std::string>& models) const;
};

// One tool's roll-up over display rows.
struct ToolSummary {
    std::int64_t count = 0;
    std::int64_t ongoing = 0;
    double seconds = 0;
    double final = 0;
    double live = 0;
    double cli_cost = 0;
    double desktop_cost = 0;
    bool unpriced = false;  // some row's tokens have no price: its cost leaves them out

    util::Json to_json() const;
};

// Tool name to its summary, in first-appearance order.
using ToolSummaries = std::vector<std::pair<std::string, ToolSummary>>;

struct DayRows {
    std::vector<recording::SessionRow> rows;  // oldest first
    std::int64_t hidden_noise_count = 0;
};

DayRows get_sessions_for_date(recording::Store& store, util::Day target_date, bool include_noise = false);

// Session id to the live usage of each open row that matched, asked newest first so a short,
// specific window claims its conversation before an older, wider one can.
using LiveMap = std::map<std::int64_t, usage::NormalizedUsage>;
LiveMap compute_live_overlay(const ReportContext& ctx, const std::vector<recording::SessionRow>& sessions);

ReportRow enriched_row(const recording::SessionRow& s, const usage::NormalizedUsage* live,
                       const detection::DetectorMap& detectors_by_tool);

// Where enriched_row finds the columns it reads in rows of one shape: looked up once for all the
// rows of a query, not by name for every field of every row.
class RowColumns {
public:
    explicit RowColumns(const std::vector<std::string>& columns);
    // The value of the `slot`th column enriched_row reads; nullptr when the row has no such column.
    const recording::Value* get(const recording::SessionRow& row, std::size_t slot) const {
        return at_[slot] < 0 ? nullptr : &row.at(static_cast<std::size_t>(at_[slot]));
    }

private:
    std::array<int, 23> at_{};
};

// The same, for a row whose columns are where `columns` found them.
ReportRow enriched_row(const recording::SessionRow& s, const usage::NormalizedUsage* live,
                       const detection::DetectorMap& detectors_by_tool, const RowColumns& columns);

ToolSummaries per_tool_summary(const std::vector<ReportRow>& rows);
// One more row into a roll-up, as per_tool_summary adds each.
void add_to_summary(ToolSummaries& summaries, const ReportRow& row);

// The stored process row that ran a conversation `shown_tool` logged from `first` to `last`: the
// one holding that conversation, else one of the tool whose life holds the span (a couple of
// seconds either side, for the stamps' rounding) and that holds no other conversation. nullptr
// when no process of it was seen: then the conversation takes no process's identity or time.
const recording::SessionRow* process_that_ran(const std::vector<recording::SessionRow>& rows,
                                              std::string_view shown_tool, std::string_view conversation_id,
                                              const std::optional<std::string>& first,
                                              const std::optional<std::string>& last);
// A process row's life in seconds: its stored duration, else its span.
std::optional<double> process_seconds(const recording::SessionRow& row);

// A column of a row of any shape: nullopt for a missing row or column, and for NULL.
std::optional<recording::Value> optional_column(const recording::SessionRow* row, std::string_view column);
std::optional<std::string> optional_text(const recording::SessionRow* row, std::string_view column);

// A comma-separated list as its parts (empty parts dropped); "a,b" from the parts.
std::vector<std::string> split_list(const std::optional<std::string>& text);

// ISO text (trailing "Z", an offset, fractions, a space for "T", a date alone) as an instant;
// no offset reads as UTC. nullopt for anything else.
std::optional<util::TimePoint> as_utc(const std::optional<std::string>& value);
// Written within CONVERSATION_LIVE_WINDOW_SECONDS of now (a future stamp is recent).
bool recently_active(const config::Settings& s, const std::optional<std::string>& last_activity);

}  // namespace kestrova::reporting
