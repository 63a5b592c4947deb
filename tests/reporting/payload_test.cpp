/*
 * Checks the daily payload from its stored rows to the text shown on a terminal. The fixture tests
 * set a listing per tool with answer(), store session rows with row(), then call build_payload and
 * compare sessions, totals and JSON. The listings and rows have to be in place before the build,
 * since the payload is computed from them at that call. The remaining tests need no database: they
 * call the format functions directly or fill a DashboardPayload by hand and render it at a fixed
 * width.
 */
#include "reporting/payload.h"

#include "app/today.h"
#include "report_fixture.h"

using namespace kestrova;
using namespace kestrova::reporting;
using kestrova::testing::claude_entry;
using kestrova::testing::iso_ago;
using util::Json;

namespace {

using PayloadFixture = kestrova::testing::ReportFixture;

TEST_F(PayloadFixture, TotalsCountGroupedRowsThatAreNotListed) {
    const std::string day = "2026-07-15";
    // The listing is empty, so the Codex process row stored below has nothing to stand in for it.
    // Its 5.0 cost and 9 tokens must therefore be absent from every total.
    answer("codex", Json::array());
    // Cost without tokens: not listed, but paid for.
    row("Claude Code", "2026-07-15T10:00:00+00:00", "2026-07-15T10:05:00+00:00",
        {{"enrichment_status", std::string("matched")}, {"cost_usd", 0.123456}, {"tokens_total", std::int64_t{0}}});
    // The only row that ends up listed: it has both tokens and a matched status. It is also the
    // sole source of the 2.0 API value and the 500 tokens checked below.
    row("Aider", "2026-07-15T11:00:00+00:00", "2026-07-15T11:05:00+00:00",
        {{"enrichment_status", std::string("matched")}, {"cost_usd", 1.00004}, {"tokens_total", std::int64_t{500}},
         {"api_equivalent_usd", 2.0}});
    row("Aider", "2026-07-15T12:00:00+00:00", "2026-07-15T12:05:00+00:00", {{"enrichment_status", std::string("lost")}});
    // A long session whose log was not found.
    row("Claude Code", "2026-07-15T13:00:00+00:00", "2026-07-15T13:05:00+00:00", {{"enrichment_status", std::string("no_data")}});
    // A Codex process row is replaced by the (empty) conversation listing.
    row("Codex CLI", "2026-07-15T12:00:00+00:00", "2026-07-15T12:05:00+00:00",
        {{"enrichment_status", std::string("matched")}, {"tokens_total", std::int64_t{9}}, {"cost_usd", 5.0}});
    auto p = build_payload(ctx, db(), day);
    // Hidden: the lost row, the Claude Code row without tokens and the one without data; --all
    // lists the same three.
    EXPECT_EQ(p.hidden_noise_count, 3);
    ASSERT_EQ(p.sessions.size(), 1u);
    EXPECT_EQ(p.sessions[0].tool, "Aider");
    EXPECT_EQ(p.totals.session_count, 1);
    // 0.123456 from the unlisted Claude Code row plus 1.00004 from Aider is 1.123496, which comes
    // out as 1.1235 at four decimals. Summing listed rows alone would give about 1.0.
    EXPECT_EQ(p.totals.total_cost, 1.1235);
    EXPECT_EQ(p.totals.live_cost_total, 0.0);
    EXPECT_EQ(p.totals.api_value_total, 2.0);
    EXPECT_EQ(p.totals.total_tokens, 500);
    EXPECT_EQ(p.totals.active_tools, 2);  // Claude Code CLI counts though its row is dropped
    // The per-tool summary follows the listed sessions, unlike active_tools, so Claude Code CLI
    // has no entry here.
    ASSERT_EQ(p.per_tool.size(), 1u);
    EXPECT_EQ(p.per_tool[0].first, "Aider");

    std::vector<std::string> keys;
    auto j = p.to_json();
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The comparison is by position, so it also fixes the key order of the output. This relies on
    // Json keeping insertion order instead of sorting its keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"date", "totals", "per_tool", "sessions", "hidden_noise_count"}));
    std::vector<std::string> total_keys;
    for (const auto& [k, v] : j["totals"].items()) total_keys.push_back(k);
    EXPECT_EQ(total_keys, (std::vector<std::string>{"session_count", "total_cost", "live_cost_total", "api_value_total",
                                                    "total_tokens", "active_tools", "unpriced_models"}));

    // With the last argument true the three hidden rows join the list and the hidden count drops
    // to 0. The active tool count stays at 2, because it already included them.
    auto all = build_payload(ctx, db(), day, true);
    EXPECT_EQ(all.hidden_noise_count, 0);
    EXPECT_EQ(all.sessions.size(), p.sessions.size() + 3);
    EXPECT_EQ(std::count_if(all.sessions.begin(), all.sessions.end(), [](const auto& r) { return r.status == "no_data"; }), 1);
    EXPECT_EQ(all.totals.active_tools, 2);
}

TEST_F(PayloadFixture, TokenTotalsSaturateInsteadOfWrapping) {
    answer("codex", Json::array());
    // Two rows each hold the largest int64 value, so a plain sum would overflow, which is
    // undefined for signed integers. The total has to stop at INT64_MAX.
    for (const char* start : {"2026-07-15T10:00:00+00:00", "2026-07-15T11:00:00+00:00"})
        row("Aider", start, "2026-07-15T11:30:00+00:00",
            {{"enrichment_status", std::string("matched")}, {"tokens_total", std::int64_t{INT64_MAX}}});
    EXPECT_EQ(build_payload(ctx, db(), "2026-07-15").totals.total_tokens, INT64_MAX);
}

TEST_F(PayloadFixture, LiveCostIsKeptApart) {
    answer("codex", Json::array());
    auto open = row("Claude Code", iso_ago(600));
    answer("claude", Json::array({claude_entry("conv-live", iso_ago(500), iso_ago(10), 300, 0.75)}));
    // The day is taken from the stored start, converted to local time. Asking for today would miss
    // the session when the test runs within ten minutes after local midnight.
    auto p = build_payload(ctx, db(), util::local_date(*util::parse_instant(*db().get_session(open)->text("started_at"))));
    ASSERT_EQ(p.sessions.size(), 1u);
    EXPECT_TRUE(p.sessions[0].is_live);
    EXPECT_EQ(p.sessions[0].conversation_id, "conv-live");
    // The 0.75 comes from the conversation entry, as the open row was stored without a cost. It
    // counts in the live total only, leaving total_cost at zero.
    EXPECT_EQ(p.totals.live_cost_total, 0.75);
    EXPECT_EQ(p.totals.total_cost, 0.0);
    EXPECT_EQ(p.per_tool[0].second.ongoing, 1);
}

TEST_F(PayloadFixture, TextEscapesAndEmptyDays) {
    answer("codex", Json::array());
    row("Aider", "2026-07-15T11:00:00+00:00", "2026-07-15T11:05:00+00:00",
        {{"enrichment_status", std::string("matched")}, {"tokens_total", std::int64_t{1}}},
        Json{{"repo", "/home/u/caf\u00e9"}});
    auto text = build_payload(ctx, db(), "2026-07-15").text();
    EXPECT_NE(text.find("\"repo\": \"/home/u/caf\\u00e9\""), std::string::npos) << text;
    // A day that does not parse gives an empty payload, not an error. The date is echoed
    // unchanged, and unpriced_models is an empty array, not null.
    for (const char* day : {"not-a-date", "2026-13-45", ""}) {
        auto p = build_payload(ctx, db(), day);
        EXPECT_EQ(p.date, day);
        EXPECT_TRUE(p.sessions.empty());
        EXPECT_EQ(p.totals.to_json(), (Json{{"session_count", 0}, {"total_cost", 0.0}, {"live_cost_total", 0.0},
                                            {"api_value_total", 0.0}, {"total_tokens", 0}, {"active_tools", 0},
                                            {"unpriced_models", Json::array()}}));
    }
}

TEST(Formats, AsThePageWritesThem) {
    struct Money {
        std::optional<double> v;
        // Nonzero amounts under a cent get four decimals, others two. The choice is made before
        // rounding: 0.00999 is below 0.01, so it prints as $0.0100.
        const char* text;
    } money[] = {{std::nullopt, "-"}, {0.0, "$0.00"}, {0.0042, "$0.0042"}, {0.01, "$0.01"}, {117.531, "$117.53"},
                 {0.00999, "$0.0100"}};
    for (const auto& m : money) EXPECT_EQ(app::format_money(m.v), m.text);
    struct Duration {
        std::optional<double> v;
        // From an hour up the seconds are dropped: 3725 is 1h 2m 5s and prints as 1h2m. A missing
        // duration reads as ongoing, while 0.4 is a real value and prints as 0s.
        const char* text;
    } durations[] = {{std::nullopt, "ongoing"}, {0.4, "0s"}, {42, "42s"}, {125, "2m5s"}, {3725, "1h2m"}, {3600, "1h0m"}};
    for (const auto& d : durations) EXPECT_EQ(app::format_duration(d.v), d.text);
    EXPECT_EQ(app::format_count(0), "0");
    EXPECT_EQ(app::format_count(1234567), "1,234,567");
    EXPECT_EQ(app::format_count(999), "999");
}

TEST(RenderToday, FitsEightyColumnsByCuttingTheRepoFirst) {
    DashboardPayload p;
    p.date = "2026-07-15";
    ReportRow r;
    r.tool = "Claude Code Desktop";
    r.repo = "/home/someone/projects/a-very-long-folder-name/that-keeps-going/and-going";
    r.model = "claude-sonnet-4-20250514";
    r.tokens_total = 1234567;
    r.cost_usd = 0.004;
    r.is_live = true;
    r.status = r.display_status = "live";
    r.terminal = "desktop";
    r.duration_seconds = 125;
    p.sessions = {r};
    p.totals.session_count = 1;
    p.totals.live_cost_total = 0.004;
    p.per_tool = per_tool_summary(p.sessions);
    auto text = app::render_today(p, false, 80);
    std::istringstream in(text);
    // size() counts bytes, so a multi-byte character in the table would use up more than one of
    // the 80.
    for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 80u) << line;
    for (const char* part : {"~$0.0040", "2m5s", "1,234,567", "live", "desktop"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // Colour sequences start with an escape byte and may appear only when the second argument is
    // true, as the last wide render checks.
    EXPECT_EQ(text.find("\x1b["), std::string::npos);
    // Wide enough: the whole repo shows.
    auto wide = app::render_today(p, false, 200);
    EXPECT_NE(wide.find(*r.repo), std::string::npos);
    EXPECT_NE(wide.find("claude-sonnet-4-20250514"), std::string::npos);
    EXPECT_NE(app::render_today(p, true, 200).find("\x1b["), std::string::npos);

    // A long tier and terminal too: the table still fits, giving up the terminal last.
    ReportRow closed = r;
    closed.is_live = false;
    closed.status = "matched";
    closed.display_status = "closed";
    closed.tier = "subscription (max)";
    closed.terminal = "gnome-terminal";
    closed.duration_seconds = 3725;
    p.sessions = {r, closed};
    // The summary is stored in the payload, not derived while rendering, so it is rebuilt whenever
    // the sessions change.
    p.per_tool = per_tool_summary(p.sessions);
    auto crowded = app::render_today(p, false, 80);
    std::istringstream lines(crowded);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    // Only the start of the tier is looked for, since the column may be cut to fit.
    for (const char* part : {"1h2m", "closed", "subscri"}) EXPECT_NE(crowded.find(part), std::string::npos) << part;
}

}  // namespace
