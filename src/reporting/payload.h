// The day's report as the dashboard serves it and `kestrova today --json` prints it: one
// builder, so both always show the same thing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recording/store.h"
#include "reporting/conversations.h"
#include "reporting/daily_rows.h"

namespace kestrova::reporting {

struct Totals {
    std::int64_t session_count = 0;
    double total_cost = 0;       // not live, rounded to 4 places
    double live_cost_total = 0;  // live, rounded to 4 places
    double api_value_total = 0;  // rounded to 4 places
    std::int64_t total_tokens = 0;
    std::int64_t active_tools = 0;
    // Models some row used without a price: the day's cost leaves their tokens out.
    std::vector<std::string> unpriced_models;

    util::Json to_json() const;
};

struct DashboardPayload {
    std::string date;  // as asked for, the text of a day or not
    Totals totals;
    ToolSummaries per_tool;        // over the displayed rows
    std::vector<ReportRow> sessions;  // the displayed rows
    std::int64_t hidden_noise_count = 0;

    util::Json to_json() const;
    // The JSON text as sent: keys in order, non-ASCII as \u escapes.
    std::string text() const;
};

// Rows a day's view lists unless asked for all: not noise, and live or with tokens. The others
// are counted as hidden.
bool shown_by_default(const ReportRow& r);

using fold::round4;

// Every row of the day, noise included, each conversation once: what its totals add up.
std::vector<ReportRow> day_report_rows(const ReportContext& ctx, recording::Store& store, util::Day date);

// The payload for `target_date`. `include_noise` lists every row, the ones a report normally
// hides included; otherwise those are only counted. The totals are over every row, each
// conversation once.
DashboardPayload build_payload(const ReportContext& ctx, recording::Store& store, util::Day target_date,
                               bool include_noise = false);
// The payload for asked-for text that is no date: an empty day under that text.
DashboardPayload empty_payload(std::string asked);

}  // namespace kestrova::reporting
