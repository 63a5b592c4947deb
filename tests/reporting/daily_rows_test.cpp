/*
 * Checks how a stored session row, optionally overlaid with live usage figures, turns into a
 * report row, and how such rows are filtered and summed for a day. The plain tests build rows in
 * memory from one baseline and compare the results with tables of cases. The fixture tests write
 * sessions to a database, set what the usage tool will answer, and then ask for live figures,
 * counting tool runs to see what was cached. In those, the answer has to be set before the call
 * that reads it. Ages are given relative to now, because staleness and session length depend on
 * the clock.
 */
#include "reporting/daily_rows.h"

#include "report_fixture.h"
#include "usage/enrichment.h"

using namespace kestrova;
using namespace kestrova::reporting;
using kestrova::testing::claude_entry;
using kestrova::testing::iso_ago;
using kestrova::testing::today_ago;
using kestrova::testing::local_iso;
using recording::SessionRow;
using recording::Value;
using util::Json;
using namespace kestrova::util::literals;

namespace {

// Baseline is a closed ten-minute session with stored cost, tokens and model but a null tier, so a
// case lists just the columns it is about. Passing {"ended_at", Value{}} overrides the end with
// null and makes the session open.
SessionRow stored(std::vector<std::pair<std::string, Value>> extra) {
    std::vector<std::pair<std::string, Value>> pairs = {
        {"id", std::int64_t{7}},          {"tool", std::string("Claude Code")},
        {"source", std::string("cli")},   {"repo", std::string("/home/u/proj")},
        {"terminal", std::string("iTerm2")}, {"command", std::string("claude")},
        {"tier", Value{}},                {"started_at", std::string("2026-07-15T10:00:00+00:00")},
        {"ended_at", std::string("2026-07-15T10:10:00+00:00")}, {"duration_seconds", 600.0},
        {"tokens_input", std::int64_t{10}}, {"tokens_output", std::int64_t{20}},
        {"tokens_cache_read", std::int64_t{30}}, {"tokens_cache_creation", std::int64_t{40}},
        {"tokens_total", std::int64_t{100}}, {"cost_usd", 1.25}, {"api_equivalent_usd", Value{}},
        {"models", std::string("m-stored")}, {"enrichment_status", std::string("matched")},
        {"enrichment_external_id", std::string("conv-stored")}};
    for (auto& [k, v] : extra) {
        // An existing column is overwritten in place and an unknown one appended, so the row does
        // not get two values for one name. If extra repeats a name, the last value stays.
        auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == k; });
        if (it == pairs.end())
            pairs.emplace_back(k, v);
        else
            it->second = v;
    }
    return SessionRow::from_pairs(pairs);
}

const detection::DetectorMap& fakes() {
    // Static because callers get a reference: the map has to outlive the call. Claude Code is its
    // single key, so looking up another tool here finds no detector, which the tier cases rely on.
    static const detection::DetectorMap m = {
        {"Claude Code", std::make_shared<kestrova::testing::FakeDetector>("Claude Code", "claude", "max")}};
    return m;
}

TEST(SurfaceToolName, NamesTheSurfaceOnce) {
    // The suffix depends on the name as well as the flag. "Claude Code" gains CLI or Desktop, a
    // name already ending in the right surface is left alone, and "Aider" off the desktop gains
    // nothing. "Gemini CLI" on the desktop keeps its CLI and becomes "Gemini CLI Desktop".
    struct Case {
        const char* tool;
        bool desktop;
        const char* shown;
    } cases[] = {
        {"Claude Code", true, "Claude Code Desktop"}, {"Claude Code", false, "Claude Code CLI"},
        {"Codex Desktop", true, "Codex Desktop"},     {"Copilot Desktop", true, "Copilot Desktop"},
        {"Gemini CLI", true, "Gemini CLI Desktop"},   {"Codex CLI", false, "Codex CLI"},
        {"Aider", false, "Aider"},
    };
    for (const auto& c : cases) EXPECT_EQ(surface_tool_name(c.tool, c.desktop), c.shown) << c.tool << c.desktop;
}

TEST(EnrichedRow, OriginTerminalAndToolAgree) {
    // Terminal and origin are separate answers. A "Claude Desktop" terminal turns both into
    // "desktop", while a browser source gives terminal "browser" but origin "cli". A null and an
    // empty terminal both read as "unknown".
    struct Case {
        std::vector<std::pair<std::string, Value>> row;
        const char* terminal;
        const char* origin;
        const char* tool;
    } cases[] = {
        {{{"terminal", std::string("Claude Desktop")}}, "desktop", "desktop", "Claude Code Desktop"},
        {{{"terminal", std::string("iTerm2")}}, "iTerm2", "cli", "Claude Code CLI"},
        {{{"terminal", Value{}}}, "unknown", "cli", "Claude Code CLI"},
        {{{"terminal", std::string("")}}, "unknown", "cli", "Claude Code CLI"},
        {{{"source", std::string("browser")}, {"tool", std::string("ChatGPT")}}, "browser", "cli", "ChatGPT"},
        {{{"source", std::string("desktop")}, {"tool", std::string("Codex Desktop")}}, "desktop", "desktop",
         "Codex Desktop"},
    };
    for (auto& c : cases) {
        // The null second argument means there is no live record, so these results come from the
        // stored columns alone.
        auto r = enriched_row(stored(c.row), nullptr, fakes());
        EXPECT_EQ(r.terminal, c.terminal) << c.tool;
        EXPECT_EQ(r.origin, c.origin) << c.tool;
        EXPECT_EQ(r.tool, c.tool);
    }
}

TEST(EnrichedRow, LiveRecordReplacesFiguresButNotWhatItLacks) {
    // Nulls, zeros and an empty string are mixed on purpose, since each is treated differently: a
    // null token count stays null, a zero is a real figure, and a null cost or empty model falls
    // back to the stored value.
    Json live = {{"enrichment_external_id", "conv-live"}, {"tokens_input", nullptr}, {"tokens_output", 5},
                 {"tokens_cache_read", 0}, {"tokens_cache_creation", 0}, {"tokens_total", 0},
                 {"cost_usd", nullptr}, {"models", ""}};
    auto r = enriched_row(stored({{"ended_at", Value{}}, {"duration_seconds", Value{}}}), &live, fakes());
    EXPECT_TRUE(r.is_live);
    EXPECT_EQ(r.status, "live");
    EXPECT_EQ(r.display_status, "live");
    EXPECT_EQ(r.tokens.input, std::nullopt);  // the stored 10 is not consulted
    // The live zero replaces the stored 100; zero must not be mistaken for a missing figure.
    EXPECT_EQ(r.tokens.total, 0);
    EXPECT_EQ(r.cost_usd, 1.25);             // a null live cost keeps the stored one
    EXPECT_EQ(r.model, "m-stored");          // empty live models keep the stored ones
    EXPECT_EQ(r.repo, "/home/u/proj");       // no live repo
    EXPECT_EQ(r.conversation_id, "conv-live");

    // The reverse case: live cost, model and repo are present and replace the stored ones, while
    // the empty conversation id falls back to "conv-stored".
    Json full = {{"enrichment_external_id", ""}, {"tokens_total", 9}, {"cost_usd", 0.5},
                 {"models", "m-live"}, {"repo", "/elsewhere"}};
    auto f = enriched_row(stored({{"ended_at", Value{}}}), &full, fakes());
    EXPECT_EQ(f.cost_usd, 0.5);
    EXPECT_EQ(f.model, "m-live");
    EXPECT_EQ(f.repo, "/elsewhere");
    EXPECT_EQ(f.conversation_id, "conv-stored");
    EXPECT_EQ(f.api_equivalent_usd, std::nullopt);
}

TEST(EnrichedRow, TierAndDuration) {
    // Each row changes the baseline just enough to reach one rule. The offset case shows the
    // arithmetic: a start of 10:09:00 read as UTC against an end of 10:10:00+00:00 gives 60
    // seconds, whatever the machine's time zone.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Value>> row;
        std::optional<std::string> tier;
        std::optional<double> duration;  // nullopt: expect null; NaN: about the time since the start
    } cases[] = {
        {"closed, no stored tier, borrows nothing", {}, std::nullopt, 600.0},
        {"stored tier wins", {{"tier", std::string("pro")}, {"ended_at", Value{}}}, "pro", 600.0},
        {"open asks the detector", {{"ended_at", Value{}}, {"duration_seconds", Value{}},
                                    {"started_at", iso_ago(90)}}, "max", std::nan("")},
        {"open of an unknown tool", {{"tool", std::string("Mystery")}, {"ended_at", Value{}}}, std::nullopt, 600.0},
        {"stored duration wins over the stamps", {{"duration_seconds", 5.0}}, std::nullopt, 5.0},
        {"no duration: the span", {{"duration_seconds", Value{}}}, std::nullopt, 600.0},
        {"start without offset is UTC", {{"duration_seconds", Value{}}, {"started_at", std::string("2026-07-15T10:09:00")}},
         std::nullopt, 60.0},
        {"unreadable start", {{"duration_seconds", Value{}}, {"started_at", std::string("soon")}}, std::nullopt,
         std::nullopt},
    };
    for (auto& c : cases) {
        auto r = enriched_row(stored(c.row), nullptr, fakes());
        EXPECT_EQ(r.tier, c.tier) << c.name;
        // The empty check comes first because the next branch dereferences the optional. NaN needs
        // its own branch since it never compares equal, even to itself; there the session is still
        // running, so its length is matched to 90 seconds with 5 to spare.
        if (!c.duration)
            EXPECT_EQ(r.duration_seconds, std::nullopt) << c.name;
        else if (std::isnan(*c.duration))
            EXPECT_NEAR(r.duration_seconds.value_or(0), 90.0, 5.0) << c.name;
        else
            EXPECT_EQ(r.duration_seconds, c.duration) << c.name;
    }
}

TEST(EnrichedRow, JsonKeepsTheTwentyThreeKeysInOrderThenSourceAndUnpriced) {
    auto j = enriched_row(stored({}), nullptr, fakes()).to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // Comparing whole vectors catches a moved key as well as a missing or added one, so a new key
    // in the output has to be added here at its exact position.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "tool", "repo", "terminal", "origin", "command", "started_at", "ended_at",
                        "duration_seconds", "model", "tokens_input", "tokens_output", "tokens_cache_read",
                        "tokens_cache_creation", "tokens_total", "cost_usd", "api_equivalent_usd", "is_live", "status",
                        "display_status", "tier", "conversation_id", "sessions", "source", "unpriced_models", "priced_by", "branch",
                        "duration_from_log"}));
    // The baseline's stored enrichment status is "matched", yet a row that has ended is displayed
    // as "closed".
    EXPECT_EQ(j["display_status"], "closed");
    EXPECT_EQ(j["unpriced_models"], Json::array());
}

TEST(PerToolSummary, SplitsCostsByLivenessAndOrigin) {
    // Sets just the fields that the summary is tested on; the rest of the row keeps its defaults.
    auto make = [](const char* tool, const char* origin, std::optional<double> seconds, std::optional<double> cost,
                   bool live) {
        ReportRow r;
        r.tool = tool;
        r.origin = origin;
        r.duration_seconds = seconds;
        r.cost_usd = cost;
        r.is_live = live;
        return r;
    };
    auto closed_cli = make("A", "cli", 10.0, 1.0, false);
    auto no_cost = make("A", "cli", 5.0, std::nullopt, false);
    auto live_desktop = make("B", "desktop", std::nullopt, 2.0, true);
    auto no_duration = make("A", "cli", std::nullopt, 0.5, false);
    auto s = per_tool_summary({closed_cli, live_desktop, no_cost, no_duration});
    // An assert rather than an expect, because the lines below index both elements.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].first, "A");
    // Missing figures add nothing but the row still counts: three rows give 10 + 5 = 15 seconds
    // and 1.0 + 0.5 = 1.5 in cost.
    EXPECT_EQ(s[0].second.to_json(), (Json{{"count", 3}, {"ongoing", 0}, {"seconds", 15.0}, {"final", 1.5},
                                           {"live", 0.0}, {"cli_cost", 1.5}, {"desktop_cost", 0.0},
                                           {"unpriced", false}}));
    // A live row's cost goes to "live" and not to "final", but it is still part of the split by
    // origin, so 2.0 shows up under both "live" and "desktop_cost".
    EXPECT_EQ(s[1].second.to_json(), (Json{{"count", 1}, {"ongoing", 1}, {"seconds", 0.0}, {"final", 0.0},
                                           {"live", 2.0}, {"cli_cost", 0.0}, {"desktop_cost", 2.0},
                                           {"unpriced", false}}));
}

TEST(Timestamps, ReadAndCompare) {
    auto s = config::load_settings({{"HOME", "/nonexistent"}, {"KESTROVA_VENDOR_DIR", ""}});
    struct Case {
        std::optional<std::string> value;
        bool readable;
    } cases[] = {{"2026-07-15T10:00:00Z", true}, {"2026-07-15 10:00:00.123456789+02:00", true},
                 {"2026-07-15", true},           {"2026-07-15T10:00:00", true},
                 {"", false},                    {"yesterday", false},
                 {std::nullopt, false}};
    for (const auto& c : cases) EXPECT_EQ(as_utc(c.value).has_value(), c.readable) << c.value.value_or("null");
    // The span is signed: an end one minute before the start gives -60 and is not clamped to zero.
    EXPECT_EQ(span_seconds("2026-07-15T10:00:00Z", "2026-07-15T09:59:00+00:00"), -60.0);
    // Offsets are applied before subtracting: 12:00:00+02:00 is 10:00:00Z, which leaves 30
    // seconds.
    EXPECT_EQ(span_seconds("2026-07-15T12:00:00+02:00", "2026-07-15T10:00:30Z"), 30.0);
    EXPECT_EQ(span_seconds("2026-07-15T10:00:00Z", std::string("never")), std::nullopt);
    // The two ages bracket the default activity window, which therefore ends somewhere between
    // 1700 and 1900 seconds. Changing that default past either bound breaks this pair.
    EXPECT_TRUE(recently_active(s, iso_ago(1700)));
    EXPECT_FALSE(recently_active(s, iso_ago(1900)));
    EXPECT_TRUE(recently_active(s, iso_ago(-600)));  // the future is recent
    EXPECT_FALSE(recently_active(s, std::string("garbage")));
}

using DayFixture = kestrova::testing::ReportFixture;

TEST_F(DayFixture, NoiseIsHiddenAndCounted) {
    for (const char* status : {"lost", "duplicate", "too_short"})
        row("Claude Code", local_iso("2026-07-15"_day, 10), local_iso("2026-07-15"_day, 10, 5), {{"enrichment_status", std::string(status)}});
    auto hidden = get_sessions_for_date(db(), "2026-07-15"_day);
    EXPECT_TRUE(hidden.rows.empty());
    EXPECT_EQ(hidden.hidden_noise_count, 3);
    // With the third argument true the same three rows are listed, and the hidden count drops to 0
    // because it covers just what was left out.
    auto all = get_sessions_for_date(db(), "2026-07-15"_day, true);
    EXPECT_EQ(all.rows.size(), 3u);
    EXPECT_EQ(all.hidden_noise_count, 0);
}

// Two open sessions in one folder, each with its own conversation being written: the newest
// session asks first and claims the conversation inside its own short window.
TEST_F(DayFixture, NewestOpenSessionClaimsFirstWithOneToolRun) {
    auto older = row("Claude Code", today_ago(3600));
    auto newer = row("Claude Code", today_ago(600));
    // Both conversations fit inside the older session's hour, but conv-old began 3500 seconds ago,
    // long before the newer session's 600. So the newer session has one that fits its run, and the
    // older one must be left with conv-old.
    answer("claude", Json::array({claude_entry("conv-old", today_ago(3500), today_ago(20), 1000, 1.0),
                                  claude_entry("conv-new", today_ago(500), today_ago(10), 300, 0.3)}));
    std::vector<SessionRow> rows;
    // Rows are handed over oldest first, so the newest-first order has to come from the overlay
    // itself and not from its input.
    for (auto id : {older, newer}) rows.push_back(*db().get_session(id));
    auto live = compute_live_overlay(ctx, rows);
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live.at(newer)["enrichment_external_id"], "conv-new");
    EXPECT_EQ(live.at(older)["enrichment_external_id"], "conv-old");
    // One listing serves both sessions; a run per session would make this 2.
    EXPECT_EQ(runs("claude"), 1);
}

// With the program's usage services, report builds share listings: while the logs stay as
// they are the tool runs once for several builds; a new conversation file is seen at once.
TEST_F(DayFixture, SharedCacheServesLaterBuildsUntilANewLogAppears) {
    // Declared before the context that points to it, so it is destroyed after that context.
    kestrova::usage::SharedCaches services(settings, home.path() / "views");
    reporting::ReportContext shared{settings, detectors, std::nullopt, &services};
    home.write(".claude/projects/-home-u-proj/conv-a.jsonl", "{}\n");
    auto id = row("Claude Code", iso_ago(600));
    answer("claude", Json::array({claude_entry("conv-a", iso_ago(500), iso_ago(10), 300, 0.3)}));
    std::vector<SessionRow> rows{*db().get_session(id)};
    // The log written above stays untouched during the loop, so the first build runs the tool and
    // the next two reuse its listing.
    for (int build = 0; build < 3; ++build) EXPECT_EQ(compute_live_overlay(shared, rows).size(), 1u);
    EXPECT_EQ(runs("claude"), 1);
    // The tool's answer is unchanged and the session still gets one live record; the new file
    // alone is what forces the second run.
    home.write(".claude/projects/-home-u-proj/conv-b.jsonl", "{}\n");
    EXPECT_EQ(compute_live_overlay(shared, rows).size(), 1u);
    EXPECT_EQ(runs("claude"), 2);
    compute_live_overlay(ctx, rows);  // without the services every build runs the tool
    EXPECT_EQ(runs("claude"), 3);
}

TEST_F(DayFixture, LiveUsageCases) {
    // Ages are seconds before now. In the all-stale case "short" lies wholly within the
    // 7200-second session, while "older" has 4700 of its 6500 seconds there, so "short" is chosen.
    // With a fresh candidate present, freshness is settled first.
    struct Case {
        const char* name;
        double age;  // seconds since the session started
        Json entries;
        std::set<std::string> exclude;
        std::optional<std::string> expected;
    } cases[] = {
        {"younger than the minimum gets nothing", 30, Json::array({claude_entry("c", iso_ago(20), iso_ago(5), 10, 0.1)}),
         {}, std::nullopt},
        // An 84-second chat inside the lifetime that ended 50 minutes ago loses to the one
        // written 10 seconds ago, although its containment is perfect.
        {"a finished chat is stale", 7200,
         Json::array({claude_entry("short", iso_ago(3084), iso_ago(3000), 10, 0.1),
                      claude_entry("running", iso_ago(9000), iso_ago(10), 500, 5.0)}),
         {}, "running"},
        {"all stale: containment decides", 7200,
         Json::array({claude_entry("short", iso_ago(3084), iso_ago(3000), 10, 0.1),
                      claude_entry("older", iso_ago(9000), iso_ago(2500), 500, 5.0)}),
         {}, "short"},
        {"a single stale candidate stays", 7200, Json::array({claude_entry("only", iso_ago(3084), iso_ago(3000), 10, 0.1)}),
         {}, "only"},
        {"an excluded id falls through to the next", 600,
         Json::array({claude_entry("taken", iso_ago(500), iso_ago(10), 10, 0.1),
                      claude_entry("next", iso_ago(400), iso_ago(20), 10, 0.1)}),
         {"taken"}, "next"},
        {"an excluded only candidate gives nothing", 600,
         Json::array({claude_entry("taken", iso_ago(500), iso_ago(10), 10, 0.1)}), {"taken"}, std::nullopt},
    };
    for (auto& c : cases) {
        answer("claude", c.entries);
        // Each case adds another open session to the same database. Earlier ones do not interfere,
        // because the lookup is given this one session and no shared cache.
        auto s = *db().get_session(row("Claude Code", iso_ago(c.age)));
        auto live = live_usage_for_session(ctx, s, nullptr, &c.exclude);
        // Kept optional so that getting no live record can be compared directly with an expected
        // nullopt.
        std::optional<std::string> got;
        if (live) got = (*live)["enrichment_external_id"].get<std::string>();
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST_F(DayFixture, LiveUsageSurvivesAFailingToolAndCachesNothing) {
    auto s = *db().get_session(row("Claude Code", iso_ago(600)));
    // Passed to both calls below. A failed listing must not be stored in it, or later sessions
    // using the cache would take the failure for an empty answer.
    EntriesCache cache;
    EXPECT_EQ(live_usage_for_session(ctx, s, &cache, nullptr), std::nullopt);  // no answer: the tool fails
    EXPECT_TRUE(cache.empty());
    // Aider gets no live usage and does not start the claude tool, which is why the run count
    // below stays at 1.
    auto aider = *db().get_session(row("Aider", iso_ago(600)));
    EXPECT_EQ(live_usage_for_session(ctx, aider, &cache, nullptr), std::nullopt);
    EXPECT_EQ(runs("claude"), 1);
}

TEST(DropStaleForLive, KeepsWhatIsBeingWritten) {
    auto s = config::load_settings({{"HOME", "/nonexistent"}, {"KESTROVA_VENDOR_DIR", ""}});
    // Without a last activity the key is left out altogether rather than set to null; this is the
    // untimed entry that must be kept beside fresh ones.
    auto e = [](const char* id, std::optional<std::string> last) {
        Json j = {{"sessionId", id}};
        if (last) j["lastActivity"] = *last;
        return j;
    };
    auto ids = [](const std::vector<Json>& v) {
        std::vector<std::string> out;
        for (const auto& j : v) out.push_back(j["sessionId"]);
        return out;
    };
    // Stale entries are dropped only if something else remains: two stale ones come back
    // unchanged, and a lone stale one stays. The edge case uses 1790 seconds to leave room for
    // time passing between building the table and making the call.
    struct Case {
        const char* name;
        std::vector<Json> in;
        std::vector<std::string> kept;
    } cases[] = {
        {"one stale entry stays", {e("a", iso_ago(7200))}, {"a"}},
        {"stale dropped, fresh and untimed kept", {e("a", iso_ago(7200)), e("b", iso_ago(60)), e("c", std::nullopt)},
         {"b", "c"}},
        {"all stale: unchanged", {e("a", iso_ago(7200)), e("b", iso_ago(3600))}, {"a", "b"}},
        {"at the window's edge: kept", {e("a", iso_ago(1790)), e("b", iso_ago(7200))}, {"a"}},
    };
    // Ids are compared as a list, so the survivors must also keep their input order.
    for (auto& c : cases) EXPECT_EQ(ids(usage::drop_stale_for_live(s, c.in, util::now())), c.kept) << c.name;
}

}  // namespace

// An open Droid session is shown with its conversation's figures: the usage tool gives no times,
// the conversation log does, and the one conversation of the day is not taken on trust alone.
TEST_F(DayFixture, LiveDroidConversationIsPlacedByItsOwnLog) {
    // Added to the fixture's own detectors for this test, with no tier to report.
    detectors["Droid"] = std::make_shared<kestrova::testing::FakeDetector>("Droid", "droid", std::nullopt);
    // Writes a log whose file name and session_start id both match the usage tool's sessionId.
    // Only the two messages carry timestamps, so from_ago and to_ago set the conversation's start
    // and end.
    auto conversation = [&](const std::string& id, int from_ago, int to_ago) {
        home.write(".factory/sessions/-home-u-proj/" + id + ".jsonl",
                   R"({"type":"session_start","id":")" + id + R"(","cwd":"/home/u/proj"})" "\n"
                   R"({"type":"message","id":"u1","timestamp":")" + iso_ago(from_ago) +
                       R"(","message":{"role":"user","content":[]}})" "\n"
                   R"({"type":"message","id":"a1","timestamp":")" + iso_ago(to_ago) +
                       R"(","message":{"role":"assistant","content":[]}})" "\n");
    };
    // There is no lastActivity here, so nothing in the entry itself says when the conversation
    // ran.
    Json tool_entry = {{"sessionId", "d-1"}, {"inputTokens", 1000}, {"outputTokens", 200}, {"cacheReadTokens", 0},
                       {"cacheCreationTokens", 0}, {"totalTokens", 1200}, {"totalCost", 0.0}, {"modelsUsed", {"stand-0"}}};
    answer("droid", Json::array({tool_entry}));
    auto s = *db().get_session(row("Droid", iso_ago(600)));

    // No log for it (yet): nothing is shown rather than a guess.
    EXPECT_EQ(live_usage_for_session(ctx, s, nullptr, nullptr), std::nullopt);
    // Its log puts it inside this process's run.
    conversation("d-1", 300, 60);
    // The tool's answer is the same as before and no cache is passed, so the log is the only
    // difference. Its messages, 300 and 60 seconds ago, fall within the session that began 600
    // seconds ago.
    auto live = live_usage_for_session(ctx, s, nullptr, nullptr);
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["enrichment_external_id"], "d-1");
    // The log holds no token counts, so this total comes from the tool's entry; the log
    // contributes the times.
    EXPECT_EQ((*live)["tokens_total"], 1200);
}
