// The one place that reads, writes and converts timestamps and calendar dates.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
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
// Shorthand for process_clock().now().
TimePoint now();

// Seconds since the epoch, with fraction.
double to_epoch_seconds(TimePoint t);
TimePoint from_epoch_seconds(double seconds);

// A calendar date. Read from "YYYY-MM-DD" once where it comes in and passed as this from there
// on; text() gives the same text back for JSON, SQL and the command line.
class Day {
public:
    constexpr Day() = default;  // 1970-01-01
    constexpr explicit Day(std::chrono::sys_days days) : days_(days) {}
    constexpr explicit Day(std::chrono::year_month_day ymd) : days_(ymd) {}

    // Exactly "YYYY-MM-DD" naming a real day; nullopt for anything else.
    static constexpr std::optional<Day> parse(std::string_view s) {
        if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
        int field[3] = {0, 0, 0};
        const std::size_t start[3] = {0, 5, 8}, width[3] = {4, 2, 2};
        for (int f = 0; f < 3; ++f)
            for (std::size_t i = start[f]; i < start[f] + width[f]; ++i) {
                if (s[i] < '0' || s[i] > '9') return std::nullopt;
                field[f] = field[f] * 10 + (s[i] - '0');
            }
        const std::chrono::year_month_day ymd{std::chrono::year{field[0]},
                                              std::chrono::month{static_cast<unsigned>(field[1])},
                                              std::chrono::day{static_cast<unsigned>(field[2])}};
        if (!ymd.ok()) return std::nullopt;
        return Day{ymd};
    }

    std::string text() const;  // "YYYY-MM-DD"
    constexpr std::chrono::sys_days days() const { return days_; }
    constexpr std::chrono::year_month_day ymd() const { return std::chrono::year_month_day{days_}; }
    // The first day of this day's month.
    constexpr Day month_start() const { return Day{ymd().year() / ymd().month() / 1}; }

    constexpr Day operator+(int n) const { return Day{days_ + std::chrono::days{n}}; }
    constexpr Day operator-(int n) const { return Day{days_ - std::chrono::days{n}}; }
    // Whole days from `other` to this day.
    constexpr int operator-(Day other) const { return static_cast<int>((days_ - other.days_).count()); }
    constexpr auto operator<=>(const Day&) const = default;

private:
    std::chrono::sys_days days_{};
};

void PrintTo(const Day& day, std::ostream* out);  // test failure messages

namespace literals {
// "2026-07-15"_day; a literal that is no date does not compile.
consteval Day operator""_day(const char* s, std::size_t n) {
    auto day = Day::parse(std::string_view(s, n));
    if (!day) throw "not a YYYY-MM-DD date";
    return *day;
}
}  // namespace literals


// "Now" for the whole process: the engine, the reports, the ledger, the budgets and the server
// all read it (through now() and today_local()), so a test that sets it sets the hour for all of
// them. The zone is the process's TZ, read on every conversion.
class Clock {
public:
    TimePoint now() const;
    Day today() const;  // the local date of now()

    // Test controls; thread-safe, so a running engine sees the change on its next read.
    void freeze(TimePoint at);    // now() stays at `at` until set otherwise
    void run_from(TimePoint at);  // now() is `at` at this moment and runs on from there
    void advance(Micros by);      // moves the frozen or running clock
    void reset();                 // the system clock again (a test build's shift kept)
};

// The process's clock. In a test build, KESTROVA_CLOCK_SHIFT (signed seconds) shifts it from
// the start, so whole programs can run at a chosen hour.
Clock& process_clock();
// A test build's start shift (KESTROVA_CLOCK_SHIFT) in seconds, 0 otherwise: what the system's own
// instants (a process's creation time) must be moved by to read on the same clock.
double clock_start_shift_seconds();
// Unix seconds on the program's clock as the system's clock reads them (file times are the system's).
std::int64_t system_seconds(std::int64_t program_seconds);

bool is_date(std::string_view text);
Day utc_date(TimePoint t);
// The local calendar date of an instant; re-reads TZ on every call.
Day local_date(TimePoint t);
// The local clock's hour of an instant, 0..23 (UTC's when the C library cannot tell).
int local_hour(TimePoint t);
Day today_local();
// The text of the date `days` after (or before) `date`; nullopt when `date` is not a date.
std::optional<std::string> add_days(std::string_view date, int days);
// The instant of local midnight that starts `day` (UTC midnight in the rare case the C library
// cannot place it).
TimePoint local_midnight(Day day);
// The instant of UTC midnight that starts `day`.
TimePoint utc_midnight(Day day);

}  // namespace kestrova::util
