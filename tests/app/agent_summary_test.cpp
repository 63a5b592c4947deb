// The summary line from a real store, with the usage tool stood in.
#include <sstream>

#include "app/agent/production.h"
#include "app/today.h"
#include "reporting/payload.h"
#include "reporting/report_fixture.h"

namespace kestrova::testing {
namespace {

using util::Json;

struct SummaryTest : ReportFixture {
    std::string summary() {
        app::AppContext ctx(settings);
        return app::agent::today_summary(ctx);
    }
    void use_agent_database() { store = std::make_unique<recording::Store>(settings.DB_PATH); }
};

TEST_F(SummaryTest, EmptyDay) { EXPECT_EQ(summary(), "Today: 0 session(s) \u00B7 $0.00"); }

// A running session counts as a row and its live cost is part of the day's figure; noise rows
// and rows without usage are left out.
TEST_F(SummaryTest, LiveRowCountsWithItsCost) {
    use_agent_database();
    answer("codex", Json::array());
    row("Claude Code", iso_ago(600));
    answer("claude", Json::array({claude_entry("conv-live", iso_ago(500), iso_ago(10), 300, 0.75)}));
    row("Aider", iso_ago(3000), iso_ago(2000),
        {{"enrichment_status", "matched"}, {"tokens_total", std::int64_t{500}}, {"cost_usd", 1.25}});
    row("Aider", iso_ago(1900), iso_ago(1890), {{"enrichment_status", "too_short"}});
    row("Aider", iso_ago(1800), iso_ago(1700), {{"enrichment_status", "no_data"}});
    store->close();
    EXPECT_EQ(summary(), "Today: 2 session(s) \u00B7 $2.00 (incl. ~$0.75 running)");
}

// A zone in which it is about noon now, so rows of the last hour are all today's at any hour the
// suite runs, in any zone the machine has.
std::string midday_zone() {
    // The program's clock: the fixture has set it to noon.
    const std::time_t now = std::chrono::floor<std::chrono::seconds>(util::now()).time_since_epoch().count();
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    const int east = 12 - utc.tm_hour;  // -11..12 hours from UTC
    return "MID" + std::string(east > 0 ? "-" : "+") + std::to_string(east > 0 ? east : -east);
}

// The day's one figure, final plus live with the unpriced mark, is worded alike by the status
// line, `today`, the page's payload and the budget alert, on a day with a running session that
// resumed a conversation, a closed priced row and a conversation-day without a price.
TEST_F(SummaryTest, EveryViewShowsTheSameFigure) {
    const std::string zone = midday_zone();
    ScopedTz midday(zone.c_str());
    use_agent_database();
    settings.BUDGET_DAILY = 0.5;
    answer("codex", Json::array());
    // conv-res: priced when its first session ended, resumed by the one running now.
    row("Claude Code", iso_ago(3000), iso_ago(2400),
        {{"enrichment_status", "matched"}, {"enrichment_external_id", "conv-res"}, {"tokens_total", std::int64_t{200}},
         {"cost_usd", 0.4}});
    row("Claude Code", iso_ago(600));
    answer("claude", Json::array({claude_entry("conv-res", iso_ago(2900), iso_ago(10), 300, 0.75)}));
    row("Aider", iso_ago(2000), iso_ago(1900),
        {{"enrichment_status", "matched"}, {"tokens_total", std::int64_t{100}}, {"cost_usd", 0.25}});
    recording::LedgerRow free;
    free.slug = "claude";
    free.conversation_id = "conv-free";
    free.day = util::today_local().text();
    free.tool = "Claude Code CLI";
    free.first_at = iso_ago(1500);
    free.last_at = iso_ago(1400);
    free.tokens.input = free.tokens.total = 500;
    free.models = free.unpriced_models = "glm-9";
    db().upsert_ledger({free});

    const std::string figure = "$1.00 (incl. ~$0.75 running) + unpriced";
    const std::string line = "Today: 3 session(s) \u00B7 " + figure;
    app::AppContext ctx(settings);
    {
        const reporting::ReportContext rctx{settings, detectors};
        const auto payload = reporting::build_payload(rctx, db(), util::today_local());
        EXPECT_EQ(payload.totals.headline, line);
        EXPECT_EQ(util::parse_json(payload.text())->at("totals").at("headline"), line);
    }
    store->close();
    EXPECT_EQ(app::agent::today_summary(ctx), line);
    std::ostringstream out, err;
    ASSERT_EQ(app::run_today(ctx, app::TodayOptions{}, out, err), 0) << err.str();
    EXPECT_NE(out.str().find("  " + line + "\n"), std::string::npos) << out.str();
    // The tool whose tokens are partly unpriced says so in the cost per tool.
    const auto per_tool = out.str().find("\n  Claude Code CLI ");
    ASSERT_NE(per_tool, std::string::npos) << out.str();
    EXPECT_NE(out.str().substr(per_tool, out.str().find('\n', per_tool + 1) - per_tool).find("+ unpriced"), std::string::npos)
        << out.str();
    const auto alerts = app::agent::budget_alerts(ctx);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Today's cost " + figure + " has passed 100% of its $0.50 budget");
    EXPECT_NE(out.str().find("Budget: today $1.00 of $0.50 (200%)"), std::string::npos) << out.str();
}

TEST_F(SummaryTest, UnreadableDatabaseShowsTheErrorKind) {
    std::filesystem::create_directories(settings.DB_PATH);  // a folder where the file should be
    EXPECT_EQ(summary(), "Today: (unavailable \u2014 StoreError)");
}

}  // namespace
}  // namespace kestrova::testing
