// The day's report as the dashboard serves it and `kestrova today --json` prints it: one
// builder, so both always show the same thing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "recording/store.h"
#include "reporting/conversations.h"
#include "reporting/daily_rows.h"
#include "reporting/hours.h"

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
    // The day's one figure as every view words it (headline_text).
    std::string headline;

    util::Json to_json() const;
};

// The day's one figure: final plus live, with the unpriced mark. The status line, the tray, the
// page, `today`, `report` and the budget alerts all word it through headline_money/text.
struct Headline {
    std::int64_t sessions = 0;
    double final_cost = 0;
    double live_cost = 0;
    bool unpriced = false;
    int places = 2;  // 4 when an amount shown beside it is under a cent, as the cards do
    // While the first reading of the logs goes on, how far it has come: the figure is not known
    // yet, and is said to be read rather than shown as $0.00.
    std::optional<int> reading_logs;

    double cost() const;  // final plus live, rounded to 4 places
};

// "$2.29 (incl. ~$0.34 running) + unpriced"; the parts in brackets and after them only when
// there is live money or an unpriced model. While the logs are first read: "reading logs… 40 %".
std::string headline_money(const Headline& h);
// "Today: 4 session(s) \u00B7 $2.29 (incl. ~$0.34 running) + unpriced"; "Today: reading logs… 40 %"
std::string headline_text(const Headline& h, std::string_view label = "Today");
// Places for amounts shown together: 4 when any is under a cent, else 2.
int money_places(std::initializer_list<double> amounts, const std::vector<double>& more = {});

// Rows a page lists at a time; the rest are counted and asked for with an offset.
inline constexpr std::size_t ROWS_PER_PAGE = 500;

// The part of a day's listed rows one answer carries: `limit` rows (all when nullopt) from
// `offset`, counted among the rows the page's filter lets through; without an offset, the last
// `limit` of them, the newest (the running sessions among them), still in the day's order. The filter is the page's own:
// every word of `words` found, letter case aside, in the row's tool, repo, model, shown status,
// tier, terminal or branch (or "log" for a row read from a log); with `tool`, that tool's rows
// only. It narrows the list alone: totals and roll-ups stay the whole day's.
struct RowWindow {
    std::optional<std::size_t> offset;
    std::optional<std::size_t> limit = ROWS_PER_PAGE;
    std::string words;
    std::string tool;

    bool matches(const ReportRow& r) const;
};

struct DashboardPayload {
    Headline headline() const;

    std::string date;  // as asked for, the text of a day or not
    Totals totals;
    ToolSummaries per_tool;        // over the displayed rows
    std::vector<ReportRow> sessions;  // the displayed rows
    std::int64_t hidden_noise_count = 0;
    // Today's only, while the first sweep of the logs runs: its percent ("reading_logs").
    std::optional<int> reading_logs;
    // The day's cost by local hour, when asked for (the dashboard's payload carries it last).
    std::optional<DayHours> hours;
    // The plan limits' windows now (limits_json), on today's payload as the dashboard serves it.
    std::optional<util::Json> limits;
    // With a window: the listed rows its filter lets through, over every page
    // ("sessions_total"), and where `sessions` starts among them ("sessions_offset").
    std::optional<std::int64_t> sessions_total;
    std::int64_t sessions_offset = 0;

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
// {"now": seconds, "windows": [LimitView.to_json(), ...], "burn": [{"tool", "tokens_per_minute"}]}:
// the windows from the snapshots kept in the store, the burn from the assistants' logs (with
// `settings`; none without).
util::Json limits_json(recording::Store& store, const config::Settings* settings = nullptr);

// With a `filter`, only its rows make the day (totals and roll-up included). With a `window`,
// `sessions` holds only its part of the listed rows; everything else still covers them all.
DashboardPayload build_payload(const ReportContext& ctx, recording::Store& store, util::Day target_date,
                               bool include_noise = false, const RowFilter& filter = {}, bool with_hours = false,
                               const std::optional<RowWindow>& window = std::nullopt);
// The payload for asked-for text that is no date: an empty day under that text.
DashboardPayload empty_payload(std::string asked);

}  // namespace kestrova::reporting
