/*
 * Turns a requested range of days into usage figures and prints them in one of three forms.
 * run_report checks the range first, then opens the store, builds the report, closes the store and
 * hands the result to one renderer. The renderers only read the report and return text or JSON, so
 * run_report alone writes to the streams. All three ask the report for its groups by the same `by`
 * text, which also picks the table heading and the CSV header. The table rounds and shortens for a
 * reader, while the CSV carries plain numbers.
 */
#include "app/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "app/today.h"
#include "reporting/payload.h"
#include "util/text.h"

namespace kestrova::app {
namespace {

// "day" has no test of its own: it and any unlisted grouping end at "Day".
const char* heading(const std::string& by) {
    if (by == "tool") return "Tool";
    if (by == "repo") return "Repo";
    if (by == "model") return "Model";
    if (by == "branch") return "Branch";
    return "Day";
}

// Adding 0.5 before the cast rounds to the nearest whole percent, given a share that is not
// negative: 0.126 becomes 13.1 and prints "13%", 0.004 becomes 0.9 and prints "0%".
std::string percent(double share) { return std::to_string(static_cast<int>(share * 100 + 0.5)) + "%"; }

// Tokens without a price are never shown as free: "unpriced", or the priced part "+ unpriced".
std::string group_cost(const reporting::RangeGroup& g) {
    // `unpriced` can be set while part of the cost is known, so the cost decides between the two
    // texts.
    if (!g.unpriced) return format_money(g.cost);
    return g.cost > 0 ? format_money(g.cost) + " + unpriced" : "unpriced";
}

// A group with nothing priced gets "-" rather than "0%", which would read as a measured share.
// Table treats "-" as blank, so the Share column disappears when no group has a share to show.
std::string group_share(const reporting::RangeGroup& g) { return g.unpriced && g.cost <= 0 ? "-" : percent(g.share); }

}  // namespace

std::string render_report_table(const reporting::RangeReport& r, const std::string& by, const Terminal& term, bool kinds,
                                std::string_view home) {
    std::ostringstream out;
    // The title is wrapped only when there is a terminal width; without one it stays a single
    // line.
    const std::string title = "Kestrova - " + r.from.text() + " to " + r.to.text() + ", by " + by;
    out << (term.width ? wrap_text(title, *term.width, 2) : title) << "\n\n";
    reporting::Headline figure;
    // The total includes the live cost, so it is taken out here and the two parts add up to the
    // total again: 5.00 with 1.20 live gives 3.80 final.
    figure.final_cost = r.total_cost - r.live_cost;
    figure.live_cost = r.live_cost;
    figure.unpriced = !r.unpriced_models.empty();
    figure.places = reporting::money_places({r.total_cost, r.live_cost});
    const std::vector<std::string> cards = {"Cost " + reporting::headline_money(figure),
                                            "Tokens " + format_count(r.total_tokens),
                                            "Conversations " + std::to_string(r.conversations),
                                            "Tools " + std::to_string(r.tools)};
    // The line starts as a two-space indent, so a size above 2 means that it already holds a card.
    // The 3 is the gap before the next one: at a width of 40, a line of 22 columns still takes a
    // card of 15 but not one of 16. Without a width the cards share one line.
    std::string line = "  ";
    for (const auto& c : cards) {
        // The cards go on one line while it is wide enough, else one under another.
        if (line.size() > 2 && term.width && display_columns(line) + 3 + display_columns(c) > *term.width) {
            out << line << "\n";
            line = "  ";
        }
        line += (line.size() > 2 ? "   " : "") + c;
    }
    out << line << "\n\n";
    const auto groups = r.groups(by);
    // The title and cards are already written, so an empty range still shows its totals, followed
    // by this sentence in place of a table.
    if (r.conversations == 0) {
        out << "  No usage recorded in this range\n";
        return out.str();
    }
    using Cut = Column::Cut;
    const bool path = by == "repo";
    // The name is cut (a repo from its start) before any figure leaves; the kinds leave first,
    // then the share and the conversations.
    std::vector<Column> columns = {{heading(by), false, path ? Cut::Path : Cut::End, 16, 0},
                                   {"Cost", true, Cut::Never, 0, 0},
                                   {"Share", true, Cut::Never, 0, 3},
                                   {"Tokens", true, Cut::Never, 0, 0},
                                   {"Convs", true, Cut::Never, 0, 2}};
    // The kinds leave from the right: reasoning first, input last.
    if (kinds) {
        // Table drops the highest of these numbers first. Input gets 9 and Reasoning 13, all above
        // Share with 3 and Convs with 2. The name, Cost and Tokens have 0 and are not dropped for
        // lack of room.
        int give_way = 9;
        for (const char* k : {"Input", "Output", "Cache read", "Cache write", "Reasoning"})
            columns.push_back({k, true, Cut::Never, 0, give_way++});
    }
    Table table(std::move(columns));
    for (const auto& g : groups) {
        // A group without a name shows as "-". If no group has a name, Table finds the whole
        // column blank and leaves it out.
        std::string name = g.name.empty() ? "-" : g.name;
        // The home directory is shortened only for a terminal; without a width the path stays
        // whole for whatever reads the output.
        if (path && term.width && !g.name.empty()) name = tilde_path(name, home);
        std::vector<std::string> row = {name, group_cost(g), group_share(g), format_count(g.tokens),
                                        std::to_string(g.conversations)};
        // The values must follow the order of the headings added above, because Table matches
        // cells to columns by position alone.
        if (kinds)
            for (auto n : {g.kinds.input, g.kinds.output, g.kinds.cache_read, g.kinds.cache_write, g.kinds.reasoning})
                row.push_back(format_count(n));
        table.add_row(std::move(row));
    }
    out << table.render(term);
    // Explains the "unpriced" marks in the rows by naming the models behind them.
    if (!r.unpriced_models.empty()) {
        std::string note = "No price for ";
        for (std::size_t i = 0; i < r.unpriced_models.size(); ++i) note += (i ? ", " : "") + r.unpriced_models[i];
        note += ": their tokens are counted, their cost is not.";
        out << "\n  " << (term.width ? wrap_text(note, *term.width, 2) : note) << "\n";
    }
    return out.str();
}

std::string render_report_csv(const reporting::RangeReport& r, const std::string& by, bool kinds) {
    // The grouping's own name heads the first column, except that "day" becomes "date". The
    // optional headings must stay in the order of the values written in the loop below.
    std::string out = (by == "day" ? std::string("date") : by) + ",cost_usd,share,tokens,conversations" +
                      (kinds ? ",input,output,cache_read,cache_write,reasoning" : "") + "\r\n";
    for (const auto& g : r.groups(by)) {
        // Only the name goes through csv_field, as it is free text; the other fields are numbers.
        out += util::csv_field(g.name) + "," + util::plain_number(g.cost) + "," + util::plain_number(g.share) + "," +
               std::to_string(g.tokens) + "," + std::to_string(g.conversations);
        if (kinds)
            for (auto n : {g.kinds.input, g.kinds.output, g.kinds.cache_read, g.kinds.cache_write, g.kinds.reasoning})
                out += "," + std::to_string(n);
        out += "\r\n";
    }
    return out;
}

util::Json report_json(const reporting::RangeReport& r, const std::string& by) {
    // Only "totals" is taken from the full report; the rows are rebuilt here for the chosen
    // grouping.
    util::Json all = r.to_json();
    util::Json rows = util::Json::array();
    // A group without a name gets null, not the table's "-", so a program can tell it from a real
    // name. Shares are rounded to four decimals: 0.123456 becomes 1235 / 10000, which is 0.1235.
    for (const auto& g : r.groups(by))
        rows.push_back(util::Json{{"name", g.name.empty() ? util::Json(nullptr) : util::Json(g.name)},
                                  {"cost_usd", g.cost},
                                  {"share", std::round(g.share * 1e4) / 1e4},
                                  {"tokens", g.tokens},
                                  {"conversations", g.conversations},
                                  {"unpriced", g.unpriced},
                                  {"tokens_by_kind", util::Json{{"input", g.kinds.input},
                                                                {"output", g.kinds.output},
                                                                {"cache_read", g.kinds.cache_read},
                                                                {"cache_write", g.kinds.cache_write},
                                                                {"reasoning", g.kinds.reasoning}}}});
    util::Json j = util::Json::object();
    j["from"] = r.from.text();
    j["to"] = r.to.text();
    j["by"] = by;
    j["totals"] = all["totals"];
    j["rows"] = std::move(rows);
    return j;
}

int run_report(const AppContext& ctx, const ReportOptions& options, std::ostream& out, std::ostream& err) {
    // Checked before the store is opened, so a refused range does not touch the database. In the
    // message for a long range, the + 1 counts both end days: the 1st to the 3rd is 3 days.
    const auto asked = fold::check_range(options.from, options.to);
    if (!asked.range) {
        // The values refused, as given.
        if (options.from && options.to && *options.to < *options.from)
            err << "kestrova: --from " << options.from->text() << " is after --to " << options.to->text() << "\n";
        else if (options.from && options.to)
            err << "kestrova: --from " << options.from->text() << " --to " << options.to->text() << " is "
                << (*options.to - *options.from + 1) << " days; a range is at most " << reporting::MAX_RANGE_DAYS
                << " days\n";
        else
            err << "kestrova: " << asked.error << "\n";
        return 2;
    }
    auto store = open_store(ctx, err);
    if (!store) return 1;
    const reporting::ReportContext rctx{ctx.settings, ctx.catalogue.by_tool(), std::nullopt, &ctx.usage};
    const auto report = reporting::range_report(rctx, *store, asked.range->from, asked.range->to, options.filter);
    // Closed before anything is rendered, so `report` must be able to answer groups() without the
    // store.
    store->close();
    // The CSV and the table end their own last line; the JSON text gets its newline here.
    switch (options.format) {
        case ReportFormat::Csv: out << render_report_csv(report, options.by, options.kinds); break;
        case ReportFormat::Json: out << util::json_text(report_json(report, options.by)) << "\n"; break;
        case ReportFormat::Table:
            out << render_report_table(report, options.by, options.terminal, options.kinds, ctx.settings.HOME);
            break;
    }
    return 0;
}

}  // namespace kestrova::app
