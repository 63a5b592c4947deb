#include "util/time.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace kestrova::util;
using namespace kestrova::util::literals;
using kestrova::testing::ScopedTz;

namespace {

struct ReadCase {
    const char* text;
    IsoRules rules;
    const char* tz;
    std::optional<const char*> utc;  // expected instant written as UTC, or nullopt for "does not parse"
    bool has_offset;
};

TEST(Time, ReadingRules) {
    const IsoRules strict{NoOffset::Reject, true};
    const IsoRules local{NoOffset::Local, true};
    const IsoRules utc{NoOffset::Utc, true};
    const IsoRules no_date_only{NoOffset::Utc, false};
    const ReadCase cases[] = {
        {"2026-07-15T10:02:31.500000+00:00", strict, "UTC0", "2026-07-15T10:02:31.500000+00:00", true},
        {"2026-07-15T10:02:31Z", strict, "UTC0", "2026-07-15T10:02:31+00:00", true},
        {"2026-07-15T10:02:31z", strict, "UTC0", "2026-07-15T10:02:31+00:00", true},
        {"2026-07-15T12:02:31+02:00", strict, "UTC0", "2026-07-15T10:02:31+00:00", true},
        {"2026-07-15T05:02:31-0500", strict, "UTC0", "2026-07-15T10:02:31+00:00", true},
        {"2026-07-15T12:02:31+02", strict, "UTC0", "2026-07-15T10:02:31+00:00", true},
        // fractions of any length, cut to microseconds
        {"2026-07-15T10:02:31.5Z", strict, "UTC0", "2026-07-15T10:02:31.500000+00:00", true},
        {"2026-07-15T10:02:31.123456789Z", strict, "UTC0", "2026-07-15T10:02:31.123456+00:00", true},
        {"2026-07-15T10:02Z", strict, "UTC0", "2026-07-15T10:02:00+00:00", true},
        {"2026-07-15 10:02:31+00:00", strict, "UTC0", "2026-07-15T10:02:31+00:00", true},
        // no offset: rejected, read as local or as UTC
        {"2026-07-15T10:02:31", strict, "EST5", std::nullopt, false},
        {"2026-07-15T10:02:31", local, "EST5", "2026-07-15T15:02:31+00:00", false},
        {"2026-07-15T10:02:31", local, "JST-9", "2026-07-15T01:02:31+00:00", false},
        {"2026-07-15T10:02:31", utc, "EST5", "2026-07-15T10:02:31+00:00", false},
        {"2026-07-15", utc, "EST5", "2026-07-15T00:00:00+00:00", false},
        {"2026-07-15", local, "EST5", "2026-07-15T05:00:00+00:00", false},
        {"2026-07-15", no_date_only, "UTC0", std::nullopt, false},
        // not timestamps
        {"", utc, "UTC0", std::nullopt, false},
        {"yesterday", utc, "UTC0", std::nullopt, false},
        {"2026-02-30T10:00:00Z", utc, "UTC0", std::nullopt, false},
        {"2026-07-15T25:00:00Z", utc, "UTC0", std::nullopt, false},
        {"2026-07-15T10:00:00+00:00 ", utc, "UTC0", std::nullopt, false},
        {"2026-07-15T10:00:00.Z", utc, "UTC0", std::nullopt, false},
        {"2026-07-15T10:00:00+5", utc, "UTC0", std::nullopt, false},
        {"2026-07-15X10:00:00Z", utc, "UTC0", std::nullopt, false},
    };
    for (const auto& c : cases) {
        ScopedTz tz(c.tz);
        auto got = parse_iso(c.text, c.rules);
        SCOPED_TRACE(c.text);
        if (!c.utc) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(format_iso_utc(got->instant), *c.utc);
        EXPECT_EQ(got->has_offset, c.has_offset);
    }
}

TEST(Time, WritesUtcWithFractionOnlyWhenNonZero) {
    auto t = *parse_instant("2026-07-15T10:02:31Z");
    EXPECT_EQ(format_iso_utc(t), "2026-07-15T10:02:31+00:00");
    EXPECT_EQ(format_iso_utc(t + Micros{1}), "2026-07-15T10:02:31.000001+00:00");
    auto text = utcnow_iso();
    auto back = parse_instant(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(format_iso_utc(*back), text);
    EXPECT_EQ(text.substr(text.size() - 6), "+00:00");
}

TEST(Time, LocalDateFollowsTz) {
    // 23:30 UTC is still that day in the west and already the next day in the east.
    auto late = *parse_instant("2026-07-15T23:30:00+00:00");
    {
        ScopedTz tz("EST5");
        EXPECT_EQ(local_date(late), "2026-07-15"_day);
    }
    {
        ScopedTz tz("CET-1");
        EXPECT_EQ(local_date(late), "2026-07-16"_day);
    }
    // Five hours behind UTC: 01:00 UTC on the 16th is 20:00 local on the 15th.
    ScopedTz tz("EST5");
    EXPECT_EQ(local_date(*parse_instant("2026-07-16T01:00:00+00:00")), "2026-07-15"_day);
    EXPECT_EQ(utc_date(*parse_instant("2026-07-16T01:00:00+00:00")), "2026-07-16"_day);
    EXPECT_EQ(format_iso_utc(local_midnight("2026-07-15"_day)), "2026-07-15T05:00:00+00:00");
    EXPECT_EQ(format_iso_utc(utc_midnight("2026-07-15"_day)), "2026-07-15T00:00:00+00:00");
}

TEST(Time, LocalMidnightsAroundAClockChange) {
    // The spring change leaves a 23-hour day, the autumn one a 25-hour day.
    ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
    const Day spring = "2026-03-08"_day, autumn = "2026-11-01"_day;
    EXPECT_EQ(format_iso_utc(local_midnight(spring)), "2026-03-08T05:00:00+00:00");
    EXPECT_EQ(local_midnight(spring + 1) - local_midnight(spring), std::chrono::hours(23));
    EXPECT_EQ(local_midnight(autumn + 1) - local_midnight(autumn), std::chrono::hours(25));
    // Every instant of those days is back on its own date.
    for (const Day d : {spring, autumn}) {
        EXPECT_EQ(local_date(local_midnight(d)), d);
        EXPECT_EQ(local_date(local_midnight(d + 1) - Micros{1}), d);
    }
}

TEST(Time, DaysReadOnlyAsYearMonthDay) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"2026-07-15", true},  {"0000-01-01", true},   {"9999-12-31", true},  {"2028-02-29", true},
        {"2026-02-29", false}, {"2026-13-01", false},  {"2026-00-10", false}, {"2026-04-31", false},
        {"2026-7-1", false},   {"2026-07-15T00:00:00", false}, {"2026/07/15", false}, {"", false},
        {"+026-07-15", false}, {"2026-07-1x", false},  {" 2026-07-15", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto day = Day::parse(c.text);
        EXPECT_EQ(day.has_value(), c.ok);
        EXPECT_EQ(is_date(c.text), c.ok);
        if (day) {
            EXPECT_EQ(day->text(), c.text);  // the same text back, zeros kept
        }
    }
    static_assert("1970-01-01"_day == Day{});
    static_assert(Day::parse("2026-07-15") == "2026-07-15"_day);
}

TEST(Time, DayArithmeticAndOrder) {
    EXPECT_EQ("2026-12-31"_day + 1, "2027-01-01"_day);
    EXPECT_EQ("2028-03-01"_day - 1, "2028-02-29"_day);
    EXPECT_EQ("2027-03-01"_day - 1, "2027-02-28"_day);
    EXPECT_EQ("2026-07-15"_day + 0, "2026-07-15"_day);
    EXPECT_EQ("2027-01-02"_day - "2026-12-30"_day, 3);
    EXPECT_EQ("2026-12-30"_day - "2027-01-02"_day, -3);
    EXPECT_EQ("2029-01-01"_day - "2028-01-01"_day, 366);
    EXPECT_LT("2026-09-30"_day, "2026-10-01"_day);
    EXPECT_GT("2027-01-01"_day, "2026-12-31"_day);
    EXPECT_EQ("2026-12-14"_day.month_start(), "2026-12-01"_day);
    EXPECT_EQ("2028-02-29"_day.month_start(), "2028-02-01"_day);
    EXPECT_EQ(("2026-12-31"_day + 1).text(), "2027-01-01");
    // The text helper the log readers keep.
    EXPECT_EQ(add_days("2026-12-31", 1), "2027-01-01");
    EXPECT_EQ(add_days("2026-13-01", 1), std::nullopt);
}

// The clock set to a local wall time gives that day as today in every zone, however far the
// zone's date is from UTC's, and runs on across midnight and across a clock change.
TEST(Clock, TodayIsTheLocalDateOfTheSetHour) {
    struct Case {
        const char* tz;
        const char* local;  // wall time set
        Day today;
        int advance_minutes;
        Day after;
    };
    const Case cases[] = {
        {"UTC", "2026-07-15T00:01:00", "2026-07-15"_day, -2, "2026-07-14"_day},
        {"America/Los_Angeles", "2026-07-15T23:59:00", "2026-07-15"_day, 2, "2026-07-16"_day},
        {"America/Los_Angeles", "2026-07-15T17:30:00", "2026-07-15"_day, 6 * 60, "2026-07-15"_day},
        {"Asia/Kolkata", "2026-07-15T00:01:00", "2026-07-15"_day, 12 * 60, "2026-07-15"_day},
        {"Asia/Kolkata", "2026-07-15T05:29:00", "2026-07-15"_day, -6 * 60, "2026-07-14"_day},
        {"Pacific/Chatham", "2026-07-15T12:00:00", "2026-07-15"_day, 12 * 60, "2026-07-16"_day},
        {"Pacific/Chatham", "2026-01-15T23:59:00", "2026-01-15"_day, 1, "2026-01-16"_day},  // +13:45
        // 01:59 on the spring change: two minutes on is 03:01, the same day; 23:59 on the autumn
        // change is still that day after a 25-hour day.
        {"America/Los_Angeles", "2026-03-08T01:59:00", "2026-03-08"_day, 2, "2026-03-08"_day},
        {"America/Los_Angeles", "2026-11-01T00:01:00", "2026-11-01"_day, 24 * 60 + 58, "2026-11-01"_day},
    };
    const auto before = now();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.local);
        ScopedTz tz(c.tz);
        const auto at = *parse_instant(c.local, {NoOffset::Local, false});
        {
            kestrova::testing::ScopedClock fixed(at, kestrova::testing::ScopedClock::Frozen);
            EXPECT_EQ(now(), at);
            EXPECT_EQ(today_local(), c.today);
            process_clock().advance(std::chrono::minutes{c.advance_minutes});
            EXPECT_EQ(today_local(), c.after);
            EXPECT_EQ(local_date(local_midnight(c.after)), c.after);
        }
        kestrova::testing::ScopedClock running(at);
        EXPECT_EQ(today_local(), c.today);
        EXPECT_LT(now() - at, std::chrono::seconds{5});
    }
    EXPECT_LT(std::chrono::abs(now() - before), std::chrono::seconds{5}) << "back where it was";
}

TEST(Time, EpochSecondsRoundTrip) {
    auto t = *parse_instant("2026-07-15T10:02:31.250000+00:00");
    EXPECT_EQ(from_epoch_seconds(to_epoch_seconds(t)), t);
}

}  // namespace
