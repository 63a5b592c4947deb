// Budgets: the thresholds a cost has crossed, and each told once per threshold and period.
#include "reporting/budget.h"

#include <gtest/gtest.h>

#include "report_fixture.h"

using namespace kestrova;
using namespace kestrova::reporting;
using namespace kestrova::util::literals;

namespace {

struct BudgetTest : kestrova::testing::ReportFixture {
    std::filesystem::path told = home.path() / "data" / "budget-alerts.json";

    std::vector<BudgetLine> lines(std::optional<double> daily, std::optional<double> monthly, double today_cost,
                                  util::Day today = "2026-12-14"_day) {
        settings.BUDGET_DAILY = daily;
        settings.BUDGET_MONTHLY = monthly;
        return budget_lines(settings, db(), today, today_cost);
    }
};

TEST_F(BudgetTest, ThresholdsAndTheMonthsEarlierDays) {
    EXPECT_TRUE(lines(std::nullopt, std::nullopt, 50).empty());
    struct Case {
        double spent;
        int threshold;
    } cases[] = {{0, 0}, {3.99, 0}, {4.0, 80}, {4.99, 80}, {5.0, 100}, {12, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spent);
        auto l = lines(5.0, std::nullopt, c.spent);
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0].threshold, c.threshold);
        EXPECT_EQ(l[0].key, "day:2026-12-14");
    }
    // The month is its earlier days from the ledger plus today's cost; last month stays out.
    recording::LedgerRow r;
    r.slug = "claude";
    r.tool = "Claude Code CLI";
    for (auto [day, cost] : {std::pair{"2026-11-30", 50.0}, {"2026-12-01", 60.0}, {"2026-12-13", 20.0}}) {
        r.conversation_id = day;
        r.day = day;
        r.cost_usd = cost;
        db().upsert_ledger({r});
    }
    auto month = lines(std::nullopt, 100.0, 5.0);
    ASSERT_EQ(month.size(), 1u);
    EXPECT_DOUBLE_EQ(month[0].spent, 85.0);
    EXPECT_EQ(month[0].threshold, 80);
    EXPECT_EQ(month[0].key, "month:2026-12");
    EXPECT_EQ(budget_text(lines(10.0, 100.0, 5.0)), "Budget: today $5.00 of $10.00 (50%); this month $85.00 of $100.00 (85%)");
    EXPECT_EQ(lines(std::nullopt, 100.0, 5.0, "2026-12-01"_day)[0].spent, 5.0);  // the first: today alone
}

TEST_F(BudgetTest, EachThresholdIsToldOncePerPeriod) {
    auto untold = [&](double spent, util::Day today = "2026-12-14"_day) {
        std::vector<int> out;
        for (const auto& l : untold_budget_alerts(lines(5.0, std::nullopt, spent, today), told))
            out.push_back(l.threshold);
        return out;
    };
    EXPECT_EQ(untold(1.0), std::vector<int>{});
    EXPECT_EQ(untold(4.2), std::vector<int>{80});
    EXPECT_EQ(budget_alert_text(lines(5.0, std::nullopt, 4.2)[0]), "Today's cost $4.20 has passed 80% of its $5.00 budget");
    EXPECT_EQ(untold(4.3), std::vector<int>{});  // every later refresh
    EXPECT_EQ(untold(6.0), std::vector<int>{100});
    EXPECT_EQ(untold(7.0), std::vector<int>{});
    EXPECT_EQ(untold(4.2), std::vector<int>{});  // a cost that drops back tells nothing again
    EXPECT_EQ(untold(6.0, "2026-12-15"_day), std::vector<int>{100});  // a new day, its own thresholds

    // A damaged record tells again rather than never.
    kestrova::testing::TempDir scratch;
    told = scratch.write("told.json", "{not json");
    EXPECT_EQ(untold(6.0), std::vector<int>{100});
    EXPECT_EQ(untold(6.0), std::vector<int>{});
}

}  // namespace

namespace {

// An alert words its cost as the day's headline does: live part and unpriced mark included, for
// the day and for the month that holds it (whose earlier days may hold unpriced tokens too).
TEST_F(BudgetTest, AlertsWordTheCostAsTheHeadline) {
    settings.BUDGET_DAILY = 1.0;
    settings.BUDGET_MONTHLY = 10.0;
    recording::LedgerRow r;
    r.slug = "claude";
    r.tool = "Claude Code CLI";
    r.conversation_id = "earlier";
    r.day = "2026-12-13";
    r.cost_usd = 9.0;
    r.tokens.total = 10;
    r.unpriced_models = "glm-9";
    db().upsert_ledger({r});
    struct Case {
        double final_cost, live;
        bool unpriced;
        const char* day, *month;
    } cases[] = {
        {1.2, 0, false, "Today's cost $1.20 has passed 100% of its $1.00 budget",
         "This month's cost $10.20 + unpriced has passed 100% of its $10.00 budget"},
        {0.9, 0.34, true, "Today's cost $1.24 (incl. ~$0.34 running) + unpriced has passed 100% of its $1.00 budget",
         "This month's cost $10.24 (incl. ~$0.34 running) + unpriced has passed 100% of its $10.00 budget"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.day);
        Headline h;
        h.final_cost = c.final_cost;
        h.live_cost = c.live;
        h.unpriced = c.unpriced;
        const auto l = budget_lines(settings, db(), "2026-12-14"_day, h);
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(budget_alert_text(l[0]), c.day);
        EXPECT_EQ(budget_alert_text(l[1]), c.month);
        EXPECT_EQ(l[0].to_json()["spent_text"], headline_money(h));
    }
}

}  // namespace
