/*
 * Exercises the path by which report rows for single runs become rows for whole conversations. The
 * first tests need no database: the helper builds rows in memory, and grouping, merging and
 * filtering are checked on their figures alone. The later ones run on the report fixture, where
 * stored sessions stand for processes and a canned listing stands for the tool's own log. There a
 * listed chat becomes a row, and it borrows a process's details when that process ran it. The two
 * kinds of row stay distinguishable by id: an integer for a session, a string for a listed chat.
 */
#include "reporting/conversations.h"

#include "report_fixture.h"

using namespace kestrova;
using namespace kestrova::reporting;
using kestrova::testing::iso_ago;
using util::Json;
using namespace kestrova::util::literals;

namespace {

// Builds a row without a database. Passing live overrides both the status and the end given, so a
// live row is open whatever the other arguments say. The duration is left unset, which matters to
// the merge test below.
ReportRow r(std::int64_t id, const char* tool, std::optional<std::string> conv, std::optional<std::int64_t> total,
            const char* status = "matched", bool live = false, const char* start = "2026-07-15T10:00:00+00:00",
            std::optional<std::string> end = "2026-07-15T10:10:00+00:00") {
    ReportRow row;
    row.id = id;
    row.tool = tool;
    row.conversation_id = std::move(conv);
    row.tokens.total = total;
    // The cost follows the total, so a test can predict both: 250 tokens cost 2.50. An unknown
    // total gives an unknown cost, not zero.
    row.cost_usd = total ? std::optional<double>(static_cast<double>(*total) / 100) : std::nullopt;
    row.status = live ? "live" : status;
    row.display_status = display_status(row.status);
    row.is_live = live;
    row.started_at = start;
    row.ended_at = live ? std::nullopt : end;
    return row;
}

// Settings from explicit entries, with a home folder other than that of whoever runs the test.
config::Settings plain() { return config::load_settings({{"HOME", "/nonexistent"}, {"KESTROVA_VENDOR_DIR", ""}}); }

// Aider has an entry but no slug; the cases below show that its rows still fold by conversation
// id.
const SlugMap SLUGS = {{"Claude Code", "claude"}, {"Codex CLI", "codex"}, {"Aider", std::nullopt}};

TEST(GroupByConversation, FoldsEachConversationToItsFreshestFigures) {
    // What a group must show, in output order. The id tells which member stands for the group: in
    // the first case row 2 does, having the largest total (250), while the live state comes from
    // row 3.
    struct Expect {
        std::int64_t id;
        std::optional<std::int64_t> total;
        std::string status;
        bool live;
        std::int64_t sessions;
    };
    struct Case {
        const char* name;
        std::vector<ReportRow> rows;
        std::vector<Expect> out;
    } cases[] = {
        {"three desktop rows of one id, the last open and live",
         {r(1, "Claude Code Desktop", "c", 100), r(2, "Claude Code Desktop", "c", 250),
          r(3, "Claude Code Desktop", "c", 180, "matched", true)},
         {{2, 250, "live", true, 3}}},
        {"equal totals: the live one stands for the id",
         {r(1, "Claude Code Desktop", "c", 100), r(2, "Claude Code Desktop", "c", 100, "matched", true)},
         {{1, 100, "live", true, 2}}},
        {"the CLI and the desktop app with one id stay apart",
         {r(1, "Claude Code CLI", "c", 10), r(2, "Claude Code Desktop", "c", 20)},
         {{1, 10, "matched", false, 1}, {2, 20, "matched", false, 1}}},
        {"rows without an id never merge",
         {r(1, "Codex CLI", std::nullopt, 0, "pending"), r(2, "Codex CLI", std::nullopt, 0, "pending"),
          r(3, "Codex CLI", "", 5, "pending")},
         {{1, 0, "pending", false, 1}, {2, 0, "pending", false, 1}, {3, 5, "pending", false, 1}}},
        {"pending and matched show matched",
         {r(1, "Aider", "a", std::nullopt, "pending"), r(2, "Aider", "a", 5, "matched")},
         {{2, 5, "matched", false, 2}}},
        {"pending and unsupported: the first",
         {r(1, "Aider", "a", std::nullopt, "pending"), r(2, "Aider", "a", std::nullopt, "unsupported")},
         {{1, std::nullopt, "pending", false, 2}}},
        {"groups keep the order of their first row",
         {r(1, "Aider", "x", 1), r(2, "Aider", "y", 2), r(3, "Aider", "x", 3)},
         {{3, 3, "matched", false, 2}, {2, 2, "matched", false, 1}}},
    };
    auto s = plain();
    // The kept rows go first and the copy is taken from them afterwards, since a braced list is
    // evaluated left to right. A grouping that altered its caller's rows would therefore upset the
    // second result too.
    for (auto& c : cases) {
        // From rows kept (copied) and from rows given up (grouped in place), the same groups.
        for (const auto& out : {group_by_conversation(s, c.rows, SLUGS),
                                group_by_conversation(s, std::vector<ReportRow>(c.rows), SLUGS)}) {
            // Stops the test on a wrong count, because the loop below indexes both lists by the
            // same position.
            ASSERT_EQ(out.size(), c.out.size()) << c.name;
            for (size_t i = 0; i < out.size(); ++i) {
                EXPECT_EQ(std::get<std::int64_t>(out[i].id), c.out[i].id) << c.name;
                EXPECT_EQ(out[i].tokens.total, c.out[i].total) << c.name;
                EXPECT_EQ(out[i].status, c.out[i].status) << c.name;
                // The label has to follow the group's final status, not that of the row standing
                // for it: in the first case row 2 came in as matched, but its group is live.
                EXPECT_EQ(out[i].display_status, display_status(c.out[i].status)) << c.name;
                EXPECT_EQ(out[i].is_live, c.out[i].live) << c.name;
                EXPECT_EQ(out[i].sessions, c.out[i].sessions) << c.name;
            }
        }
    }
}

// Tokens and cost count once per conversation id, while times and the session count take in all
// members.
TEST(Merge, SpansItsMembersAndSumsDistinctIds) {
    // Two ids of one chain (as chain_groups would key them) and a stale copy of the first.
    auto a1 = r(1, "Claude Code CLI", "a", 100, "matched", false, "2026-07-15T09:00:00+00:00", "2026-07-15T09:30:00+00:00");
    auto a2 = r(2, "Claude Code CLI", "a", 40, "matched", false, "2026-07-15T08:00:00+00:00", "2026-07-15T09:10:00+00:00");
    auto b = r(3, "Claude Code CLI", "b", 60, "approximate_daily", false, "2026-07-15T10:00:00+00:00",
               "2026-07-15T11:00:00+00:00");
    b.api_equivalent_usd = 2.5;
    auto m = merge({a1, a2, b});
    EXPECT_EQ(std::get<std::int64_t>(m.id), 1);
    // Id "a" counts with its larger total, 100, and not 100 + 40; "b" adds 60, giving 160. The
    // cost goes the same way: 1.00 + 0.60.
    EXPECT_EQ(m.tokens.total, 160);
    EXPECT_DOUBLE_EQ(m.cost_usd.value_or(0), 1.6);
    // One member knows this figure, and the unknown ones do not blank it. Where no member knows a
    // figure, as with the input tokens next, the result stays unknown instead of becoming 0.
    EXPECT_EQ(m.api_equivalent_usd, 2.5);
    EXPECT_EQ(m.tokens.input, std::nullopt);
    // The earliest start belongs to a2, whose tokens were not counted; the latest end belongs to
    // b.
    EXPECT_EQ(m.started_at, "2026-07-15T08:00:00+00:00");
    EXPECT_EQ(m.ended_at, "2026-07-15T11:00:00+00:00");
    // No member carries a duration here, so the span stands in: 08:00 to 11:00.
    EXPECT_EQ(m.duration_seconds, 3 * 3600.0);
    // Counts rows, not distinct ids, of which there are two.
    EXPECT_EQ(m.sessions, 3);
    EXPECT_EQ(m.status, "matched");

    // Ongoing without a live member: not live, but open.
    auto open = r(4, "Claude Code CLI", "a", 1, "pending", false, "2026-07-15T08:00:00+00:00", std::nullopt);
    open.ended_at = std::nullopt;
    auto m2 = merge({a1, open});
    // One open member keeps the whole open, although a1 ended at 09:30.
    EXPECT_EQ(m2.ended_at, std::nullopt);
    EXPECT_FALSE(m2.is_live);

    // A conversation run, left, and resumed: its duration is the time its processes ran (5m48s),
    // not the span that takes in the gap between them (12m48s).
    auto run = r(5, "Claude Code CLI", "c", 10, "matched", false, "2026-07-15T10:00:00+00:00", "2026-07-15T10:03:00+00:00");
    auto resumed = r(6, "Claude Code CLI", "c", 20, "matched", false, "2026-07-15T10:10:00+00:00",
                     "2026-07-15T10:12:48+00:00");
    // With durations set on the members they are summed, 180 + 168 = 348 seconds, where the span
    // would give 768.
    run.duration_seconds = 180;
    resumed.duration_seconds = 168;
    EXPECT_EQ(merge({run, resumed}).duration_seconds, 348.0);
}

TEST(WithUsage, KeepsLiveRowsAndRowsWithTokens) {
    // A total of zero and an unknown total are both dropped, but row 3 stays with an unknown total
    // because it is live.
    std::vector<ReportRow> rows = {r(1, "A", "a", 0), r(2, "A", "b", std::nullopt), r(3, "A", "c", std::nullopt, "", true),
                                   r(4, "A", "d", 1)};
    std::vector<std::int64_t> kept;
    for (const auto& row : with_usage(rows)) kept.push_back(std::get<std::int64_t>(row.id));
    EXPECT_EQ(kept, (std::vector<std::int64_t>{3, 4}));
}

// The match is exact, including case: "codex desktop" counts as the CLI, as do an empty and an
// absent originator.
TEST(CodexToolName, OnlyTheDesktopOriginatorIsDesktop) {
    EXPECT_EQ(codex_tool_name(std::string("Codex Desktop")), "Codex Desktop");
    for (auto o : {std::optional<std::string>("codex_cli_rs"), std::optional<std::string>(""),
                   std::optional<std::string>("codex desktop"), std::optional<std::string>()})
        EXPECT_EQ(codex_tool_name(o), "Codex CLI") << o.value_or("null");
}

using ConvFixture = kestrova::testing::ReportFixture;

TEST_F(ConvFixture, Liveness) {
    auto t = [](int minutes) { return util::format_iso_utc(*util::parse_instant("2026-07-15T10:00:00Z") +
                                                           std::chrono::minutes(minutes)); };
    std::vector<recording::SessionRow> open_1020 = {*db().get_session(row("Codex CLI", t(20)))};
    std::vector<recording::SessionRow> open_0950 = {*db().get_session(row("Codex CLI", t(-10)))};
    // Desktop cases are measured against the present clock, hence times relative to now. This
    // session began two hours ago and is the same in both; what differs is the last write, so the
    // cutoff lies between 25 and 35 minutes.
    std::vector<recording::SessionRow> desktop = {*db().get_session(row("Codex Desktop", iso_ago(7200)))};
    const std::set<std::string> cli{"Codex CLI"}, app{"Codex Desktop"};
    struct Case {
        const char* name;
        const char* tool;
        std::optional<std::string> last;
        // A reference, yet one case passes {}. Brace initialisation of an aggregate keeps that
        // temporary set alive as long as the array; giving this struct a constructor would leave
        // the reference dangling.
        const std::set<std::string>& ongoing;
        const std::vector<recording::SessionRow>& open;
        bool live;
    } cases[] = {
        {"a program started after the chat cannot revive it", "Codex CLI", t(5), cli, open_1020, false},
        {"a program running before the chat's last message", "Codex CLI", t(5), cli, open_0950, true},
        {"an unreadable last activity", "Codex CLI", "later", cli, open_0950, false},
        {"a tool not ongoing (another day)", "Codex CLI", t(5), {}, open_0950, false},
        {"a desktop chat written 25 minutes ago", "Codex Desktop", iso_ago(25 * 60), app, desktop, true},
        {"a desktop chat written 35 minutes ago", "Codex Desktop", iso_ago(35 * 60), app, desktop, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(conversation_is_live(settings, c.tool, c.last, c.ongoing, c.open), c.live) << c.name;
}

// One listed chat, with its whole total booked as input so that the parts add up.
Json codex_entry(const std::string& id, const std::string& last, long long total) {
    return {{"sessionId", id}, {"lastActivity", last}, {"inputTokens", total}, {"outputTokens", 0},
            {"cacheReadTokens", 0}, {"cacheCreationTokens", 0}, {"totalTokens", total}, {"totalCost", 0.01},
            {"models", {{"gpt-5", Json::object()}}}};
}

TEST_F(ConvFixture, ConversationRowsOfADay) {
    const util::Day day = "2026-07-15"_day;
    // The desktop chat's rollout names its app; the CLI chat has none.
    home.write(".codex/sessions/2026/07/15/rollout-d.jsonl",
               Json{{"timestamp", "2026-07-15T09:00:00Z"}, {"type", "session_meta"},
                    {"payload", {{"id", "rollout-d"}, {"cwd", "/home/u/app"}, {"originator", "Codex Desktop"}}}}
                       .dump() + "\n");
    // The first id is the rollout's path below the sessions folder, without its extension, which
    // ties the entry to the file written above.
    answer("codex", Json::array({codex_entry("2026/07/15/rollout-d", "2026-07-15T09:30:00Z", 50),
                                 codex_entry("cli-chat", "2026-07-15T11:00:00Z", 70),
                                 codex_entry("empty-chat", "2026-07-15T11:00:00Z", 0)}));
    // No process rows are passed in, so whatever the result shows comes from the listing, the
    // rollout or the detector.
    auto out = conversation_rows(ctx, {}, day, {});
    EXPECT_EQ(out.replaced_tools, (std::set<std::string>{"Codex CLI", "Codex Desktop"}));
    ASSERT_EQ(out.rows.size(), 2u) << "a chat with no tokens in the window is not listed";
    const auto& cli = out.rows[1];
    EXPECT_EQ(std::get<std::string>(cli.id), "conv:cli-chat");
    EXPECT_EQ(cli.tool, "Codex CLI");
    EXPECT_EQ(cli.terminal, std::nullopt);
    EXPECT_EQ(cli.command, std::nullopt);
    EXPECT_EQ(cli.tier, "plus");  // no template: the detector answers
    EXPECT_FALSE(cli.is_live);    // another day is never live
    EXPECT_EQ(cli.ended_at, "2026-07-15T11:00:00Z");
    EXPECT_EQ(cli.status, "matched");
    EXPECT_EQ(cli.display_status, "closed");
    EXPECT_EQ(out.rows[0].tool, "Codex Desktop");
    EXPECT_EQ(out.rows[0].terminal, "desktop");
    EXPECT_EQ(out.rows[0].origin, "desktop");

    // An empty listing still replaces the process rows; a failing one does not.
    answer("codex", Json::array());
    auto empty = conversation_rows(ctx, {}, day, {});
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_EQ(empty.replaced_tools.size(), 2u);
    // Without its answer file the listing fails, which is different from coming back empty: no
    // tool is named as replaced.
    std::filesystem::remove(home.str("answer-codex.json"));
    auto failed = conversation_rows(ctx, {}, day, {});
    EXPECT_TRUE(failed.rows.empty());
    EXPECT_TRUE(failed.replaced_tools.empty());
}

// Only the process that ran a chat lends it what a log cannot say (terminal, command, tier,
// folder) and its life as the duration; a process of the same tool at another time, or one that
// ran another chat, lends nothing, and the duration is then the log's own.
TEST_F(ConvFixture, OnlyTheProcessThatRanAChatLendsItsIdentity) {
    struct Case {
        const char* name;
        const char* start;
        const char* end;
        const char* holds;  // the conversation the process row is linked to, "" for none
        bool lends;
    };
    // The chat was last active at 11:00:00. The first process spans that moment; the second ended
    // at 08:30 but lends through its link. The last spans it too, and its link to another chat
    // outweighs the time.
    const Case cases[] = {
        {"ran it", "2026-07-15T10:59:00+00:00", "2026-07-15T11:00:01.300+00:00", "", true},
        {"linked to it", "2026-07-15T08:00:00+00:00", "2026-07-15T08:30:00+00:00", "cli-chat", true},
        {"earlier, as the TUI while the agent was away", "2026-07-15T08:00:00+00:00", "2026-07-15T08:30:00+00:00", "", false},
        {"at the time, but running another chat", "2026-07-15T10:59:00+00:00", "2026-07-15T11:00:01+00:00", "other", false},
    };
    answer("codex", Json::array({codex_entry("cli-chat", "2026-07-15T11:00:00Z", 70)}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recording::Fields fields{{"tier", std::string("team")}};
        // An unlinked process gets no such field at all, rather than an empty one.
        if (*c.holds) fields["enrichment_external_id"] = std::string(c.holds);
        auto id = row("Codex CLI", c.start, c.end, fields, Json{{"terminal", "tmux"}, {"command", "codex --model o9"}});
        // Sessions pile up in the database from case to case, but the call is handed just the
        // current one.
        auto out = conversation_rows(ctx, {*db().get_session(id)}, "2026-07-15"_day, {});
        ASSERT_EQ(out.rows.size(), 1u);
        // Hides the row-building helper of the same name within this loop.
        const auto& r = out.rows[0];
        EXPECT_EQ(r.terminal, c.lends ? std::optional<std::string>("tmux") : std::nullopt);
        EXPECT_EQ(r.command, c.lends ? std::optional<std::string>("codex --model o9") : std::nullopt);
        EXPECT_EQ(r.tier, c.lends ? "team" : "plus");
        EXPECT_EQ(r.repo, c.lends ? std::optional<std::string>("/home/u/proj") : std::nullopt);
        if (c.lends) {
            EXPECT_FALSE(r.duration_from_log);
            ASSERT_TRUE(r.duration_seconds);
            // A lent duration is the process's own life, fractions included: 61.3 seconds in the
            // first case, 1800 in the second.
            EXPECT_NEAR(*r.duration_seconds, *fold::span_seconds(c.start, c.end), 1e-6);
        } else {
            // Either no duration or one marked as the log's own passes.
            EXPECT_TRUE(!r.duration_seconds || r.duration_from_log) << "a process's time on a chat it did not run";
        }
    }
}

}  // namespace
