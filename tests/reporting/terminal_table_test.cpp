// Tables on the terminal: what shows at 80 and 200 columns and what a pipe gets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "app/report.h"
#include "app/table.h"
#include "app/today.h"
#include "reporting/payload.h"

using namespace kestrova;
using namespace kestrova::reporting;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(TableCuts, PathsLoseTheirStartAndTextItsEnd) {
    struct Case {
        std::string text;
        std::size_t width;
        std::string path, end;
    };
    const std::vector<Case> cases = {
        {"/home/u/src/oss/kestrel_lib", 40, "/home/u/src/oss/kestrel_lib", "/home/u/src/oss/kestrel_lib"},
        {"/home/u/src/oss/kestrel_lib", 17, "\u2026/oss/kestrel_lib", "/home/u/src/oss/\u2026"},
        // No "/" in reach: the name itself loses its start.
        {"/home/u/a-very-long-folder-name", 10, "\u2026lder-name", "/home/u/a\u2026"},
        {"Claude Code CLI", 12, "\u2026de Code CLI", "Claude Code\u2026"},
        {"Sonnet \u00e9t\u00e9 4", 8, "\u2026t \u00e9t\u00e9 4", "Sonnet\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " at " + std::to_string(c.width));
        EXPECT_EQ(app::cut_path(c.text, c.width), c.path);
        EXPECT_EQ(app::cut_end(c.text, c.width), c.end);
        EXPECT_LE(app::display_columns(app::cut_path(c.text, c.width)), c.width);
        EXPECT_LE(app::display_columns(app::cut_end(c.text, c.width)), c.width);
    }
    EXPECT_EQ(app::tilde_path("/home/u/src/x", "/home/u"), "~/src/x");
    EXPECT_EQ(app::tilde_path("/home/user2/x", "/home/u"), "/home/user2/x");
    EXPECT_EQ(app::wrap_text("one two three four", 9, 2), "one two\n  three\n  four");
}

// COLUMNS wins (watch sets it for its pipe); a pipe without it gets no width: values whole.
TEST(TableTerminal, WidthComesFromColumnsThenTheTerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(app::terminal_of(fds[1], nullptr, nullptr).width, std::nullopt);
    EXPECT_FALSE(app::terminal_of(fds[1], nullptr, nullptr).colour);
    EXPECT_EQ(app::terminal_of(fds[1], "132", nullptr).width, 132u);
    EXPECT_EQ(app::terminal_of(fds[1], "wide", nullptr).width, std::nullopt);
    EXPECT_EQ(app::terminal_of(fds[1], "0", nullptr).width, std::nullopt);
    ::close(fds[0]);
    ::close(fds[1]);
}

ReportRow session(std::string tool, std::string repo, std::string model, std::int64_t tokens, double cost) {
    ReportRow r;
    r.tool = std::move(tool);
    r.repo = std::move(repo);
    r.model = std::move(model);
    r.tokens.total = tokens;
    r.cost_usd = cost;
    r.status = "matched";
    r.display_status = "closed";
    r.terminal = "gnome-terminal";
    r.duration_seconds = 3725;
    return r;
}

DashboardPayload day_of(std::vector<ReportRow> rows) {
    DashboardPayload p;
    p.date = "2026-12-01";
    p.sessions = std::move(rows);
    p.totals.session_count = static_cast<std::int64_t>(p.sessions.size());
    p.per_tool = per_tool_summary(p.sessions);
    return p;
}

// The day as a person sees it at 80 and 200 columns and as a pipe gets it.
TEST(TodayTable, FitsTheTerminalAndAPipeGetsEveryValueWhole) {
    ReportRow process = session("Claude Code CLI", "/home/u/src/oss/kestrel_lib", "claude-sonnet-4-20250514", 12182530, 14.2);
    ReportRow from_log = session("Codex CLI", "/home/u/src/work/kestrel_app", "gpt-5-codex", 5000, 0.5);
    from_log.source = "log";
    from_log.terminal = std::nullopt;
    from_log.duration_from_log = true;
    ReportRow told = session("Claude Code CLI", "/home/u/src/oss/kestrel_lib", "claude-opus-4-5", 700, 0.07);
    told.priced_by = "telemetry";
    const auto p = day_of({process, from_log, told});
    const std::string home = "/home/u";

    struct Case {
        std::optional<std::size_t> width;
        std::vector<std::string> shown, absent;
    };
    const std::vector<Case> cases = {
        // Nothing cut at 200; the tier, empty on every row, is left out.
        {200,
         {"SOURCE", "TERMINAL", " Claude Code CLI ", " ~/src/oss/kestrel_lib ", " sonnet-4-20250514 ", " process ",
          " log ", " telemetry", " from logs ", "gnome-terminal", "12,182,530", "$14.20"},
         {"\u2026", "TIER", "~ "}},
        // At 80 the terminal and the source go first; the figures and the status stay.
        // At 80 the terminal, the source and the duration go first; the figures and the status
        // stay, and the path loses its start.
        {80, {" Claude Code CLI", "12,182,530", "$14.20", " from logs", "\u2026/oss/kestrel_lib"},
         {"TERMINAL", "SOURCE", "TIER", "DURATION"}},
        // Piped: every value whole, as stored.
        {std::nullopt,
         {" /home/u/src/oss/kestrel_lib ", " claude-sonnet-4-20250514 ", " gnome-terminal", " telemetry"},
         {"\u2026", "~/src", "\x1b["}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width ? std::to_string(*c.width) : std::string("piped"));
        const std::string text = app::render_today(p, app::Terminal{c.width, false}, home);
        for (const auto& part : c.shown) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
        for (const auto& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
        if (c.width) {
            for (const auto& line : lines_of(text)) EXPECT_LE(app::display_columns(line), *c.width) << line;
        }
    }

    // Narrower still: the path loses its start, never its end.
    const std::string narrow = app::render_today(p, app::Terminal{64, false}, home);
    EXPECT_NE(narrow.find("\u2026/kestrel_lib"), std::string::npos) << narrow;
    for (const auto& line : lines_of(narrow)) EXPECT_LE(app::display_columns(line), 64u) << line;
}

TEST(ReportTable, RepoPathsAreCutFromTheStartAndKindsAddUp) {
    RangeItem a;
    a.day = util::Day::parse("2026-12-01").value();
    a.tool = "Claude Code CLI";
    a.repo = "/home/u/src/oss/kestrel_lib";
    a.models = "claude-sonnet-4";
    a.cost = 2.5;
    a.tokens = 1000;
    a.kinds = {100, 200, 300, 350, 50};
    RangeItem b = a;
    b.repo = "/home/u/src/work/kestrel_lib";
    b.kinds = {1, 2, 3, 4, 0};
    b.tokens = 10;
    const auto report = fold_range(a.day, a.day, {a, b});
    const auto wide = app::render_report_table(report, "repo", app::Terminal{200, false}, true, "/home/u");
    EXPECT_NE(wide.find("  Repo  "), std::string::npos) << wide;
    EXPECT_NE(wide.find(" ~/src/oss/kestrel_lib "), std::string::npos) << wide;
    EXPECT_NE(wide.find("Cache write"), std::string::npos) << wide;
    EXPECT_NE(wide.find(" 350 "), std::string::npos) << wide;
    // At 40 the kinds, the share and the count leave before a path is cut; at 32 the paths lose
    // their start, never their end.
    const auto narrow = app::render_report_table(report, "repo", app::Terminal{40, false}, true, "/home/u");
    for (const auto& line : lines_of(narrow)) EXPECT_LE(app::display_columns(line), 40u) << line;
    EXPECT_EQ(narrow.find("Cache write"), std::string::npos) << narrow;
    EXPECT_NE(narrow.find(" ~/src/work/kestrel_lib "), std::string::npos) << narrow;
    const auto narrower = app::render_report_table(report, "repo", app::Terminal{32, false}, true, "/home/u");
    for (const auto& line : lines_of(narrower)) EXPECT_LE(app::display_columns(line), 32u) << line;
    EXPECT_NE(narrower.find("\u2026/kestrel_lib "), std::string::npos) << narrower;
    const std::string csv = app::render_report_csv(report, "repo", true);
    EXPECT_NE(csv.find("repo,cost_usd,share,tokens,conversations,input,output,cache_read,cache_write,reasoning\r\n"),
              std::string::npos)
        << csv;
    EXPECT_NE(csv.find(",100,200,300,350,50\r\n"), std::string::npos) << csv;
}

}  // namespace
