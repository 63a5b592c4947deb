/*
 * Turns stored session rows into upload records and follows them to the account service. The plain
 * tests work on ids, rows and request bodies alone. The fixture tests pair with a local
 * AccountServer, add rows to a temporary store, and run collect_pending, upload and sync_once
 * against it, then read back what the service kept. Steps within a test build on each other: the
 * token and history state reached through the credentials, the canned listing answers and the
 * request counts all carry over from one step to the next.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "account/sync.h"
#include "config/version.h"
#include "platform/http_client.h"
#include "reporting/report_fixture.h"
#include "support/account_server.h"

namespace kestrova::account {
namespace {

using recording::SessionRow;
using recording::Value;
using testing::claude_entry;
using testing::today_ago;
using testing::AccountServer;
using util::Json;

TEST(UploadIds, ConversationIdIsANegatedSevenByteDigest) {
    // Pins the exact value: a different digest or byte order would give known conversations new
    // ids, and the service would store them a second time beside the old ones.
    EXPECT_EQ(detail::conversation_session_id("abc"), -60012850110631570);
    for (const char* id : {"", "rollout-2026-07-15-x", "ünïcode"}) {
        auto v = detail::conversation_session_id(id);
        // The sign keeps conversation ids apart from the positive ids of process rows, since both
        // travel in the same agent_session_id field.
        EXPECT_LT(v, 0) << id;
        // Seven bytes hold at most 2^56 - 1, so the negated value stays strictly above -2^56 and
        // fits a signed 64-bit integer with room to spare.
        EXPECT_GT(v, -(std::int64_t{1} << 56)) << id;
        EXPECT_EQ(v, detail::conversation_session_id(id)) << id;
    }
}

// Builds a row with every column the payload needs, each figure distinct (10, 20, 30, 40, summing
// to 100), so a swapped column shows up in a comparison.
SessionRow stored_row(std::vector<std::pair<std::string, Value>> changes = {}) {
    std::vector<std::pair<std::string, Value>> pairs = {
        {"id", std::int64_t{7}}, {"tool", std::string("Claude Code")}, {"source", std::string("cli")},
        {"external_id", std::string("pid-7")}, {"repo", std::string("/home/u/proj")}, {"terminal", Value{}},
        {"command", std::string("claude")}, {"tier", Value{}}, {"started_at", std::string("2026-07-15T10:00:00+00:00")},
        {"ended_at", Value{}}, {"duration_seconds", Value{}}, {"tokens_input", std::int64_t{10}},
        {"tokens_output", std::int64_t{20}}, {"tokens_cache_read", std::int64_t{30}},
        {"tokens_cache_creation", std::int64_t{40}}, {"tokens_total", std::int64_t{100}}, {"cost_usd", 1.25},
        {"messages", std::int64_t{3}}, {"api_equivalent_usd", 2.5}, {"models", std::string("m-stored")},
        {"enrichment_status", std::string("pending")}, {"enrichment_source", std::string("ccusage")},
        {"enrichment_external_id", std::string("conv-stored")}, {"enriched_at", std::string("2026-07-15T10:05:00+00:00")}};
    // Replaces values in place, which keeps the column order. A name that matches no column is
    // ignored without an error.
    for (auto& [k, v] : changes)
        for (auto& p : pairs)
            if (p.first == k) p.second = v;
    std::erase_if(pairs, [](const auto& p) { return p.first == "drop"; });
    return SessionRow::from_pairs(pairs);
}

TEST(UploadRecords, ProcessRecordKeysOverlayAndBlanking) {
    auto r = detail::row_to_payload(stored_row());
    std::vector<std::string> keys;
    const Json whole = r.to_json();
    for (const auto& [k, v] : whole.items()) keys.push_back(k);
    // Compares ordered lists, so the order of keys counts as well as their presence. The row's id
    // goes out as agent_session_id, and day, which is no column of the row, comes last.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "agent_session_id", "tool", "source", "external_id", "repo", "terminal", "command", "tier",
                        "started_at", "ended_at", "duration_seconds", "tokens_input", "tokens_output",
                        "tokens_cache_read", "tokens_cache_creation", "tokens_total", "cost_usd", "messages",
                        "api_equivalent_usd", "models", "enrichment_status", "enrichment_source",
                        "enrichment_external_id", "enriched_at", "day"}));
    EXPECT_TRUE(r.to_json()["terminal"].is_null()) << "no display substitution";

    // A row without one of the columns fails instead of sending null.
    auto partial = stored_row();
    // Rebuilds the row from its own columns minus messages, so that the missing column is the one
    // difference from a row that converts.
    std::vector<std::pair<std::string, Value>> pairs;
    for (size_t i = 0; i < partial.size(); ++i)
        if (partial.columns()[i] != "messages") pairs.emplace_back(partial.columns()[i], partial.at(i));
    EXPECT_THROW(detail::row_to_payload(SessionRow::from_pairs(pairs)), std::out_of_range);

    struct Case {
        const char* name;
        Json live;
        Json expect;  // keys that differ from the stored record
    };
    // The overlay treats the total unlike its parts. In the second case null tokens_input and
    // cost_usd leave 10 and 1.25 standing while the total goes from 100 to 55. In the third the
    // null total replaces 100, yet the empty models and null repo keep m-stored and /home/u/proj.
    const std::vector<Case> cases = {
        {"full live record", {{"tokens_input", 1}, {"tokens_output", 2}, {"tokens_cache_read", 3},
                              {"tokens_cache_creation", 4}, {"tokens_total", 10}, {"cost_usd", 0.5},
                              {"models", "m-live"}, {"repo", "/live"}, {"enrichment_external_id", "conv-live"}},
         {{"tokens_input", 1}, {"tokens_output", 2}, {"tokens_cache_read", 3}, {"tokens_cache_creation", 4},
          {"tokens_total", 10}, {"cost_usd", 0.5}, {"models", "m-live"}, {"repo", "/live"},
          {"enrichment_external_id", "conv-live"}}},
        {"null components keep the stored ones", {{"tokens_input", nullptr}, {"cost_usd", nullptr}, {"tokens_total", 55}},
         {{"tokens_total", 55}}},
        {"a null total still replaces", {{"tokens_total", nullptr}, {"models", ""}, {"repo", nullptr}},
         {{"tokens_total", nullptr}}},
    };
    for (const auto& c : cases) {
        // Taken from a second conversion, so the expected record can't pick up changes the overlay
        // makes to rec.
        auto base = detail::row_to_payload(stored_row()).to_json();
        auto rec = detail::row_to_payload(stored_row());
        detail::apply_live_overlay(rec, c.live);
        auto want = base;
        for (const auto& [k, v] : c.expect.items()) want[k] = v;
        // Set for each case, even where the live record brings few usable figures: the status says
        // an overlay was applied, not how much it changed.
        want["enrichment_status"] = "live";
        EXPECT_EQ(rec.to_json(), want) << c.name;
    }

    auto blank = detail::row_to_payload(stored_row());
    detail::blank_usage(blank);
    auto j = blank.to_json();
    // Blanked fields must be null rather than zero, because a zero would read as a measured
    // figure. The conversation id goes too, while the source and repo checked below stay.
    for (const char* k : {"tokens_input", "tokens_output", "tokens_cache_read", "tokens_cache_creation", "tokens_total",
                          "cost_usd", "messages", "api_equivalent_usd", "models", "enrichment_external_id"})
        EXPECT_TRUE(j[k].is_null()) << k;
    EXPECT_EQ(j["enrichment_status"], "superseded");
    EXPECT_EQ(j["enrichment_source"], "ccusage");
    EXPECT_EQ(j["repo"], "/home/u/proj");
}

// Puts the whole total into inputTokens and zero into the other parts, so the parts add up to
// totalTokens. The cost is fixed at 0.01 whatever the total.
Json codex_entry(const std::string& id, const std::string& last, long long total) {
    return {{"sessionId", id}, {"lastActivity", last}, {"inputTokens", total}, {"outputTokens", 0},
            {"cacheReadTokens", 0}, {"cacheCreationTokens", 0}, {"totalTokens", total}, {"totalCost", 0.01},
            {"models", {{"gpt-5", Json::object()}}}};
}

// Counts elapsed hours from local midnight and writes the instant in UTC. The mid-morning hours
// used here stay inside the intended local day even when the clocks change that day.
std::string at_local(util::Day day, int hour) {
    return util::format_iso_utc(util::local_midnight(day) + std::chrono::hours(hour));
}

// Member order matters: service must be built before account, because make_account reads its
// address, and both use home from the base fixture.
struct SyncFixture : testing::ReportFixture {
    AccountServer service{home.str("service/accounts.db")};
    AccountContext account = make_account();

    AccountContext make_account() {
        AccountContext a;
        a.api_base_url = service.api_url();
        a.web_base_url = "https://web.example";
        a.credentials = CredentialStore{home.str("data/credentials.json"), platform::Os::Linux, false, "", home.str()};
        // Names a path where the fixture writes nothing, so a pairing finds no machine id unless a
        // test points this at a real file.
        a.machine_id_path = home.str("no-machine-id");
        // Polls every 20 ms, so waiting for a claimed token adds little to a test.
        a.poll_interval_seconds = 0.02;
        return a;
    }
    // Runs the whole pairing: begin registers the nonce, the claim must come next, and only then
    // can the wait collect a token. The result is read back from the credential store, which
    // proves it was saved; an empty string means none was found.
    std::string pair() {
        auto b = begin(account);
        EXPECT_TRUE(service.claim(b.nonce, b.user_code));
        EXPECT_TRUE(wait_for_token(account, b, 10));
        return account::load(account.credentials).value_or("");
    }
    // Collects afresh on each call, so a changed listing answer or row shows in the next result.
    std::vector<Json> records(int lookback) {
        std::vector<Json> out;
        for (const auto& r : collect_pending(ctx, db(), lookback)) out.push_back(r.to_json());
        return out;
    }
};

TEST_F(SyncFixture, WindowOrderLiveAndNoise) {
    // An empty codex listing succeeds with no conversations, so the records counted below come
    // from process rows alone.
    answer("codex", Json::array());
    const util::Day yesterday = util::today_local() - 1;
    auto old_id = row("Claude Code", at_local(yesterday, 10), at_local(yesterday, 11),
                      {{"enrichment_status", std::string("matched")}, {"tokens_total", std::int64_t{5}}});
    auto noise = row("Aider", today_ago(7200), today_ago(7190), {{"enrichment_status", std::string("too_short")}});
    // The empty end leaves the session open, which makes it the row that can take live figures.
    // Its stored 999 differs from the live 300, so the checks can tell which one was sent.
    auto open = row("Claude Code", today_ago(600), "", {{"tokens_input", std::int64_t{999}}});
    // The conversation was active from 500 to 10 seconds ago, inside the session opened 600
    // seconds ago, so the two can be matched.
    answer("claude", Json::array({claude_entry("conv-live", today_ago(500), today_ago(10), 300, 0.75)}));
    (void)noise;

    auto two = records(2);
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(two[0]["agent_session_id"], old_id) << "yesterday first";
    EXPECT_EQ(two[1]["enrichment_status"], "too_short") << "noise is sent too";
    EXPECT_EQ(two[2]["agent_session_id"], open);
    EXPECT_EQ(two[2]["enrichment_status"], "live");
    EXPECT_EQ(two[2]["tokens_total"], 300);
    EXPECT_EQ(two[2]["enrichment_external_id"], "conv-live");
    EXPECT_TRUE(two[2]["ended_at"].is_null());
    EXPECT_EQ(records(1).size(), 2u) << "a window of one day is today only";
    // A window of zero days must return before asking either listing tool, so the combined run
    // count may not move.
    int runs_before = runs("claude") + runs("codex");
    EXPECT_TRUE(records(0).empty());
    EXPECT_EQ(runs("claude") + runs("codex"), runs_before);

    // A failing live listing only costs the live figures.
    std::filesystem::remove(home.str("answer-claude.json"));
    auto plain = records(1);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[1]["enrichment_status"], "pending");
    // The overlay changed just the outgoing record: the row still holds its own 999 after the
    // earlier live collection.
    EXPECT_EQ(plain[1]["tokens_input"], 999);
}

// Codex usage is uploaded by conversation, so the process row covering the same work must give up
// its figures. Otherwise the 70 tokens here would be counted twice, once in each record.
TEST_F(SyncFixture, CodexTravelsPerConversation) {
    const std::string today = util::today_local().text();
    auto proc = row("Codex CLI", today_ago(7200), today_ago(3600),
                    {{"enrichment_status", std::string("matched")}, {"tokens_total", std::int64_t{70}},
                     {"cost_usd", 0.2}, {"enrichment_external_id", std::string("chat-1")}});
    // Last active 3700 seconds ago, inside the process row's span of 7200 to 3600 seconds ago,
    // with the same id and total as that row.
    answer("codex", Json::array({codex_entry("chat-1", today_ago(3700), 70)}));
    auto recs = records(1);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["agent_session_id"], proc);
    EXPECT_EQ(recs[0]["enrichment_status"], "superseded");
    EXPECT_TRUE(recs[0]["tokens_total"].is_null());
    EXPECT_TRUE(recs[0]["enrichment_external_id"].is_null());
    const auto& conv = recs[1];
    // The id comes from the conversation id alone, so later cycles write over the same stored
    // record instead of adding one.
    EXPECT_EQ(conv["agent_session_id"], detail::conversation_session_id("chat-1"));
    EXPECT_EQ(conv["tool"], "Codex CLI");
    EXPECT_EQ(conv["source"], "cli");
    EXPECT_EQ(conv["external_id"], "chat-1");
    EXPECT_EQ(conv["enrichment_source"], "conversation");
    EXPECT_EQ(conv["enrichment_external_id"], "chat-1");
    EXPECT_EQ(conv["tokens_total"], 70);
    EXPECT_TRUE(conv["messages"].is_null());
    EXPECT_TRUE(conv["enriched_at"].is_null());
    EXPECT_EQ(records(1)[1]["agent_session_id"], conv["agent_session_id"]) << "stable across cycles";

    // A failed listing leaves the process row whole.
    std::filesystem::remove(home.str("answer-codex.json"));
    auto failed = records(1);
    ASSERT_EQ(failed.size(), 1u);
    // With no conversation record to carry the 70 tokens, blanking the row would lose them from
    // the upload.
    EXPECT_EQ(failed[0]["tokens_total"], 70);
    EXPECT_EQ(failed[0]["enrichment_status"], "matched");
}

TEST_F(SyncFixture, UploadUpsertsAndHandlesEveryAnswer) {
    answer("codex", Json::array());
    const std::string token = pair();
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(is_enabled(account));
    auto id = row("Aider", today_ago(3000), today_ago(2000), {{"enrichment_status", std::string("unsupported")}});
    EXPECT_EQ(sync_once(account, ctx, db()), 1);
    const auto first = service.records();
    ASSERT_EQ(first.size(), 1u);
    // Changes a figure between the two uploads, so the stored 42 shows that the second one
    // replaced the record's content.
    db().update_enrichment(id, {{"tokens_total", std::int64_t{42}}});
    EXPECT_EQ(sync_once(account, ctx, db()), 1);
    auto stored = service.records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].agent_session_id, id);
    // Written by both uploads: the second rewrote the same row.
    EXPECT_GT(stored[0].received_at, first[0].received_at);
    EXPECT_EQ(stored[0].record["tokens_total"], 42);
    // The server keys a record by its day too: the local date it started.
    EXPECT_EQ(stored[0].day, util::local_date(*util::parse_instant(stored[0].record["started_at"].get<std::string>())).text());
    // The service can tell which version uploaded.
    EXPECT_EQ(service.user_agent("/v1/sessions"), std::string("kestrova/") + build_config::VERSION);

    EXPECT_EQ(upload(account, {}), 0);
    // The two requests are the sync_once calls above. This count has to come before
    // device_token_accepted, which sends its own request to the same path.
    EXPECT_EQ(service.requests("/v1/sessions"), 2) << "an empty list sends nothing";
    EXPECT_EQ(device_token_accepted(account), true);

    // Collected once and reused, so each upload below differs only in how the service answers.
    auto recs = collect_pending(ctx, db(), 1);
    // Answers that are not what a success should be.
    service.fail_next("/v1/sessions", 1, 200, "{}");
    // A success without a written count is taken as zero written, while an answer that is not an
    // object is an error.
    EXPECT_EQ(upload(account, recs), 0);
    service.fail_next("/v1/sessions", 1, 200, "[1]");
    EXPECT_ANY_THROW(upload(account, recs));
    // An answer far bigger than any the service gives is cut off, not kept.
    service.fail_next("/v1/sessions", 1, 200, "[" + std::string(5 * 1024 * 1024, ' ') + "]");
    // The 5 MiB of spaces inside brackets is valid JSON, so the size is what this exception type
    // points to, not a parse failure.
    EXPECT_THROW(upload(account, recs), platform::HttpError);
    service.fail_next("/v1/sessions", 1, 500);
    try {
        upload(account, recs);
        ADD_FAILURE() << "a 500 passed";
    } catch (const platform::HttpError& e) {
        EXPECT_EQ(e.status(), 500);
        // Error text may end up in logs or on screen, so it must not carry the bearer token.
        EXPECT_EQ(std::string(e.what()).find(token), std::string::npos);
    }
    EXPECT_EQ(account::load(account.credentials), token) << "only a 401 forgets the token";
    service.fail_next("/v1/sessions", 1, 503);
    // The result has three states: true for accepted, false for refused, and empty when the
    // service gave no verdict.
    EXPECT_EQ(device_token_accepted(account), std::nullopt) << "an unhealthy service is not a refusal";

    // The copy shares the credentials file with account, so a token dropped here would unpair
    // both.
    auto down = account;
    down.api_base_url = "http://127.0.0.1:1";
    EXPECT_THROW(upload(down, recs), platform::HttpError);
    EXPECT_EQ(device_token_accepted(down), std::nullopt);
    EXPECT_TRUE(is_paired(account.credentials));

    // Revoked: the check says so and keeps the token; the upload forgets it.
    ASSERT_TRUE(service.revoke_device(*device_id(account.credentials)));
    // Has to run before the upload below, which deletes the token and leaves nothing to ask about.
    EXPECT_EQ(device_token_accepted(account), false);
    EXPECT_TRUE(is_paired(account.credentials));
    try {
        upload(account, recs);
        ADD_FAILURE() << "a 401 passed";
    } catch (const TokenRejected& e) {
        EXPECT_STREQ(e.what(), "device token rejected; unpaired");
    }
    EXPECT_FALSE(is_enabled(account));
    EXPECT_FALSE(std::filesystem::exists(account.credentials.file));
    // No token is left to check, so the answer is empty rather than a refusal.
    EXPECT_EQ(device_token_accepted(account), std::nullopt);
}

// The first upload after pairing sends what the agent has of the last history_days days, in
// requests of a bounded size; it is sent again until it got through, then the usual window.
TEST_F(SyncFixture, TheFirstUploadAfterPairingSendsTheHistoryOnce) {
    answer("codex", Json::array());
    const auto day = [](int back) { return at_local(util::today_local() - back, 10); };
    const auto end = [](int back) { return at_local(util::today_local() - back, 11); };
    const auto unsupported = recording::Fields{{"enrichment_status", std::string("unsupported")}};
    // Maps each row id to its age in days, so stored records can be named by day. An id the test
    // did not create makes at() throw.
    std::map<std::int64_t, int> days_back;
    // Rows sit on both sides of each limit: 0 and 1 fall in the usual two-day window, 29 is the
    // last day of a 30-day history that counts today, and 30 is the first day outside it.
    for (int back : {0, 1, 3, 12, 29, 30, 45}) days_back[row("Aider", day(back), end(back), unsupported)] = back;
    account.history_days = 30;
    account.history_records_per_request = 2;
    account.machine_id_path = home.write("machine-id", "0123456789abcdef0123456789abcdef\n");  // paired again: the same device
    ASSERT_FALSE(pair().empty());
    // History moves from Pending to Next after the first successful cycle, and from Next to None
    // once the whole of it got through.
    EXPECT_EQ(history_state(account.credentials), History::Pending);
    // The first cycle: the window alone, at once.
    EXPECT_EQ(sync_once(account, ctx, db()), 2);
    EXPECT_EQ(service.records().size(), 2u);
    EXPECT_EQ(history_state(account.credentials), History::Next);

    // Refused: nothing is marked sent, and the next cycle sends the history again.
    service.fail_next("/v1/sessions", 1, 503);
    // The refusal hits the first request of the cycle, and the state must stay at Next so that the
    // history is retried.
    EXPECT_THROW(sync_once(account, ctx, db()), platform::HttpError);
    EXPECT_EQ(history_state(account.credentials), History::Next);
    const int before = service.requests("/v1/sessions");
    // Two window records plus the three older ones, aged 3, 12 and 29 days. At two a request the
    // older ones need two requests, which with the window makes three.
    EXPECT_EQ(sync_once(account, ctx, db()), 5);
    EXPECT_EQ(service.requests("/v1/sessions") - before, 3) << "the window, then three records two a request";
    std::set<int> sent;
    for (const auto& r : service.records()) sent.insert(days_back.at(r.agent_session_id));
    EXPECT_EQ(sent, (std::set<int>{0, 1, 3, 12, 29})) << "30 days back, today included";
    EXPECT_EQ(history_state(account.credentials), History::None);

    // Then the usual window only, and the service holds each record once.
    EXPECT_EQ(sync_once(account, ctx, db()), 2);
    EXPECT_EQ(service.records().size(), 5u);

    // A new pairing sends it again; what the service has is written over, not doubled.
    ASSERT_FALSE(pair().empty());
    // The new pairing starts the sequence over: the window's 2 first, then all 5. The store stays
    // at 5 records under one device, since records are keyed by device.
    EXPECT_EQ(sync_once(account, ctx, db()), 2);
    EXPECT_EQ(sync_once(account, ctx, db()), 5);
    EXPECT_EQ(service.records().size(), 5u);
    EXPECT_EQ(service.device_count(), 1);
}

TEST_F(SyncFixture, DisabledUploadsSayWhy) {
    struct Case {
        std::string api;
        bool paired;
        std::string message;
    };
    // Each case breaks one condition and meets the others, so the message shows which check
    // stopped the upload.
    const std::vector<Case> cases = {
        {"", true, "KESTROVA_API_URL is not set"},
        {service.api_url(), false, "this machine is not paired"},
        {"http://api.example.com", true, "KESTROVA_API_URL must be an https:// address"},
    };
    for (const auto& c : cases) {
        auto a = account;
        a.api_base_url = c.api;
        // The copies share one credentials file, so each case must set or clear the token itself
        // instead of inheriting the previous case's state.
        if (c.paired)
            save(a.credentials, "kd_x");
        else
            clear(a.credentials);
        try {
            // Needs one record, even a blank one, because an empty list returns 0 without sending
            // anything.
            upload(a, {UploadRecord{}});
            ADD_FAILURE() << c.message;
        } catch (const SyncDisabled& e) {
            // A match at position 0 makes this a prefix test, so the message may go on with
            // further detail.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(service.requests("/v1/sessions"), 0);
}

TEST(UploadBody, NonAsciiIsEscapedAndKeyOrderKept) {
    UploadRecord r;
    r.agent_session_id = -5;
    r.tool = "Codex CLI";
    r.repo = "/home/zoë";
    auto body = request_body({r});
    // Fixes the spacing after colons and commas along with the key order, as the comparison is on
    // the raw text.
    EXPECT_EQ(body.rfind(R"({"sessions": [{"agent_session_id": -5, "tool": "Codex CLI", )", 0), 0u) << body;
    EXPECT_NE(body.find(R"(/home/zo\u00eb)"), std::string::npos) << body;
    // Without limits the body has no limits key at all, not an empty one.
    EXPECT_EQ(request_body({}), R"({"sessions": []})");
}

TEST(UploadBody, CarriesEachWindowsLatestFiguresThatHaveNotReset) {
    recording::Store store(":memory:");
    // On the program's clock, which the upload reads too.
    const std::int64_t now = static_cast<std::int64_t>(util::to_epoch_seconds(util::now()));
    // Builds a snapshot seen `ago` seconds before now. It carries a session id just so that the
    // last check can prove the id stays out of the body.
    auto snap = [&](const char* window, double used, std::int64_t resets_at, std::int64_t ago) {
        recording::LimitSnapshot s;
        s.tool = "claude";
        s.window = window;
        s.used_percent = used;
        s.resets_at = resets_at;
        s.observed_at = now - ago;
        s.session_id = "not-sent";
        return s;
    };
    // The five_hour window has two readings, and the one from 60 seconds ago (45) wins over the
    // one from 600 seconds ago (40). The seven_day reading is the latest of its window, but that
    // window reset 10 seconds ago, so its 90 no longer holds and is left out.
    store.add_limit_snapshots({snap("five_hour", 40, now + 3600, 600), snap("five_hour", 45, now + 3600, 60),
                               snap("seven_day", 90, now - 10, 7200)});
    const auto limits = upload_limits(store);
    ASSERT_EQ(limits.size(), 1u) << limits.dump();
    EXPECT_EQ(limits[0]["window"], "five_hour");
    EXPECT_EQ(limits[0]["used_percent"], 45.0);
    EXPECT_EQ(limits[0]["resets_at"], now + 3600);
    const std::string body = request_body({}, limits);
    // Limits follow the sessions in the same request, and the sessions key stays even when its
    // list is empty.
    EXPECT_EQ(body.rfind(R"({"sessions": [], "limits": [{"tool": "claude", "window": "five_hour", )", 0), 0u) << body;
    EXPECT_EQ(body.find("not-sent"), std::string::npos) << body;
}

}  // namespace
}  // namespace kestrova::account
