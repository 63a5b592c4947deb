#include "reporting/budget.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "util/files.h"
#include "util/log.h"
#include "util/time.h"

namespace kestrova::reporting {
namespace {

std::string dollars(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "$%.2f", v);
    return buf;
}

BudgetLine line(std::string period, std::string key, double budget, double spent, Headline shown) {
    BudgetLine l{std::move(period), std::move(key), budget, spent, 0, shown};
    if (spent >= budget)
        l.threshold = 100;
    else if (spent >= 0.8 * budget)
        l.threshold = 80;
    return l;
}

}  // namespace

// Whole percent, rounded down (80% means 80% reached); the nudge keeps 1.15 of 1.00 at 115.
int BudgetLine::percent() const {
    return budget > 0 ? static_cast<int>(std::floor(spent / budget * 100 + 1e-9)) : 0;
}

util::Json BudgetLine::to_json() const {
    return util::Json{{"period", period}, {"budget", budget},       {"spent", std::round(spent * 1e4) / 1e4},
                      {"percent", percent()}, {"threshold", threshold},
                      {"spent_text", headline_money(shown)}};
}

std::vector<BudgetLine> budget_lines(const config::Settings& s, recording::Store& store, util::Day today,
                                     const Headline& today_figure) {
    std::vector<BudgetLine> out;
    const std::string today_text = today.text();
    const double today_cost = today_figure.cost();
    if (s.BUDGET_DAILY) out.push_back(line("day", "day:" + today_text, *s.BUDGET_DAILY, today_cost, today_figure));
    if (s.BUDGET_MONTHLY) {
        Headline month = today_figure;
        if (const auto yesterday = today - 1; today.month_start() <= yesterday)
            for (const auto& r : store.ledger_shown_between(today.month_start(), yesterday)) {
                month.final_cost += r.cost_usd.value_or(0);
                month.unpriced = month.unpriced || (r.unpriced_models && !r.unpriced_models->empty());
            }
        month.places = money_places({month.cost(), month.live_cost});
        out.push_back(line("month", "month:" + today_text.substr(0, 7), *s.BUDGET_MONTHLY, month.cost(), month));
    }
    return out;
}

std::vector<BudgetLine> budget_lines(const config::Settings& s, recording::Store& store, util::Day today,
                                     double today_cost) {
    Headline h;
    h.final_cost = today_cost;
    h.places = 2;
    return budget_lines(s, store, today, h);
}

std::string budget_text(const std::vector<BudgetLine>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += out.empty() ? "Budget: " : "; ";
        out += (l.period == "day" ? "today " : "this month ") + dollars(l.spent) + " of " + dollars(l.budget) + " (" +
               std::to_string(l.percent()) + "%)";
    }
    return out;
}

std::string budget_alert_text(const BudgetLine& l) {
    return std::string(l.period == "day" ? "Today's" : "This month's") + " cost " + headline_money(l.shown) + " has passed " +
           std::to_string(l.threshold) + "% of its " + dollars(l.budget) + " budget";
}

std::vector<BudgetLine> untold_budget_alerts(const std::vector<BudgetLine>& lines,
                                             const std::filesystem::path& state_file) {
    util::Json told = util::Json::object();
    try {
        std::ifstream in(state_file);
        if (in) told = util::Json::parse(in);
        if (!told.is_object()) told = util::Json::object();
    } catch (const std::exception&) {
        told = util::Json::object();  // a damaged record: told again at worst
    }
    util::Json kept = util::Json::object();
    std::vector<BudgetLine> untold;
    for (const auto& l : lines) {
        int before = 0;
        if (auto it = told.find(l.key); it != told.end() && it->is_number_integer()) before = it->get<int>();
        if (l.threshold > before) untold.push_back(l);
        kept[l.key] = std::max(before, l.threshold);
    }
    if (!untold.empty()) {
        try {
            util::replace_file(state_file, util::json_text(kept) + "\n");
        } catch (const std::exception& e) {
            util::log::warning("budget", std::string("cannot record the budget alerts: ") + e.what());
        }
    }
    return untold;
}

}  // namespace kestrova::reporting
