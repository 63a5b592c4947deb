// Spending limits: today's and this month's cost (live figures included) against the user's
// budgets, the thresholds crossed, and which of them the user has already been told about.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "recording/store.h"
#include "reporting/payload.h"
#include "util/json_text.h"

namespace kestrova::reporting {

struct BudgetLine {
    std::string period;  // "day" or "month"
    std::string key;     // "day:2026-12-14", "month:2026-12": one alert per threshold and key
    double budget = 0;
    double spent = 0;
    int threshold = 0;  // the highest crossed: 0, 80 or 100 (percent)
    // How `spent` is worded: its live part, the unpriced mark and the places of today's headline.
    Headline shown;

    int percent() const;
    util::Json to_json() const;
};

// The budgets set, with today's headline (its figure is final plus live) and the month's earlier
// days from the ledger. Empty when no budget is set.
std::vector<BudgetLine> budget_lines(const config::Settings& s, recording::Store& store, util::Day today,
                                     const Headline& today_figure);
// The same for a day known only by its cost (live included).
std::vector<BudgetLine> budget_lines(const config::Settings& s, recording::Store& store, util::Day today,
                                     double today_cost);

// "Budget: today $4.20 of $5.00 (84%); this month $50.00 of $100.00 (50%)", or "" for none.
std::string budget_text(const std::vector<BudgetLine>& lines);
// The alert for a line: "Today's cost $4.20 has passed 80% of its $5.00 budget", the cost worded
// as the headline words it ("$4.20 (incl. ~$0.34 running) + unpriced").
std::string budget_alert_text(const BudgetLine& line);

// The lines whose threshold has not been told before, recorded as told in `state_file` (only
// keys of the current periods are kept). Failing to record it is logged; the alert still goes.
std::vector<BudgetLine> untold_budget_alerts(const std::vector<BudgetLine>& lines,
                                             const std::filesystem::path& state_file);

}  // namespace kestrova::reporting
