// One day with a resumed conversation, as the dashboard's payload totals it and as the account
// service folds what the agent uploads for it: the same total, each conversation-day once.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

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
        l.tokens.total = total;
        l.tokens.input = total;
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

// A conversation from 23:19 to 00:40. The second day's conversation-day starts on the first day
// (the assistant's store gives the conversation's first activity), yet the agent files it under
// the second day, and the service keeps each day apart: uploaded twice (an agent restart between),
// each day shows its own figures, as the local view does, in zones either side of UTC.
TEST_F(DayAgreement, AConversationAcrossMidnightKeepsEachDayOnTheService) {
    for (const char* zone : {"UTC", "America/Los_Angeles", "Asia/Kolkata", "Pacific/Chatham"}) {
        SCOPED_TRACE(zone);
        testing::ScopedTz tz(zone);
        const util::Day second = util::local_date(util::now()), first = second - 1;
        const auto midnight = util::local_midnight(second);
        testing::ScopedClock at(midnight + std::chrono::hours{10}, testing::ScopedClock::Frozen);
        const auto iso = [&](int minutes) { return util::format_iso_utc(midnight + std::chrono::minutes{minutes}); };
        answer("codex", Json::array());
        answer("claude", Json::array());
        auto ledger = [&](util::Day day, std::int64_t total, double cost, int last) {
            recording::LedgerRow l;
            l.slug = "claude";
            l.conversation_id = "conv-night";
            l.day = day.text();
            l.tool = "Claude Code CLI";
            l.tokens.total = l.tokens.input = total;
            l.cost_usd = cost;
            l.first_at = iso(-41);  // 23:19 of the first day, on both days
            l.last_at = iso(last);
            return l;
        };
        db().upsert_ledger({ledger(first, 550328, 2.34, -1), ledger(second, 249614, 1.01, 40)});

        // The service's key: device, record id, day; a later upload of a key replaces it.
        std::map<std::pair<std::int64_t, std::string>, server::Record> filed;
        for (int upload = 0; upload < 2; ++upload)
            for (auto& r : server::parse_upload(account::request_body(account::collect_pending(ctx, db(), 2)),
                                                util::today_local().text()))
                filed[{r.agent_session_id, r.day}] = r;
        for (const util::Day day : {first, second}) {
            SCOPED_TRACE(day.text());
            std::vector<server::StoredRecord> stored;
            for (const auto& [key, r] : filed)
                if (key.second == day.text()) stored.push_back({r, 1, "laptop", 1, "me@example.com"});
            const auto view = server::fold_day(stored);
            const auto local = reporting::build_payload(ctx, db(), day);
            EXPECT_EQ(view.totals.total_tokens, day == first ? 550328 : 249614);
            EXPECT_EQ(view.totals.total_tokens, local.totals.total_tokens);
            EXPECT_NEAR(view.totals.total_cost, local.totals.total_cost, 1e-9);
            EXPECT_EQ(view.totals.session_count, local.totals.session_count);
        }
        store.reset();
        std::filesystem::remove(home.str("data/k.db"));
    }
}

// An agent from before uploads named their day is still filed by the record's start; a named day
// must be a real date.
TEST(ParseUploadDay, TheAgentsDayWinsOverTheStart) {
    testing::ScopedTz tz("UTC");
    Json r = {{"agent_session_id", -7}, {"tool", "Claude Code CLI"}, {"source", "cli"}, {"external_id", "c"},
              {"repo", nullptr}, {"terminal", nullptr}, {"command", nullptr}, {"tier", nullptr},
              {"started_at", "2026-12-10T23:19:00+00:00"}, {"ended_at", "2026-12-11T00:40:00+00:00"},
              {"duration_seconds", nullptr}, {"tokens_input", 1}, {"tokens_output", 0}, {"tokens_cache_read", 0},
              {"tokens_cache_creation", 0}, {"tokens_total", 1}, {"cost_usd", 0.01}, {"messages", nullptr},
              {"api_equivalent_usd", nullptr}, {"models", nullptr}, {"enrichment_status", "matched"},
              {"enrichment_source", "log"}, {"enrichment_external_id", "c"}, {"enriched_at", nullptr}};
    const auto day_of = [](const Json& record) {
        return server::parse_upload(util::json_text(Json{{"sessions", Json::array({record})}}), "2026-12-20")[0].day;
    };
    EXPECT_EQ(day_of(r), "2026-12-10") << "no day: the start's";
    r["day"] = "2026-12-11";
    EXPECT_EQ(day_of(r), "2026-12-11");
    for (const Json& bad : {Json("2026-13-01"), Json("yesterday"), Json(20261211), Json(nullptr)}) {
        r["day"] = bad;
        EXPECT_THROW(day_of(r), server::BadUpload) << bad.dump();
    }
}

}  // namespace
}  // namespace kestrova
