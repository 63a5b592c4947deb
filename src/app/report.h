// `kestrova report`: a range of days by day, tool, repo, model or branch, as a table, CSV or JSON.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "app/context.h"
#include "app/table.h"
#include "reporting/range.h"

namespace kestrova::app {

enum class ReportFormat { Table, Csv, Json };

struct ReportOptions {
    std::optional<util::Day> from, to;  // absent when given as empty text
    std::string by = "day";
    ReportFormat format = ReportFormat::Table;
    bool kinds = false;  // tokens by kind: input, output, cache read, cache write, reasoning
    reporting::RowFilter filter;
    Terminal terminal;
};

// Prints the report; 0, 1 with one line on `err` when the database cannot be opened, 2 for a
// bad range.
int run_report(const AppContext& ctx, const ReportOptions& options, std::ostream& out, std::ostream& err);

// The three forms of one grouping: a table fitted to the terminal (values whole without a width),
// RFC 4180 CSV with a header row (numbers unformatted), and JSON (tokens by kind always).
std::string render_report_table(const reporting::RangeReport& report, const std::string& by,
                                const Terminal& terminal = Terminal{80, false}, bool kinds = false,
                                std::string_view home = "");
std::string render_report_csv(const reporting::RangeReport& report, const std::string& by, bool kinds = false);
util::Json report_json(const reporting::RangeReport& report, const std::string& by);

}  // namespace kestrova::app
