// `kestrova today`: the day's report on the terminal, or the dashboard's JSON for it.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <string>

#include "app/context.h"
#include "app/table.h"
#include "fold/rules.h"
#include "recording/store.h"
#include "reporting/payload.h"

namespace kestrova::app {

struct TodayOptions {
    std::optional<util::Day> date;  // today's local date when absent
    bool json = false;
    bool all = false;  // list the rows a report hides as noise
    Terminal terminal;
    reporting::RowFilter filter;
    // Redraw every this many seconds until stopped (absent: print once): in place on a
    // terminal, one drawing after another otherwise. `measure` gives the terminal at each
    // drawing (it may have been resized).
    std::optional<double> watch_seconds;
    std::function<Terminal()> measure;
    bool in_place = false;
};

// The database for a command, or nullopt after one line on `err` naming it.
std::optional<recording::Store> open_store(const AppContext& ctx, std::ostream& err);

// A day as the command line takes it: YYYY-MM-DD (a real date), "today", "yesterday" or "-N"
// (N days back); nullopt for anything else.
std::optional<util::Day> command_line_date(std::string_view text);
// The line a bad date option gets (exit status 2).
std::string bad_date_line(const std::string& command, std::string_view option, std::string_view text);

// Prints the report; 0, or 1 with one line on `err` when the database cannot be opened.
int run_today(const AppContext& ctx, const TodayOptions& options, std::ostream& out, std::ostream& err);

// The text report, fitted to the terminal (values whole when it has no width). Paths under
// `home` are written from "~" on a terminal.
std::string render_today(const reporting::DashboardPayload& payload, const Terminal& terminal, std::string_view home = "");
inline std::string render_today(const reporting::DashboardPayload& payload, bool colour, std::size_t width) {
    return render_today(payload, Terminal{width, colour});
}

// The page's formats: money as the fold writes it; "1h2m", "2m5s", "42s", "ongoing" for no
// duration; digit groups of three.
using fold::format_money;
std::string format_duration(const std::optional<double>& seconds);
std::string format_count(std::int64_t n);
// A row's cost as shown: "~" before live figures; "unpriced" when none of its tokens has a price,
// "$0.02 + unpriced" when some have.
std::string format_cost_cell(const reporting::ReportRow& row);

}  // namespace kestrova::app
