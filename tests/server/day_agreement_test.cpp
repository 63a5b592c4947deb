// One day with a resumed conversation, as the dashboard's payload totals it and as the account
// service folds what the agent uploads for it: the same total, each conversation-day once.
#include <gtest/gtest.h>

#include <cmath>

#include "account/sync.h"
#include "reporting/payload.h"
#include "reporting/report_fixture.h"
#include "server/records.h"

namespace kestrova {
namespace {

using util::Json;

struct DayAgreement : testing::ReportFixture {};

TEST_F(DayAgreement, PayloadAndTheServicesDayViewTotalTheLedger) {
    testing::ScopedTz utc("UTC");
    const util::Day today = util::today_local();
    const std::string day = today.text();
    const auto at = [&](const char* time) { return day + "T" + time + "+00:00"; };
    answer("codex", Json::array());
    // Two sessions of one conversation: each stored the conversation's running total of the day.
    for (auto [start, end, total, cost] : {std::tuple{"00:10:00", "00:20:00", 1000, 0.10},
                                          std::tuple{"00:40:00", "00:50:00", 3000, 0.30}})
        row("Claude Code", at(start), at(end),
            {{"enrichment_status", std::string("matched")}, {"enrichment_external_id", std::string("conv-r")},
             {"tokens_total", std::int64_t{total}}, {"cost_usd", cost}}, Json{{"terminal", "kitty"}});
    row("Aider", at("00:30:00"), at("00:35:00"),
        {{"enrichment_status", std::string("matched")}, {"tokens_total", std::int64_t{500}}, {"cost_usd", 0.05}});
    row("Claude Code", at("00:55:00"), at("00:55:01"), {{"enrichment_status", std::string("too_short")}});
    // The day's ledger: the resumed conversation once, and a run no session carries.
    auto ledger = [&](const char* conv, std::int64_t total, double cost) {
        recording::LedgerRow l;
        l.slug = "claude";
        l.conversation_id = conv;
        l.day = day;
        l.tool = "Claude Code CLI";
        l.tokens_total = total;
        l.tokens_input = total;
        l.cost_usd = cost;
        l.first_at = at("00:11:00");
        l.last_at = at("00:49:00");
        return l;
    };
    db().upsert_ledger({ledger("conv-r", 3200, 0.32), ledger("conv-log", 700, 0.07)});

    auto payload = reporting::build_payload(ctx, db(), today);
    EXPECT_EQ(payload.totals.total_tokens, 3200 + 700 + 500);
    EXPECT_NEAR(payload.totals.total_cost, 0.44, 1e-9);
    EXPECT_EQ(payload.totals.session_count, 3);
    EXPECT_EQ(payload.hidden_noise_count, 1);

    // What the agent uploads, as the service reads and folds it.
    auto records = account::collect_pending(ctx, db(), 1);
    std::vector<server::StoredRecord> stored;
    for (auto& r : server::parse_upload(account::request_body(records), day))
        if (r.day == day) stored.push_back({r, 1, "laptop", 1, "me@example.com"});
    auto view = server::fold_day(stored);
    EXPECT_EQ(view.totals.total_tokens, payload.totals.total_tokens);
    EXPECT_NEAR(view.totals.total_cost, payload.totals.total_cost, 1e-9);
    EXPECT_EQ(view.totals.session_count, payload.totals.session_count);
    // The log run travels as a conversation record with the stable negative id.
    const auto log = std::find_if(records.begin(), records.end(),
                                  [](const auto& r) { return r.external_id == Json("conv-log"); });
    ASSERT_NE(log, records.end());
    EXPECT_EQ(log->agent_session_id, account::detail::conversation_session_id("conv-log"));
    EXPECT_EQ(log->enrichment_source, "log");
    EXPECT_EQ(log->source, "cli");
}

}  // namespace
}  // namespace kestrova
