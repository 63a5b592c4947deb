/*
 * Builds upload bodies in memory, runs them through parse_upload, and checks the parsed fields,
 * the refusal reasons, and what fold_day and fold_range make of the result. Records begin as
 * upload_record JSON, are altered one key at a time, and go through the real parser before they
 * are folded, so the folding tests work on what an upload can produce. Where a test needs figures
 * the parser refuses, it sets them on the parsed record. Tests share helpers but no state, and
 * each sets its own days and devices.
 */
#include <gtest/gtest.h>

#include "server/records.h"
#include "server/upload_records.h"
#include "support/test_support.h"

namespace kestrova::server {
namespace {

using testing::upload_body;
using testing::upload_record;
using util::Json;

TEST(ParseUpload, AcceptsTheAgentsRecordsAndPlacesThemOnTheirLocalDay) {
    testing::ScopedTz tz("Asia/Tokyo");  // 23:30 UTC is the next morning there
    // 23:30 UTC on the 10th is 08:30 on the 11th in Tokyo, hence the later day expected below. The
    // negative id is valid; the id refused by the next test is 0.
    Json conv = upload_record(-60012850110631570, "Codex CLI", "2026-12-10T23:30:00+00:00");
    Json no_start = upload_record(-5, "Codex Desktop");
    // With neither time nor a day of its own, the record falls to parse_upload's second argument,
    // 2026-12-14. A null start is not accepted everywhere: the next test expects it to be refused
    // on record 1.
    no_start["started_at"] = nullptr;
    no_start["ended_at"] = nullptr;
    const auto got = parse_upload(upload_body(Json::array({upload_record(7), conv, no_start})), "2026-12-14");
    // Fatal on a mismatch, because the lines below index the vector. They also rely on results
    // keeping the order of the upload.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].agent_session_id, 7);
    EXPECT_EQ(got[0].day, "2026-12-10");
    EXPECT_EQ(got[0].tokens.total, 150);
    // No message count is nullopt, which stays distinct from a count of 0.
    EXPECT_EQ(got[0].messages, std::nullopt);
    EXPECT_EQ(got[1].day, "2026-12-11");
    EXPECT_EQ(got[2].day, "2026-12-14");
    // An empty list is a valid upload with nothing in it, not an error.
    EXPECT_TRUE(parse_upload(R"({"sessions": []})", "2026-12-14").empty());

    // A newer agent's extra keys are left alone, wherever they come among the known ones.
    Json newer = upload_record(8);
    // The unknown value is an object, so the parser has to pass over a nested value and not just a
    // plain one.
    newer["limits"] = Json{{"five_hour", 0.4}};
    Json first = Json::object();
    // Set before the record is merged in, so that the unknown key is meant to precede the known
    // ones; adding it afterwards would only repeat the case of `newer`.
    first["branch"] = "main";
    first.update(upload_record(9));
    const auto taken = parse_upload(upload_body(Json::array({newer, first})), "2026-12-14");
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].agent_session_id, 8);
    EXPECT_EQ(taken[1].agent_session_id, 9);
    EXPECT_EQ(taken[1].tokens.total, 150);
}

// Each case pairs a body with a fragment of the message it must cause. The fragments name the key,
// and some the index too, because the reason has to lead the sender to the faulty value.
TEST(ParseUpload, RefusesMalformedBodiesWithTheReason) {
    // The altered record follows a good one, so a message must say sessions[1], and one bad record
    // must refuse the whole body.
    auto with = [](const char* key, Json value) {
        Json r = upload_record(1);
        r[key] = std::move(value);
        return upload_body(Json::array({upload_record(2), r}));
    };
    // Erases the key rather than setting it to null: a missing key and a null one are refused for
    // different reasons. The record is alone here, so its index is 0.
    auto without = [](const char* key) {
        Json r = upload_record(1);
        r.erase(key);
        return upload_body(Json::array({r}));
    };
    // A record whose `key` comes once more, first, as `value`.
    auto twice = [](const std::string& key, const std::string& value) {
        // Edited as text, since a Json object cannot hold the same key twice. For cost_usd the
        // body then reads "cost_usd": 0.1, "cost_usd": and the record's own value. The key must
        // occur in the body, or insert throws.
        std::string body = upload_body(Json::array({upload_record(2)}));
        return body.insert(body.find("\"" + key + "\""), "\"" + key + "\": " + value + ", ");
    };
    // The two big integers test different limits: 18446744073709551615 does not fit a signed
    // 64-bit integer at all, while 9223372036854775807 does and must be stopped by the 10^12
    // bound. Likewise 1.5 and true check that numbers are not rounded or converted into integers.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"sessions\": [", "not valid JSON"},
        {"{\"sessions\": " + std::string(70, '[') + std::string(70, ']') + "}", "nested too deeply"},
        {"[]", "must be a JSON object"},
        {"{}", "no \"sessions\""},
        {R"({"sessions": {}})", "must be an array"},
        {R"({"sessions": [1]})", "sessions[0] must be an object"},
        {without("tokens_total"), "sessions[0].tokens_total is missing"},
        {with("agent_session_id", "7"), "sessions[1].agent_session_id must be an integer"},
        {with("agent_session_id", 1.5), "must be an integer"},
        {with("agent_session_id", 0), "must not be 0"},
        {with("tokens_total", 12.5), "tokens_total must be an integer"},
        {with("tokens_input", true), "tokens_input must be an integer"},
        {with("cost_usd", "0.5"), "cost_usd must be a number"},
        {with("tool", nullptr), "tool must not be null"},
        {with("tool", ""), "tool must not be empty"},
        {with("repo", 5), "repo must be a string"},
        {with("source", "phone"), "source must be cli, desktop or browser"},
        {with("started_at", "yesterday"), "started_at is not an ISO 8601 time"},
        {with("started_at", nullptr), "started_at must not be null"},
        {with("ended_at", "soon"), "ended_at is not an ISO 8601 time"},
        {with("command", std::string(5000, 'x')), "command is too long"},
        {with("tokens_total", Json::parse("18446744073709551615")), "out of range"},
        {with("cost_usd", 1e300), "cost_usd is out of range"},
        {with("tokens_output", Json::parse("9223372036854775807")), "tokens_output is out of range"},
        // Values no log carries: a trillion dollars, negative counts, times outside 1970..9999.
        {with("cost_usd", 1e12), "sessions[1].cost_usd is out of range (0 to 10^6)"},
        {with("api_equivalent_usd", 2e6), "api_equivalent_usd is out of range"},
        {with("cost_usd", -0.5), "cost_usd is out of range"},
        {with("tokens_input", -5), "tokens_input is out of range (0 to 10^12)"},
        {with("messages", Json::parse("1000000000001")), "messages is out of range"},
        {with("duration_seconds", -1.0), "duration_seconds is out of range"},
        {with("started_at", "1969-12-31T23:59:59Z"), "sessions[1].started_at is out of range (1970 to 9999)"},
        {with("started_at", "0001-01-01T00:00:00Z"), "started_at is out of range"},
        {with("ended_at", "1960-05-01T00:00:00Z"), "ended_at is out of range"},
        {with("enriched_at", "1900-01-01T00:00:00Z"), "enriched_at is out of range"},
        // A key given twice: which one wins is up to the parser, so neither is taken.
        {R"({"sessions": [], "sessions": []})", "duplicate key \"sessions\""},
        {twice("cost_usd", "0.1"), "duplicate key \"cost_usd\""},
    };
    for (const auto& [body, reason] : cases) {
        // Acceptance is recorded without ending the loop, so one run reports every wrong case. An
        // exception other than BadUpload is not caught and fails the test.
        try {
            parse_upload(body, "2026-12-14");
            ADD_FAILURE() << "accepted: " << body.substr(0, 80);
        } catch (const BadUpload& e) {
            // Matches a part of the message, so the wording around the fragment may change.
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what() << " / wanted " << reason;
        }
    }
    // The edges themselves are taken.
    Json edge = upload_record(3, "Claude Code", "1970-01-01T00:00:00Z");
    // Both ends of each range are inclusive: the start is the first second of 1970, this is the
    // last of 9999, and the token counts sit at 0 and 10^12.
    edge["ended_at"] = "9999-12-31T23:59:59Z";
    edge["cost_usd"] = 1e6;
    // Parsed from text to get an integer; the literal 1e12 would make a floating-point value.
    edge["tokens_total"] = Json::parse("1000000000000");
    edge["tokens_input"] = 0;
    EXPECT_EQ(parse_upload(upload_body(Json::array({edge})), "2026-12-14").size(), 1u);
    const Json three = Json::array({upload_record(1), upload_record(2), upload_record(3)});
    // Three records against a limit of two: the upload is refused as a whole, not cut down to the
    // first two.
    EXPECT_THROW(parse_upload(upload_body(three), "2026-12-14", UploadLimits{2, 4096}), BadUpload);
}

// A stored record of device `device` from an upload record.
StoredRecord stored(const Json& j, std::int64_t device = 1, std::int64_t account = 1) {
    // Goes through the parser, so a helper record that breaks an upload rule throws here instead
    // of reaching the fold.
    auto rs = parse_upload(upload_body(Json::array({j})), "2026-12-10");
    return StoredRecord{rs.at(0), device, "macos #" + std::to_string(device), account, "a" + std::to_string(account) + "@x.test"};
}

// Works on its own copy of the record, so one base record can serve several calls. Only the total
// changes; the separate input, output and cache counts keep their values and need not add up to
// it.
Json figures(Json r, const std::string& conv, std::int64_t total, double cost, const std::string& status = "matched") {
    r["enrichment_external_id"] = conv;
    r["tokens_total"] = total;
    r["cost_usd"] = cost;
    r["enrichment_status"] = status;
    // A running session has no end yet, so a live record carries neither an end nor a duration.
    if (status == "live") {
        r["ended_at"] = nullptr;
        r["duration_seconds"] = nullptr;
    }
    return r;
}

// Cells a spreadsheet would run as formulas are given a leading "'"; the rest, numbers included,
// stay as they are.
TEST(RangeCsv, NeutralisesCellsThatASpreadsheetWouldRun) {
    // Pairs a repo with its cell. The apostrophe goes in first and CSV quoting wraps the result:
    // the first cell holds commas and quotes, so it is quoted and its quotes doubled. A tab needs
    // only the apostrophe, a carriage return needs both, and an "=" inside a path changes nothing.
    const std::vector<std::pair<std::string, std::string>> cells = {
        {"=HYPERLINK(\"http://evil.test\",\"x\")", "\"'=HYPERLINK(\"\"http://evil.test\"\",\"\"x\"\")\""},
        {"@SUM(1+1)", "'@SUM(1+1)"},
        {"+cmd", "'+cmd"},
        {"-2+3", "'-2+3"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"/home/dev/a=b", "/home/dev/a=b"},
    };
    for (const auto& [repo, want] : cells) {
        Json r = upload_record(1);
        r["repo"] = repo;
        // A second text column gets a formula too, so the rule is checked beyond the repo.
        r["models"] = "@SUM(2)";
        const std::string csv = range_csv(fold_range("2026-12-10", "2026-12-10", {stored(r)}));
        // The commas and the line end pin whole cells: 150 tokens and a cost of 0.5 must come out
        // without an apostrophe.
        EXPECT_NE(csv.find("," + want + ",'@SUM(2),1,150,0.5,0\r\n"), std::string::npos) << repo << "\n" << csv;
    }
}

// Five records make three rows: c1 and c9 on device 1, and c9 on device 2. Running totals must not
// be added up, so c1 counts 250, not 100 + 250 + 180 = 530.
TEST(FoldDay, CountsEachConversationOncePerDeviceAtItsFreshestRecord) {
    // A desktop conversation carried by three process records, each with its running total.
    Json desk = upload_record(1);
    // Folds to the tool name "Claude Code Desktop", whereas the record sent below as "Claude Code"
    // folds to "Claude Code CLI".
    desk["source"] = "desktop";
    desk["terminal"] = "Claude Desktop";
    std::vector<StoredRecord> recs = {
        stored(figures(desk, "c1", 100, 1.0)),
        stored(figures(upload_record(2, "Claude Code", "2026-12-10T10:00:00+00:00"), "c9", 40, 0.4)),
        stored(figures([&] { Json d = desk; d["agent_session_id"] = 3; return d; }(), "c1", 250, 2.5)),
        stored(figures([&] { Json d = desk; d["agent_session_id"] = 4; return d; }(), "c1", 180, 1.8, "live")),
        // The same conversation id on a second device is a different machine's work.
        stored(figures(upload_record(5), "c9", 60, 0.6), 2),
    };
    const DayView v = fold_day(recs);
    ASSERT_EQ(v.rows.size(), 3u);
    EXPECT_EQ(v.rows[0].tool, "Claude Code Desktop");
    EXPECT_EQ(v.rows[0].tokens_total, 250);
    // Counts the process records behind the row; session_count below counts conversations. Both
    // being 3 is a coincidence of this data.
    EXPECT_EQ(v.rows[0].sessions, 3);
    EXPECT_TRUE(v.rows[0].is_live);  // still running, and one member is live
    EXPECT_EQ(v.rows[0].status, "live");
    // The row shows the normalised name, not the "Claude Desktop" that the record carries.
    EXPECT_EQ(v.rows[0].terminal, "desktop");
    EXPECT_EQ(v.rows[1].tool, "Claude Code CLI");
    EXPECT_EQ(v.totals.session_count, 3);
    EXPECT_EQ(v.totals.total_tokens, 250 + 40 + 60);
    // Live cost is kept apart: c1's 2.5 is here, and total_cost is only 0.4 + 0.6. The token total
    // does include the live 250.
    EXPECT_DOUBLE_EQ(v.totals.live_cost_total, 2.5);
    EXPECT_DOUBLE_EQ(v.totals.total_cost, 1.0);
    EXPECT_EQ(v.totals.active_tools, 2);
    ASSERT_EQ(v.per_device.size(), 2u);
    // A device's cost includes its live work: 2.5 + 0.4.
    EXPECT_DOUBLE_EQ(v.per_device[0].second.cost, 2.9);
}

TEST(FoldDay, ConversationRecordsReplaceSupersededProcessRecordsAndNoiseIsHidden) {
    Json superseded = upload_record(1, "Codex CLI");
    // These keys are set to null, not erased: the parser takes null figures on a superseded
    // record, but refuses a missing key.
    for (const char* k : {"tokens_input", "tokens_output", "tokens_cache_read", "tokens_cache_creation", "tokens_total",
                          "cost_usd", "models", "enrichment_external_id"})
        superseded[k] = nullptr;
    superseded["enrichment_status"] = "superseded";
    Json conv = figures(upload_record(-42, "Codex CLI"), "chat-a", 500, 3.0);
    conv["enrichment_source"] = "conversation";
    // The hidden records carry 900 tokens and a cost of 9.0 each, so one that slipped through
    // would show in the totals, not just in the row count.
    std::vector<StoredRecord> recs = {stored(superseded), stored(conv),
                                      stored(figures(upload_record(2), "x", 900, 9.0, "too_short")),
                                      stored(figures(upload_record(3), "y", 900, 9.0, "lost")),
                                      stored(figures(upload_record(4), "z", 0, 0.0)),  // nothing to show
                                      stored(figures(upload_record(6), "w", 0, 0.0, "live"))};
    const DayView v = fold_day(recs);
    ASSERT_EQ(v.rows.size(), 2u);
    EXPECT_EQ(v.rows[0].tool, "Codex CLI");
    EXPECT_EQ(v.rows[0].tokens_total, 500);
    EXPECT_EQ(v.rows[1].status, "live");  // a running session stays while still empty
    EXPECT_DOUBLE_EQ(v.totals.total_cost, 3.0);
    EXPECT_EQ(v.totals.total_tokens, 500);
}

// Figures at the edge of the type (uploads now refuse them; a database may still hold them) do
// not wrap the day's total negative.
TEST(FoldDay, TokenTotalsSaturateInsteadOfWrapping) {
    // Hides the helper of the same name inside this test, so the records are wrapped by hand.
    std::vector<StoredRecord> stored;
    for (auto& r : parse_upload(upload_body(Json::array({upload_record(1), upload_record(2)})), "2026-12-10")) {
        // Set after parsing, because the parser refuses counts above 10^12.
        r.tokens.total = INT64_MAX;
        stored.push_back({r, 1, "laptop", 1, "me@x"});
    }
    auto view = fold_day(stored);
    EXPECT_EQ(view.totals.total_tokens, INT64_MAX);
    // The per-tool sum is a separate addition and must saturate on its own.
    EXPECT_EQ(view.per_tool.at(0).second.tokens, INT64_MAX);
}

}  // namespace
}  // namespace kestrova::server
