// A day's cost by local hour, each hour split by tool: where the assistant reported its requests,
// each request's cost at the hour it was answered; elsewhere a conversation-day's cost spread
// evenly over its first to last log entry (a running session's, over its life so far). The hours
// add up to the day's final plus live cost.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "recording/store.h"
#include "reporting/daily_rows.h"
#include "util/json_text.h"
#include "util/time.h"

namespace kestrova::reporting {

struct HourCost {
    double cost = 0;
    std::vector<std::pair<std::string, double>> by_tool;  // largest first
};
using DayHours = std::array<HourCost, 24>;

// `rows`: the day's rows, each conversation once (what its totals add up); `ledger` the day's
// conversation-days as shown; `requests` the day's reported requests; `now` ends a running row.
DayHours hours_of_day(util::Day day, const std::vector<ReportRow>& rows, const std::vector<recording::LedgerRow>& ledger,
                      const std::vector<recording::TelemetryRequest>& requests, util::TimePoint now);

// [{"hour": 0, "cost_usd": 0.0, "cost_by_tool": {...}}, ...], 24 entries, amounts to 4 places.
util::Json hours_json(const DayHours& hours);

}  // namespace kestrova::reporting
