// Usage over a range of days, from the ledger: the cards, a bar per day split by tool, and the
// range's cost by tool, folder, model and branch. Today's part can come from the day's own view,
// so its live figures count as they do on the day's page.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/store.h"
#include "reporting/daily_rows.h"
#include "fold/rules.h"
#include "util/json_text.h"

namespace kestrova::reporting {

using fold::MAX_RANGE_DAYS;
using fold::DayRange;
using fold::parse_range;
using fold::range_error;

// Tokens by kind; reasoning is what a total holds beyond the other four.
struct TokenKinds {
    std::int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0;
    void add(const TokenKinds& k);
    bool operator==(const TokenKinds&) const = default;
};

struct RangeGroup {
    std::string name;  // "" for rows without one (no folder, no branch)
    double cost = 0;
    std::int64_t tokens = 0;
    std::int64_t conversations = 0;
    double share = 0;  // of the range's cost, 0..1
    // Some of its tokens have no price: its cost leaves them out (all of them when cost is 0).
    bool unpriced = false;
    TokenKinds kinds;
    bool operator==(const RangeGroup&) const = default;
};

struct RangeDay {
    util::Day date;
    double cost = 0;
    std::int64_t tokens = 0;
    TokenKinds kinds;
    std::int64_t conversations = 0;
    bool unpriced = false;
    std::vector<std::pair<std::string, double>> cost_by_tool;   // largest first
    std::vector<std::pair<std::string, double>> cost_by_model;  // largest first; "" for rows without one
};

struct RangeReport {
    util::Day from, to;
    double total_cost = 0;  // live figures included where today's rows carry them
    double live_cost = 0;
    std::int64_t total_tokens = 0;
    std::int64_t conversations = 0;
    std::int64_t tools = 0;  // tools with usage in the range
    std::vector<std::string> unpriced_models;
    std::vector<RangeDay> days;  // every day of the range, empty ones too
    // Each largest first (cost, then tokens, then name).
    std::vector<RangeGroup> by_tool, by_repo, by_model, by_branch;

    // One of "day", "tool", "repo", "model", "branch" as groups ("day": a group per day).
    std::vector<RangeGroup> groups(std::string_view by) const;
    util::Json to_json() const;
};

// One conversation-day (or, for today, one row of the day's view) as the range folds it.
struct RangeItem {
    util::Day day;
    std::string tool;
    std::optional<std::string> repo, models, branch;
    std::optional<double> cost;
    std::int64_t tokens = 0;
    TokenKinds kinds;
    bool live = false;
    std::vector<std::string> unpriced_models;
    // Listed in the day's view (not noise; live or with tokens): only these count as
    // conversations, as the Day tab counts sessions; the others still add their money.
    bool shown = true;
};

// Folds items into the range's report; items outside from..to are left out.
RangeReport fold_range(util::Day from, util::Day to, const std::vector<RangeItem>& items);

// The range from the store's conversation-days (telemetry where the assistant reported it),
// with branches from the sessions that ran them. When `today_rows` is given, the days equal to
// `today` take those rows instead (the day's view, live figures included).
// Only rows that `filter` matches count. With `logs`, a conversation no session gave a branch
// takes the one its own log names.
RangeReport build_range(recording::Store& store, util::Day from, util::Day to,
                        const std::vector<ReportRow>* today_rows = nullptr, std::optional<util::Day> today = std::nullopt,
                        const RowFilter& filter = {}, const ReportContext* logs = nullptr);

// The range as the views show it: today's part (when in range) from the day's own rows.
RangeReport range_report(const ReportContext& ctx, recording::Store& store, util::Day from, util::Day to,
                         const RowFilter& filter = {});

}  // namespace kestrova::reporting
