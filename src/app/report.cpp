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

const char* heading(const std::string& by) {
    if (by == "tool") return "Tool";
    if (by == "repo") return "Folder";
    if (by == "model") return "Model";
    if (by == "branch") return "Branch";
    return "Day";
}

std::string percent(double share) { return std::to_string(static_cast<int>(share * 100 + 0.5)) + "%"; }

// Tokens without a price are never shown as free: "unpriced", or the priced part "+ unpriced".
std::string group_cost(const reporting::RangeGroup& g) {
    if (!g.unpriced) return format_money(g.cost);
    return g.cost > 0 ? format_money(g.cost) + " + unpriced" : "unpriced";
}

std::string group_share(const reporting::RangeGroup& g) { return g.unpriced && g.cost <= 0 ? "-" : percent(g.share); }

}  // namespace

std::string render_report_table(const reporting::RangeReport& r, const std::string& by) {
    std::ostringstream out;
    out << "Kestrova - " << r.from.text() << " to " << r.to.text() << ", by " << by << "\n\n";
    reporting::Headline figure;
    figure.final_cost = r.total_cost - r.live_cost;
    figure.live_cost = r.live_cost;
    figure.unpriced = !r.unpriced_models.empty();
    figure.places = reporting::money_places({r.total_cost, r.live_cost});
    out << "  Cost " << reporting::headline_money(figure) << "   Tokens " << format_count(r.total_tokens) << "   Conversations " << r.conversations << "   Tools "
        << r.tools << "\n\n";
    const auto groups = r.groups(by);
    if (r.conversations == 0) {
        out << "  No usage recorded in this range\n";
        return out.str();
    }
    // 2 + 36 + 11 + 7 + 15 + 7 = 78 columns; a wider cost ("+ unpriced") takes from the name.
    std::size_t cost_width = 11;
    for (const auto& g : groups) cost_width = std::max(cost_width, group_cost(g).size() + 2);
    const std::size_t NAME = 36 - std::min<std::size_t>(cost_width - 11, 16);
    out << "  " << pad_columns(heading(by), NAME, false) << pad_columns("Cost", cost_width, true) << pad_columns("Share", 7, true)
        << pad_columns("Tokens", 15, true) << pad_columns("Convs", 7, true) << "\n";
    for (const auto& g : groups) {
        out << "  " << pad_columns(fit_columns(g.name.empty() ? "-" : g.name, NAME), NAME, false)
            << pad_columns(group_cost(g), cost_width, true) << pad_columns(group_share(g), 7, true)
            << pad_columns(format_count(g.tokens), 15, true) << pad_columns(std::to_string(g.conversations), 7, true)
            << "\n";
    }
    if (!r.unpriced_models.empty()) {
        out << "\n  No price for ";
        for (std::size_t i = 0; i < r.unpriced_models.size(); ++i) out << (i ? ", " : "") << r.unpriced_models[i];
        out << ": their tokens are counted, their cost is not.\n";
    }
    return out.str();
}

std::string render_report_csv(const reporting::RangeReport& r, const std::string& by) {
    std::string out = (by == "day" ? std::string("date") : by) + ",cost_usd,share,tokens,conversations\r\n";
    for (const auto& g : r.groups(by))
        out += util::csv_field(g.name) + "," + util::plain_number(g.cost) + "," + util::plain_number(g.share) + "," +
               std::to_string(g.tokens) + "," +
               std::to_string(g.conversations) + "\r\n";
    return out;
}

util::Json report_json(const reporting::RangeReport& r, const std::string& by) {
    util::Json all = r.to_json();
    util::Json rows = util::Json::array();
    for (const auto& g : r.groups(by))
        rows.push_back(util::Json{{"name", g.name.empty() ? util::Json(nullptr) : util::Json(g.name)},
                                  {"cost_usd", g.cost},
                                  {"share", std::round(g.share * 1e4) / 1e4},
                                  {"tokens", g.tokens},
                                  {"conversations", g.conversations},
                                  {"unpriced", g.unpriced}});
    util::Json j = util::Json::object();
    j["from"] = r.from.text();
    j["to"] = r.to.text();
    j["by"] = by;
    j["totals"] = all["totals"];
    j["rows"] = std::move(rows);
    return j;
}

int run_report(const AppContext& ctx, const ReportOptions& options, std::ostream& out, std::ostream& err) {
    const auto asked = fold::check_range(options.from, options.to);
    if (!asked.range) {
        err << "kestrova report: " << asked.error << "\n";
        return 2;
    }
    auto store = open_store(ctx, err);
    if (!store) return 1;
    const reporting::ReportContext rctx{ctx.settings, ctx.catalogue.by_tool(), std::nullopt, &ctx.usage};
    const auto report = reporting::range_report(rctx, *store, asked.range->from, asked.range->to);
    store->close();
    switch (options.format) {
        case ReportFormat::Csv: out << render_report_csv(report, options.by); break;
        case ReportFormat::Json: out << util::json_text(report_json(report, options.by)) << "\n"; break;
        case ReportFormat::Table: out << render_report_table(report, options.by); break;
    }
    return 0;
}

}  // namespace kestrova::app
