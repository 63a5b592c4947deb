#include "util/time.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace kestrova::util;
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
        EXPECT_EQ(local_date(late), "2026-07-15");
    }
    {
        ScopedTz tz("CET-1");
        EXPECT_EQ(local_date(late), "2026-07-16");
    }
    // Five hours behind UTC: 01:00 UTC on the 16th is 20:00 local on the 15th.
    ScopedTz tz("EST5");
    EXPECT_EQ(local_date(*parse_instant("2026-07-16T01:00:00+00:00")), "2026-07-15");
    EXPECT_EQ(utc_date(*parse_instant("2026-07-16T01:00:00+00:00")), "2026-07-16");
    EXPECT_EQ(format_iso_utc(*local_midnight("2026-07-15")), "2026-07-15T05:00:00+00:00");
}

TEST(Time, DateArithmetic) {
    EXPECT_EQ(add_days("2026-12-31", 1), "2027-01-01");
    EXPECT_EQ(add_days("2028-03-01", -1), "2028-02-29");
    EXPECT_EQ(add_days("2026-07-15", 0), "2026-07-15");
    EXPECT_EQ(add_days("2026-13-01", 1), std::nullopt);
    EXPECT_EQ(add_days("2026-7-1", 1), std::nullopt);
    EXPECT_EQ(days_between("2026-12-30", "2027-01-02"), 3);
    EXPECT_TRUE(is_date("2026-07-15"));
    EXPECT_FALSE(is_date("2026-07-15T00:00:00"));
}

TEST(Time, EpochSecondsRoundTrip) {
    auto t = *parse_instant("2026-07-15T10:02:31.250000+00:00");
    EXPECT_EQ(from_epoch_seconds(to_epoch_seconds(t)), t);
}

}  // namespace
