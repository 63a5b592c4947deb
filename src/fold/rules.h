// The rules every view of a day folds by, the agent's and the account service's alike: which
// statuses are noise, how a status reads and ranks, a session's span, a tool's surface name,
// rounding and the accepted date ranges. Pure functions of their arguments, so the service can
// use them without the agent's detection and usage layers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/time.h"

namespace kestrova::fold {

// Statuses a day's report hides unless asked for them.
inline constexpr std::array<std::string_view, 3> NOISE_STATUSES = {"lost", "duplicate", "too_short"};
// The labels the terminal detection gives desktop apps (the rest name terminals).
inline constexpr std::array<std::string_view, 1> DESKTOP_APP_LABELS = {"Claude Desktop"};
// Tools whose displayed name always names its surface.
inline constexpr std::array<std::string_view, 1> DUAL_SURFACE_TOOLS = {"Claude Code"};
// The longest range of days a report covers.
inline constexpr int MAX_RANGE_DAYS = 366;

bool is_noise_status(std::string_view status);
// "matched" -> "closed", "approximate_daily" -> "closed (approx)"; anything else as itself.
std::string display_status(std::string_view status);
// Which member's status a merged row shows; statuses not listed rank 0.
int status_rank(std::string_view status);

// Seconds from `started` to `ended` (to now when it has not ended); absent when either is not
// a time. Times without an offset are UTC; a bare date is its midnight.
std::optional<double> span_seconds(const std::optional<std::string>& started, const std::optional<std::string>& ended);

// "Claude Code" -> "Claude Code CLI" or "Claude Code Desktop"; any other tool gains " Desktop"
// when it ran in a desktop app.
std::string surface_tool_name(std::string_view tool, bool origin_is_desktop);
bool origin_is_desktop(std::optional<std::string_view> source, std::optional<std::string_view> terminal);
// True exactly for the labels of desktop apps; false for null and every terminal label.
constexpr bool is_desktop(std::optional<std::string_view> terminal) {
    if (!terminal) return false;
    for (auto label : DESKTOP_APP_LABELS)
        if (*terminal == label) return true;
    return false;
}

// Money and token figures are kept to four decimals.
double round4(double v);

// Money as every view shows a figure: "$1.25", four decimals under one cent ("$0.0042"), "-"
// when there is none.
std::string format_money(std::optional<double> amount);
// Money with `places` decimals ("$1.2500"): a total and its parts shown alike.
std::string money_at(double amount, int places);

struct DayRange {
    util::Day from, to;  // inclusive
};

// `from`..`to` as a range of days a report shows, or why it is none.
struct RangeRequest {
    std::optional<DayRange> range;
    std::string error;  // set when range is not
};
RangeRequest parse_range(std::string_view from, std::string_view to);
// The same for days already read, an absent one being text that was no date.
RangeRequest check_range(std::optional<util::Day> from, std::optional<util::Day> to);

// Why `from`..`to` is no range of days a report shows; absent when it is one.
std::optional<std::string> range_error(std::string_view from, std::string_view to);

}  // namespace kestrova::fold
