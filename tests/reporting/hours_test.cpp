// A day's cost by local hour: requests at their hours, log spans spread evenly, running rows over
// their life so far, in a zone whose hours are not UTC's.
#include "reporting/hours.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::reporting;
using namespace kestrova::util::literals;

namespace {

ReportRow row(std::string tool, double cost, std::optional<std::string> conversation = std::nullopt,
              std::optional<std::string> start = std::nullopt, std::optional<std::string> end = std::nullopt) {
    ReportRow r;
    r.tool = std::move(tool);
    r.cost_usd = cost;
    r.conversation_id = std::move(conversation);
    r.started_at = std::move(start);
    r.ended_at = std::move(end);
    return r;
}

recording::LedgerRow day_of(std::string conversation, std::string first, std::string last, std::string source = "log") {
    recording::LedgerRow l;
    l.slug = "claude";
    l.conversation_id = std::move(conversation);
    l.day = "2026-03-10";
    l.first_at = std::move(first);
    l.last_at = std::move(last);
    l.source = std::move(source);
    return l;
}

std::map<int, std::map<std::string, double>> nonzero(const DayHours& hours) {
    std::map<int, std::map<std::string, double>> out;
    for (int h = 0; h < 24; ++h)
        for (const auto& [tool, c] : hours[h].by_tool)
            if (c != 0) out[h][tool] = c;
    return out;
}

}  // namespace

TEST(DayHours, EachSourceLandsInItsLocalHoursAndTheHoursAddUpToTheDay) {
    kestrova::testing::ScopedTz tz("Asia/Kolkata");  // UTC+05:30: a UTC hour straddles two local ones
    const util::Day day = "2026-03-10"_day;
    // Local 09:00 is 03:30 UTC.
    const std::vector<recording::TelemetryRequest> requests = {
        {"claude", "t", "r1", "2026-03-10T03:40:00Z", "m", std::nullopt, {1, 1, 0, 0}, 0.30},   // 09:10
        {"claude", "t", "r2", "2026-03-10T05:35:00Z", "m", std::nullopt, {1, 1, 0, 0}, 0.10},   // 11:05
        {"claude", "other", "r3", "2026-03-10T06:00:00Z", "m", std::nullopt, {1, 1, 0, 0}, 9.0},  // not a row's
    };
    const std::vector<recording::LedgerRow> ledger = {
        day_of("t", "2026-03-10T03:40:00Z", "2026-03-10T05:35:00Z", "telemetry"),
        // 13:00 to 15:00 local: half in each hour.
        day_of("log", "2026-03-10T07:30:00Z", "2026-03-10T09:30:00Z"),
        // 23:30 the evening before to 01:00 local: the day's cost goes to its part inside the day.
        day_of("early", "2026-03-09T18:00:00Z", "2026-03-09T19:30:00Z"),
    };
    const std::vector<ReportRow> rows = {
        row("Claude Code CLI", 0.40, "t"),
        row("Claude Code CLI", 1.00, "log", "2026-03-10T00:00:00Z", "2026-03-10T01:00:00Z"),  // the log's span wins
        row("Codex CLI", 0.20, "early"),
        // Running since local 20:30, now 22:30: over its life so far.
        [] {
            auto r = row("Aider", 0.50, std::nullopt, "2026-03-10T15:00:00Z");
            r.is_live = true;
            return r;
        }(),
        row("Aider", 0.0, std::nullopt, "2026-03-10T15:00:00Z", "2026-03-10T16:00:00Z"),  // nothing to add
        row("Gemini CLI", 0.05),  // no time at all: still counted
    };
    const auto now = *util::parse_instant("2026-03-10T17:00:00Z");
    const auto hours = hours_of_day(day, rows, ledger, requests, now);
    const std::map<int, std::map<std::string, double>> expected = {
        {0, {{"Codex CLI", 0.20}, {"Gemini CLI", 0.05}}},
        {9, {{"Claude Code CLI", 0.30}}},
        {11, {{"Claude Code CLI", 0.10}}},
        {13, {{"Claude Code CLI", 0.50}}},
        {14, {{"Claude Code CLI", 0.50}}},
        {20, {{"Aider", 0.125}}},
        {21, {{"Aider", 0.25}}},
        {22, {{"Aider", 0.125}}},
    };
    EXPECT_EQ(nonzero(hours), expected);
    double sum = 0;
    for (const auto& h : hours) sum += h.cost;
    EXPECT_NEAR(sum, 0.40 + 1.00 + 0.20 + 0.50 + 0.05, 1e-9);

    const auto json = hours_json(hours);
    ASSERT_EQ(json.size(), 24u);
    EXPECT_EQ(json[13], (util::Json{{"hour", 13}, {"cost_usd", 0.5}, {"cost_by_tool", {{"Claude Code CLI", 0.5}}}}));
}

TEST(DayHours, ADayThatSkipsAnHourFilesEachPartUnderItsLocalHour) {
    kestrova::testing::ScopedTz tz("Europe/Berlin");  // 2026-03-29: 02:00 becomes 03:00
    // 01:30 to 03:30 local is one real hour: half before the jump, half after.
    const auto hours = hours_of_day("2026-03-29"_day, {row("Aider", 1.0, std::nullopt, "2026-03-29T00:30:00Z", "2026-03-29T01:30:00Z")},
                                    {}, {}, *util::parse_instant("2026-03-29T12:00:00Z"));
    EXPECT_EQ(nonzero(hours), (std::map<int, std::map<std::string, double>>{{1, {{"Aider", 0.5}}}, {3, {{"Aider", 0.5}}}}));
}
