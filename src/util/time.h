// The one place that reads, writes and converts timestamps and calendar dates.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::util {

using Micros = std::chrono::microseconds;
using TimePoint = std::chrono::sys_time<Micros>;

// What a timestamp without an offset means.
enum class NoOffset {
    Reject,  // not a valid timestamp
    Local,   // wall-clock time in the local zone (TZ)
    Utc,     // wall-clock time in UTC
};

struct IsoRules {
    NoOffset no_offset = NoOffset::Reject;
    bool allow_date_only = true;  // "2026-07-15" reads as midnight
};

struct ParsedTime {
    TimePoint instant;
    bool has_offset = false;
    Micros offset{0};  // the UTC offset it was written in ("Z" and none give 0)
};

// Reads ISO 8601: "YYYY-MM-DD", optionally followed by "T" (or "t" or a space) and
// "HH[:MM[:SS[.fraction]]]", optionally followed by "Z" or an offset "+HH[:MM[:SS]]" / "+HHMM".
// Fractions of any length are accepted (cut to microseconds). Returns nullopt on anything else.
std::optional<ParsedTime> parse_iso(std::string_view text, IsoRules rules = {});

// Shorthand: the instant, or nullopt when the text does not parse under the rules.
std::optional<TimePoint> parse_instant(std::string_view text, IsoRules rules = {});

// "2026-07-15T10:02:31.500000+00:00"; the fraction is left out when it is zero.
std::string format_iso_utc(TimePoint t);
// The instant as wall-clock time in `offset`, followed by "+HH:MM" ("+HH:MM:SS" when the offset
// has seconds); without an offset, no suffix at all. The fraction as in format_iso_utc.
std::string format_iso(TimePoint t, std::optional<Micros> offset);
std::string utcnow_iso();
TimePoint now();

// Seconds since the epoch, with fraction.
double to_epoch_seconds(TimePoint t);
TimePoint from_epoch_seconds(double seconds);

// Calendar dates are "YYYY-MM-DD" text.
bool is_date(std::string_view text);
std::string utc_date(TimePoint t);
// The local calendar date of an instant; re-reads TZ on every call.
std::string local_date(TimePoint t);
std::string today_local();
// The date `days` after (or before) `date`; nullopt when `date` is not a date.
std::optional<std::string> add_days(std::string_view date, int days);
// Whole days from `from` to `to`; nullopt when either is not a date.
std::optional<int> days_between(std::string_view from, std::string_view to);
// The instant of local midnight that starts `date`.
std::optional<TimePoint> local_midnight(std::string_view date);
// The instant of UTC midnight that starts `date`.
std::optional<TimePoint> utc_midnight(std::string_view date);

}  // namespace kestrova::util
