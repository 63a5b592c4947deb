// The summary line from a real store, with the usage tool stood in.
#include "app/agent/production.h"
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

// A running session counts as a row but its live cost stays out of the day's spend; noise rows
// and rows without usage are left out.
TEST_F(SummaryTest, LiveRowCountsButItsCostDoesNot) {
    use_agent_database();
    answer("codex", Json::array());
    row("Claude Code", iso_ago(600));
    answer("claude", Json::array({claude_entry("conv-live", iso_ago(500), iso_ago(10), 300, 0.75)}));
    row("Aider", iso_ago(3000), iso_ago(2000),
        {{"enrichment_status", "matched"}, {"tokens_total", std::int64_t{500}}, {"cost_usd", 1.25}});
    row("Aider", iso_ago(1900), iso_ago(1890), {{"enrichment_status", "too_short"}});
    row("Aider", iso_ago(1800), iso_ago(1700), {{"enrichment_status", "no_data"}});
    store->close();
    EXPECT_EQ(summary(), "Today: 2 session(s) \u00B7 $1.25");
}

TEST_F(SummaryTest, UnreadableDatabaseShowsTheErrorKind) {
    std::filesystem::create_directories(settings.DB_PATH);  // a folder where the file should be
    EXPECT_EQ(summary(), "Today: (unavailable \u2014 StoreError)");
}

}  // namespace
}  // namespace kestrova::testing
