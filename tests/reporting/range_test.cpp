// A range of days from the ledger: the figures equal sums made independently of the fixture,
// and the report's three forms carry them (the CSV read back by Python's csv module).
#include "reporting/range.h"

#include <cstdio>
#include <map>
#include <tuple>

#include "app/report.h"
#include "app/today.h"
#include "report_fixture.h"
#include "support/claude_log.h"

using namespace kestrova;
using namespace kestrova::reporting;
using recording::LedgerRow;
using util::Json;
using namespace kestrova::util::literals;

namespace {

// Fills only the identity of a ledger row: cost, tokens and model names stay at their defaults for
// the caller to set. Leaving out `repo` gives a row with no folder, which the groupings below file
// under the empty name.
LedgerRow ledger(std::string slug, std::string conversation, std::string day, std::string tool,
                 std::optional<std::string> repo = std::nullopt) {
    LedgerRow r;
    r.slug = std::move(slug);
    r.conversation_id = std::move(conversation);
    r.day = std::move(day);
    r.tool = std::move(tool);
    r.repo = std::move(repo);
    return r;
}

// The sums for one group. The zero defaults matter because `expected_by` creates an entry on first
// use of a key and adds to it straight away.
struct Expected {
    double cost = 0;
    std::int64_t tokens = 0, conversations = 0;
};

struct RangeFixture : kestrova::testing::ReportFixture {
    kestrova::testing::ScopedTz utc{"UTC"};
    std::vector<LedgerRow> rows;  // what the ledger holds, as the views must show it
    // Both ends belong to the range, so these two dates span 30 days, one for each pass of the
    // loop in `SetUp`.
    const util::Day from = "2026-10-01"_day, to = "2026-10-30"_day;

    // Builds the same data twice: `rows` in memory, from which the tests add up what they expect,
    // and the ledger that `build_range` reads. A row added to one but not the other breaks the
    // sums, unless it is meant to lie outside the range, like `before` and `after`.
    void SetUp() override {
        for (int i = 0; i < 30; ++i) {
            const std::string day = (from + i).text();
            LedgerRow c = ledger("claude", "c" + std::to_string(i), day, "Claude Code CLI", "/home/u/alpha");
            // Tokens and cost differ from day to day, so figures put under the wrong day show up.
            // For i = 9 the day is 2026-10-10, with 9100 tokens and a cost of 0.59.
            c.tokens.total = 1000 * i + 100;
            c.cost_usd = 0.5 + i * 0.01;
            c.models = "claude-sonnet-4";
            rows.push_back(c);
            if (i % 2 == 0) {
                // The comma and the quotes in this folder name are there for the CSV test, where
                // the name has to come back unchanged after quoting and parsing.
                LedgerRow x = ledger("codex", "x" + std::to_string(i), day, "Codex CLI", "/home/u/beta, \"quoted\"");
                x.tokens.total = 500;
                x.cost_usd = 0.25;
                x.models = "gpt-5";
                rows.push_back(x);
            }
        }
        // A row with tokens but no cost and no folder. It counts as a conversation and adds 42
        // tokens but no money, and it is the one row in the folderless group.
        LedgerRow g = ledger("gemini", "g", "2026-10-10", "Gemini CLI");
        g.tokens.total = 42;
        g.unpriced_models = "gemini-x";
        g.models = "gemini-x";
        rows.push_back(g);
        // Outside the range on both sides: never counted.
        LedgerRow before = rows[0], after = rows[0];
        // Each copy lies one day beyond an end of the range and has its own conversation id, so it
        // is stored beside c0 instead of standing for the same conversation. An off-by-one at
        // either end would change the totals.
        before.day = "2026-09-30";
        before.conversation_id = "old";
        after.day = "2026-10-31";
        after.conversation_id = "new";
        // The ledger must be written before the loop below changes c5. It then holds the log's
        // figures, 5100 tokens and 0.55, and the tests can tell whether the telemetry really
        // replaced them.
        db().upsert_ledger(rows);
        db().upsert_ledger({before, after});

        // The assistant reported c5's requests: their sum stands in for the log's reading.
        db().add_telemetry({{"claude", "c5", "r1", "2026-10-06T09:00:00Z", "claude-opus-4", std::nullopt, {100, 50, 0, 0}, 1.0},
                            {"claude", "c5", "r2", "2026-10-06T09:01:00Z", "claude-opus-4", std::nullopt, {10, 5, 0, 0}, 0.5}});
        // Only the expectation changes here, not the store. The two requests add up to 100 + 50 +
        // 10 + 5 = 165 tokens and 1.0 + 0.5 = 1.5, and the model becomes the one they name.
        for (auto& r : rows)
            if (r.conversation_id == "c5") {
                r.tokens.total = 165;
                r.cost_usd = 1.5;
                r.models = "claude-opus-4";
            }
        // The session that ran c3 started on a branch.
        row("Claude Code", "2026-10-03T10:00:00Z", "2026-10-03T11:00:00Z", {{"enrichment_external_id", "c3"}},
            Json{{"branch", "feature/a"}});
    }

    // Adds up `rows` under whatever name `key` gives, without calling the code under test. A row
    // without a cost adds 0 money but still adds its tokens and one conversation, so an unpriced
    // group is expected to appear.
    std::map<std::string, Expected> expected_by(const std::function<std::string(const LedgerRow&)>& key) const {
        std::map<std::string, Expected> out;
        for (const auto& r : rows) {
            auto& e = out[key(r)];
            e.cost += r.cost_usd.value_or(0);
            e.tokens += r.tokens.total;
            ++e.conversations;
        }
        return out;
    }
};

// Compares groups by name, as the map is sorted by name and the groups by cost. A failing ASSERT
// leaves only this helper, so the calling test goes on to its next grouping.
void expect_groups(const std::vector<RangeGroup>& groups, const std::map<std::string, Expected>& expected) {
    ASSERT_EQ(groups.size(), expected.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto& g = groups[i];
        SCOPED_TRACE(g.name);
        // Must come before the `at` calls below, which would throw on a name that is not expected.
        ASSERT_TRUE(expected.count(g.name));
        EXPECT_NEAR(g.cost, expected.at(g.name).cost, 1e-9);
        EXPECT_EQ(g.tokens, expected.at(g.name).tokens);
        EXPECT_EQ(g.conversations, expected.at(g.name).conversations);
        // The first group has no predecessor to compare with. Equal costs pass, so the order among
        // ties is left open.
        if (i) {
            EXPECT_GE(groups[i - 1].cost, g.cost);  // largest first
        }
    }
}

TEST_F(RangeFixture, FiguresAreTheLedgersSumsPerDayToolFolderModelAndBranch) {
    const auto report = build_range(db(), from, to);
    double total = 0;
    std::int64_t tokens = 0;
    // Here `rows` holds 30 Claude, 15 Codex and 1 Gemini conversations. With c5 replaced they come
    // to 24.05 in cost and 440607 tokens.
    for (const auto& r : rows) total += r.cost_usd.value_or(0), tokens += r.tokens.total;
    EXPECT_NEAR(report.total_cost, total, 1e-9);
    EXPECT_EQ(report.total_tokens, tokens);
    EXPECT_EQ(report.conversations, static_cast<std::int64_t>(rows.size()));
    EXPECT_EQ(report.tools, 3);
    EXPECT_EQ(report.unpriced_models, std::vector<std::string>{"gemini-x"});

    ASSERT_EQ(report.days.size(), 30u);
    const auto per_day = expected_by([](const LedgerRow& r) { return r.day; });
    for (const auto& d : report.days) {
        SCOPED_TRACE(d.date.text());
        EXPECT_NEAR(d.cost, per_day.at(d.date.text()).cost, 1e-9);
        double stacked = 0;
        for (const auto& [tool, cost] : d.cost_by_tool) stacked += cost;
        EXPECT_NEAR(stacked, d.cost, 1e-9);  // the stacked bar is the day's total
        // Stacked by model instead: the same total, split as the day's models are.
        std::map<std::string, double> want, got(d.cost_by_model.begin(), d.cost_by_model.end());
        // Rows without money are left out, so gemini-x is not looked for among the day's models.
        // On 2026-10-10 only claude-sonnet-4 is wanted, at 0.59. The dereference is sound because
        // a non-zero `value_or(0)` means a cost is present.
        for (const auto& r : rows)
            if (r.day == d.date.text() && r.cost_usd.value_or(0) != 0) want[r.models.value_or("")] += *r.cost_usd;
        // `got[model]` gives 0 for a missing model, which fails against the non-zero cost wanted.
        // A surplus model that carries money is caught by the sum below instead.
        for (const auto& [model, cost] : want) EXPECT_NEAR(got[model], cost, 1e-9) << model;
        double stacked_models = 0;
        for (const auto& [model, cost] : d.cost_by_model) stacked_models += cost;
        EXPECT_NEAR(stacked_models, d.cost, 1e-9);
    }
    expect_groups(report.by_tool, expected_by([](const LedgerRow& r) { return r.tool; }));
    expect_groups(report.by_repo, expected_by([](const LedgerRow& r) { return r.repo.value_or(""); }));
    expect_groups(report.by_model, expected_by([](const LedgerRow& r) { return r.models.value_or(""); }));
    // Only c3 is tied to a stored session with a branch. The other 45 conversations are expected
    // together under the empty name.
    auto branches = expected_by([](const LedgerRow& r) { return r.conversation_id == "c3" ? "feature/a" : ""; });
    expect_groups(report.by_branch, branches);
    double shares = 0;
    for (const auto& g : report.by_tool) shares += g.share;
    EXPECT_NEAR(shares, 1.0, 1e-9);

    // A day with nothing is a day of the range all the same.
    const auto empty = build_range(db(), "2026-11-05"_day, "2026-11-07"_day);
    // Both ends count, so the 5th to the 7th gives three entries even though the ledger has no row
    // for them.
    ASSERT_EQ(empty.days.size(), 3u);
    EXPECT_EQ(empty.conversations, 0);
    EXPECT_TRUE(empty.by_tool.empty());
}

TEST_F(RangeFixture, TodayTakesTheDaysOwnRowsLiveFiguresIncluded) {
    // Puts a ledger row on the day that is also passed in as today. With the fixture's own row of
    // 0.5 on 2026-10-31, the ledger holds 9.5 for that day, and none of it may be added to the
    // rows handed in.
    LedgerRow swept = rows[0];
    swept.day = "2026-10-31";
    swept.conversation_id = "today";
    swept.cost_usd = 9.0;
    db().upsert_ledger({swept});
    ReportRow live;
    live.tool = "Claude Code CLI";
    live.cost_usd = 2.0;
    live.tokens.total = 10;
    live.is_live = true;
    ReportRow closed = live;
    closed.is_live = false;
    closed.cost_usd = 1.0;
    const std::vector<ReportRow> today{live, closed};
    // For the day named last, the rows in `today` take the place of the ledger's; the day before
    // still comes from the ledger. Day 1 is therefore 2.0 + 1.0 = 3.0 and not 12.5, and the live
    // cost is the 2.0 of the one live row.
    const auto report = build_range(db(), "2026-10-30"_day, "2026-10-31"_day, &today, "2026-10-31"_day);
    EXPECT_NEAR(report.days[1].cost, 3.0, 1e-9);
    EXPECT_NEAR(report.live_cost, 2.0, 1e-9);
    EXPECT_NEAR(report.total_cost, report.days[0].cost + 3.0, 1e-9);
}

TEST(RangeError, SaysWhyARangeIsRefused) {
    // Each case gives the two texts and the message expected, with no message where the range is
    // accepted. Both ends count towards the limit: 2025-12-14 to 2026-12-14 is 365 days apart, so
    // 366 days, and starting one day earlier is refused.
    struct Case {
        std::string from, to;
        std::optional<std::string> error;
    } cases[] = {
        {"2026-01-01", "2026-01-01", std::nullopt},
        {"2025-12-14", "2026-12-14", std::nullopt},  // 366 days
        {"2025-12-13", "2026-12-14", "a range is at most 366 days"},
        {"2026-02-01", "2026-01-01", "from is after to"},
        {"2026-13-45", "2026-12-14", "from must be a date, YYYY-MM-DD"},
        {"2026-01-01", "2026/01/02", "to must be a date, YYYY-MM-DD"},
        {"", "2026-01-02", "from must be a date, YYYY-MM-DD"},
        {"2026-1-1", "2026-01-02", "from must be a date, YYYY-MM-DD"},
        {"2026-02-29", "2026-03-01", "from must be a date, YYYY-MM-DD"},  // not a leap year
        {"2028-02-29", "2028-03-01", std::nullopt},
        {"2026-01-01", "2026-01-02T00:00:00", "to must be a date, YYYY-MM-DD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + ".." + c.to);
        EXPECT_EQ(range_error(c.from, c.to), c.error);
        const auto asked = parse_range(c.from, c.to);
        // `parse_range` has to agree with `range_error`: a range exactly when there is no message.
        // An accepted range must also give back the same text, so a date cannot be quietly shifted
        // to another.
        EXPECT_EQ(asked.range.has_value(), !c.error);
        if (asked.range) {
            EXPECT_EQ(asked.range->from.text(), c.from);
            EXPECT_EQ(asked.range->to.text(), c.to);
        } else {
            EXPECT_EQ(asked.error, c.error);
        }
    }
}

// Runs python3 on `script` with `input` on its standard input; its standard output.
std::string python(const std::string& script, const std::string& input, const kestrova::testing::TempDir& dir) {
    dir.write("in.txt", input);
    dir.write("s.py", script);
    std::string cmd = "python3 '" + dir.str("s.py") + "' < '" + dir.str("in.txt") + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    // Reads until `fread` returns 0. The length is passed to `append` because the buffer has no
    // terminating null.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // `pclose` waits for the script and returns its status, so a Python error fails the test here.
    // It is an EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(::pclose(p), 0);
    return out;
}

TEST_F(RangeFixture, ReportFormsCarryTheSameFigures) {
    const auto report = build_range(db(), from, to);
    const std::string csv = app::render_report_csv(report, "repo");
    const Json parsed = Json::parse(python(
        "import csv, json, sys\n"
        "rows = list(csv.reader(sys.stdin))\n"
        "print(json.dumps({'header': rows[0], 'rows': [dict(zip(rows[0], r)) for r in rows[1:]]}))\n",
        csv, home));
    EXPECT_EQ(parsed["header"], Json::parse(R"(["repo","cost_usd","share","tokens","conversations"])"));
    const auto expected = expected_by([](const LedgerRow& r) { return r.repo.value_or(""); });
    // Checked before the loop, which looks only at rows that are present and would not notice a
    // missing one.
    ASSERT_EQ(parsed["rows"].size(), expected.size());
    for (const auto& r : parsed["rows"]) {
        const std::string name = r["repo"];
        SCOPED_TRACE(name);
        ASSERT_TRUE(expected.count(name));
        // Python's csv reader yields text for every field, so the numbers arrive as JSON strings
        // and are converted here. The cost is compared to 1e-6, as it has been through printed
        // decimals.
        EXPECT_NEAR(std::stod(r["cost_usd"].get<std::string>()), expected.at(name).cost, 1e-6);
        EXPECT_EQ(std::stoll(r["tokens"].get<std::string>()), expected.at(name).tokens);
        EXPECT_EQ(std::stoll(r["conversations"].get<std::string>()), expected.at(name).conversations);
    }

    const Json j = app::report_json(report, "tool");
    EXPECT_EQ(j["by"], "tool");
    EXPECT_EQ(j["rows"].size(), 3u);
    EXPECT_NEAR(j["totals"]["cost_usd"].get<double>(), report.total_cost, 1e-9);

    // The table fits 80 columns however long a name is.
    for (const char* by : {"day", "tool", "repo", "model", "branch"}) {
        std::istringstream table(app::render_report_table(report, by));
        for (std::string line; std::getline(table, line);) EXPECT_LE(app::display_columns(line), 80u) << line;
    }
}

}  // namespace

namespace {

// A range counts what the Day view lists: rows it hides (noise, no usage) count as no
// conversation and make no group, though money they carry still adds up. Unpriced tokens are
// marked, never shown as $0.00 and 0%.
TEST_F(RangeFixture, TodayCountsWhatTheDayListsAndUnpricedIsMarked) {
    ReportRow shown;
    shown.tool = "Claude Code CLI";
    shown.model = "claude-sonnet-4";
    shown.tokens.total = 10;
    shown.cost_usd = 1.0;
    shown.status = "matched";
    ReportRow too_short;  // a hidden process row: no model, no tokens
    too_short.tool = "Aider";
    too_short.status = "too_short";
    ReportRow no_data = too_short;
    no_data.status = "no_data";
    // Adds its 0.5 to the day's cost but not to the count: the day comes to 1.5 with one
    // conversation. It shares its tool with `shown`, so `cost_by_tool` has a single entry.
    ReportRow paid_hidden = shown;  // hidden (no tokens) but paid for
    paid_hidden.model = std::nullopt;
    paid_hidden.tokens.total = 0;
    paid_hidden.cost_usd = 0.5;
    const std::vector<ReportRow> today{shown, too_short, no_data, paid_hidden};
    const auto report = build_range(db(), "2026-10-30"_day, "2026-10-31"_day, &today, "2026-10-31"_day);
    EXPECT_EQ(report.days[1].conversations, 1);
    EXPECT_NEAR(report.days[1].cost, 1.5, 1e-9);
    for (const auto& g : report.by_tool) EXPECT_NE(g.name, "Aider");
    EXPECT_EQ(report.days[1].cost_by_tool.size(), 1u);

    const auto month = build_range(db(), from, to);
    for (const auto& g : month.by_model) {
        SCOPED_TRACE(g.name);
        // A group without a model name may exist only if it has tokens to show.
        EXPECT_FALSE(g.name.empty() && g.tokens == 0) << "a (no model) line of nothing";
        // Checks both directions: gemini-x must be marked, and a priced model must not be.
        EXPECT_EQ(g.unpriced, g.name == "gemini-x");
    }
    const std::string table = app::render_report_table(month, "model");
    std::istringstream lines(table);
    bool marked = false;
    for (std::string line; std::getline(lines, line);) {
        // Looks only at the model's own line. The line saying "No price" may name the model too,
        // but it is not a row of figures.
        if (line.find("gemini-x") == std::string::npos || line.find("No price") != std::string::npos) continue;
        marked = true;
        EXPECT_NE(line.find("unpriced"), std::string::npos) << line;
        EXPECT_EQ(line.find("$0.00"), std::string::npos) << line;
        EXPECT_EQ(line.find("0%"), std::string::npos) << line;
    }
    // Without this the loop would pass even if the table had no line for the model.
    EXPECT_TRUE(marked) << table;
    // Groups come largest cost first and the folderless one costs 0, so it is the last row.
    EXPECT_EQ(app::report_json(month, "repo")["rows"].back()["unpriced"], true) << "the folderless row holds gemini-x";
}

}  // namespace

namespace {

// By branch: where no session gave a conversation's branch, its own log does (Claude Code's
// gitBranch on its lines, the Codex rollout's git record); a session's branch comes first.
using BranchFixture = kestrova::testing::ReportFixture;

// This fixture adds no ledger rows of its own, so the four conversations stored below are the only
// ones counted. Each covers one case: a branch in the log, an empty one, one in both the log and
// the session, and one in a Codex rollout.
TEST_F(BranchFixture, BranchesComeFromTheLogsWhereNoProcessGaveOne) {
    kestrova::testing::ScopedTz utc("UTC");
    const std::string day = "2026-10-20";
    const auto claude_log = [&](const std::string& id, const std::string& branch) {
        Json line = kestrova::testing::claude_reply_line(day + "T10:00:00.000Z", "m-" + id, 100, 10, 0, 0, id);
        line["gitBranch"] = branch;
        home.write(".claude/projects/-home-u-proj/" + id + ".jsonl", line.dump() + "\n");
    };
    claude_log("conv-log", "feature/logs");
    claude_log("conv-empty", "");
    claude_log("conv-ran", "from-the-log");
    // The ledger knows this conversation by its path under the sessions folder without the
    // extension, not by the "abc" in the payload. The same string therefore serves as the file
    // name and as the id below.
    const std::string rollout = "2026/10/20/rollout-2026-10-20T10-00-00-abc";
    home.write(".codex/sessions/" + rollout + ".jsonl",
               Json{{"timestamp", day + "T10:00:00Z"},
                    {"type", "session_meta"},
                    {"payload", {{"id", "abc"}, {"cwd", "/home/u/proj"}, {"git", {{"branch", "fix/codex"}}}}}}
                       .dump() +
                   "\n");
    // The external id ties this session to conv-ran, whose log names another branch. The two names
    // differ so that the result shows which one was used.
    row("Claude Code", day + "T09:59:00+00:00", day + "T10:30:00+00:00",
        {{"enrichment_status", std::string("matched")}, {"enrichment_external_id", std::string("conv-ran")}},
        Json{{"branch", "from-the-process"}});
    std::vector<LedgerRow> days;
    // The first element fixes the type as a tuple of C strings, which the braced ones after it
    // must match; hence `c_str()`. The pointer stays valid because `rollout` outlives the loop.
    for (auto [slug, id, tool] : {std::tuple{"claude", "conv-log", "Claude Code CLI"}, {"claude", "conv-empty", "Claude Code CLI"},
                                  {"claude", "conv-ran", "Claude Code CLI"}, {"codex", rollout.c_str(), "Codex CLI"}}) {
        LedgerRow l = ledger(slug, id, day, tool, "/home/u/proj");
        l.tokens.total = l.tokens.input = 100;
        l.cost_usd = 1.0;
        days.push_back(l);
    }
    db().upsert_ledger(days);
    const auto d = util::Day::parse(day).value();
    std::map<std::string, std::int64_t> by_branch;
    // `range_report` also takes the context and reads the logs under the temporary home, while
    // `build_range` below sees only the store. The difference between the two results is what the
    // logs add.
    for (const auto& g : range_report(ctx, db(), d, d).by_branch) by_branch[g.name] = g.conversations;
    EXPECT_EQ(by_branch, (std::map<std::string, std::int64_t>{
                             {"", 1}, {"feature/logs", 1}, {"fix/codex", 1}, {"from-the-process", 1}}));
    // Without the logs (the store alone) only the session's branch is known.
    std::map<std::string, std::int64_t> stored;
    for (const auto& g : build_range(db(), d, d).by_branch) stored[g.name] = g.conversations;
    // The three under the empty name are conv-log, conv-empty and the Codex rollout.
    EXPECT_EQ(stored, (std::map<std::string, std::int64_t>{{"", 3}, {"from-the-process", 1}}));
}

}  // namespace

namespace {

// --tool, --repo and --model keep the rows whose text holds theirs, letter case aside, in the
// range and in the day alike: totals and groups are of those rows only.
TEST_F(BranchFixture, FiltersKeepOnlyTheirRowsAndTheirTotals) {
    kestrova::testing::ScopedTz utc("UTC");
    // Empty answers mean the usage tool lists no conversations, and `answer` then creates no log
    // folders. The figures come from the ledger rows stored below.
    answer("codex", Json::array());
    answer("claude", Json::array());
    // Read after the time zone is set, since the local day depends on it.
    const util::Day today = util::today_local();
    std::vector<LedgerRow> days;
    struct Conv {
        const char *slug, *id, *tool, *repo, *model;
        double cost;
    };
    // Costs of 1, 2 and 4 give every combination of conversations its own sum, so a filter that
    // keeps the wrong rows cannot reach the right total by chance.
    for (const Conv& c : {Conv{"claude", "a", "Claude Code CLI", "/home/u/alpha", "claude-opus-4-5", 1.0},
                          Conv{"claude", "b", "Claude Code CLI", "/home/u/beta", "claude-sonnet-4", 2.0},
                          Conv{"codex", "c", "Codex CLI", "/home/u/beta", "gpt-5-codex", 4.0}}) {
        // The same conversations are stored on both days, so a range cost is twice the day cost.
        for (util::Day d : {today - 1, today}) {
            LedgerRow l = ledger(c.slug, c.id, d.text(), c.tool, c.repo);
            l.tokens.total = l.tokens.input = 10;
            l.cost_usd = c.cost;
            l.models = c.model;
            days.push_back(l);
        }
    }
    db().upsert_ledger(days);
    struct Case {
        RowFilter filter;
        double range_cost, day_cost;
        std::int64_t day_rows;
    };
    // An absent value means no filter on that field. Where several are given, a row must match
    // them all: "claude" with "beta" keeps only b, at 2.0 a day and 4.0 over the two days.
    const auto only = [](std::optional<std::string> tool, std::optional<std::string> repo = std::nullopt,
                         std::optional<std::string> model = std::nullopt) {
        RowFilter f;
        f.tool = std::move(tool);
        f.repo = std::move(repo);
        f.model = std::move(model);
        return f;
    };
    const std::vector<Case> cases = {
        {only(std::nullopt), 14.0, 7.0, 3},
        {only("CODEX"), 8.0, 4.0, 1},
        {only(std::nullopt, "beta"), 12.0, 6.0, 2},
        {only(std::nullopt, std::nullopt, "opus"), 2.0, 1.0, 1},
        {only("claude", "beta"), 4.0, 2.0, 1},
        {only("aider"), 0.0, 0.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter.tool.value_or("") + "/" + c.filter.repo.value_or("") + "/" + c.filter.model.value_or(""));
        EXPECT_NEAR(range_report(ctx, db(), today - 1, today, c.filter).total_cost, c.range_cost, 1e-9);
        const auto p = build_payload(ctx, db(), today, false, c.filter);
        EXPECT_NEAR(p.totals.total_cost, c.day_cost, 1e-9);
        // The listed rows and the count in the totals are checked separately, so filtering the
        // list while still totalling every row would fail.
        EXPECT_EQ(static_cast<std::int64_t>(p.sessions.size()), c.day_rows);
        EXPECT_EQ(p.totals.session_count, c.day_rows);
    }
}

}  // namespace
