/*
 * Converts between text, calendar dates, local wall-clock time and microsecond instants, and holds
 * the state of the process's clock. Parsing turns text into a checked date and a time of day, then
 * into an instant through the written offset, UTC or the local zone. Formatting goes back through
 * one UTC writer, which the offset form reuses on a shifted instant. Local conversions lean on the
 * C library's zone state, so tzset() has to run before mktime or localtime_r. The clock is a set
 * of atomics shared by the whole process: a frozen instant, or a shift added to the system clock.
 */
#include "util/time.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <ostream>
#include <string>

namespace kestrova::util {
namespace {

using namespace std::chrono;

// `out` is written only when all `n` characters are digits, so after a failure the caller's
// variable still has its old value.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

std::optional<year_month_day> parse_ymd(std::string_view s) {
    auto day = Day::parse(s);
    if (!day) return std::nullopt;
    return day->ymd();
}

std::string format_ymd(year_month_day ymd) {
    // Sixteen bytes also hold the longest year chrono allows: "-32767-12-31" and its terminator
    // take 13.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

// Offset text after the sign: "HH", "HH:MM", "HHMM", "HH:MM:SS", "HH:MM:SS.ffffff".
std::optional<Micros> parse_offset_body(std::string_view s) {
    int h = 0, m = 0, sec = 0;
    if (!digits(s, 0, 2, h)) return std::nullopt;
    size_t pos = 2;
    if (pos < s.size()) {
        bool colon = s[pos] == ':';
        if (colon) ++pos;
        if (!digits(s, pos, 2, m)) return std::nullopt;
        pos += 2;
        if (pos < s.size()) {
            // The second separator must match the first: "05:30:15" and "053015" pass, while
            // "05:3015" and "0530:15" are refused.
            if (colon != (s[pos] == ':')) return std::nullopt;
            if (colon) ++pos;
            if (!digits(s, pos, 2, sec)) return std::nullopt;
            pos += 2;
        }
    }
    if (pos != s.size() || h > 23 || m > 59 || sec > 59) return std::nullopt;
    return duration_cast<Micros>(hours{h} + minutes{m} + seconds{sec});
}

// tzset() re-reads the zone (a stat of the zone file at least) on every call, which costs more
// than the conversion itself when thousands of times are converted. It runs again only when TZ
// changes, or a minute on, so a change of the system's zone is still seen.
void refresh_zone() {
    static std::mutex m;
    static std::optional<std::string> applied;  // guarded by m: the TZ tzset() last saw
    static bool ever = false;                     // guarded by m
    static steady_clock::time_point at;           // guarded by m
    const char* tz = std::getenv("TZ");
    const auto now = steady_clock::now();
    std::lock_guard lock(m);
    const bool same = tz ? applied && *applied == tz : !applied;
    // `ever` covers the first call. With TZ unset, `applied` is still empty and would count as
    // unchanged before tzset() had run at all.
    if (ever && same && now - at < minutes(1)) return;
    tzset();
    ever = true;
    at = now;
    if (tz)
        applied = tz;
    else
        applied.reset();
}

// Local wall-clock fields -> instant, via mktime with the zone from TZ.
std::optional<TimePoint> local_to_instant(year_month_day ymd, Micros time_of_day) {
    refresh_zone();
    auto secs = duration_cast<seconds>(time_of_day);
    std::tm tm{};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_hour = static_cast<int>(secs.count() / 3600);
    tm.tm_min = static_cast<int>(secs.count() / 60 % 60);
    tm.tm_sec = static_cast<int>(secs.count() % 60);
    // -1 leaves it to the zone's rules whether daylight saving applies on that date. A fixed 0
    // would read summer times as standard time.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // -1 is mktime's failure value but also a real second: in UTC, 1969-12-31 23:59:59 gives it,
    // so that date is let through.
    if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31))
        return std::nullopt;
    // mktime works in whole seconds, so the rest is added back here: for 10:02:31.5 it gets 31
    // seconds and this adds 500000 microseconds.
    return TimePoint{seconds{t}} + (time_of_day - secs);
}

}  // namespace

std::optional<ParsedTime> parse_iso(std::string_view s, IsoRules rules) {
    if (s.size() < 10) return std::nullopt;
    auto ymd = parse_ymd(s.substr(0, 10));
    if (!ymd) return std::nullopt;
    Micros tod{0};
    size_t pos = 10;
    if (pos == s.size()) {
        if (!rules.allow_date_only) return std::nullopt;
    } else {
        char sep = s[pos];
        if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
        ++pos;
        int h = 0, m = 0, sec = 0;
        if (!digits(s, pos, 2, h)) return std::nullopt;
        pos += 2;
        if (pos < s.size() && s[pos] == ':') {
            if (!digits(s, pos + 1, 2, m)) return std::nullopt;
            pos += 3;
            if (pos < s.size() && s[pos] == ':') {
                if (!digits(s, pos + 1, 2, sec)) return std::nullopt;
                pos += 3;
                if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
                    ++pos;
                    size_t start = pos;
                    long long frac = 0;
                    int used = 0;
                    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                        // Digits past the sixth are read but dropped, so a long fraction cannot
                        // overflow `frac` and is cut, not rounded: ".1234567" gives 123456.
                        if (used < 6) {
                            frac = frac * 10 + (s[pos] - '0');
                            ++used;
                        }
                        ++pos;
                    }
                    if (pos == start) return std::nullopt;
                    // Scales a short fraction up to microseconds: ".5" is read as 5 and becomes
                    // 500000.
                    while (used < 6) {
                        frac *= 10;
                        ++used;
                    }
                    tod += Micros{frac};
                }
            }
        }
        // digits() lets through 00 to 99, so the ranges are checked here. "24:00" and a leap
        // second written as ":60" are refused.
        if (h > 23 || m > 59 || sec > 59) return std::nullopt;
        tod += duration_cast<Micros>(hours{h} + minutes{m} + seconds{sec});
    }

    ParsedTime out;
    if (pos < s.size()) {
        char c = s[pos];
        Micros offset{0};
        if ((c == 'Z' || c == 'z') && pos + 1 == s.size()) {
            offset = Micros{0};
        } else if (c == '+' || c == '-') {
            auto body = parse_offset_body(s.substr(pos + 1));
            if (!body) return std::nullopt;
            offset = c == '-' ? -*body : *body;
        } else {
            return std::nullopt;
        }
        out.has_offset = true;
        out.offset = offset;
        // Wall-clock time is UTC plus the offset, so the offset is taken away:
        // "2026-07-15T10:00+02:00" is 08:00 UTC.
        out.instant = TimePoint{sys_days{*ymd}} + tod - offset;
        return out;
    }

    // Reached when nothing follows the date or time. A bare date comes here too, so under Reject
    // it fails even with allow_date_only set.
    switch (rules.no_offset) {
        case NoOffset::Reject:
            return std::nullopt;
        case NoOffset::Utc:
            out.instant = TimePoint{sys_days{*ymd}} + tod;
            return out;
        case NoOffset::Local: {
            auto t = local_to_instant(*ymd, tod);
            if (!t) return std::nullopt;
            out.instant = *t;
            return out;
        }
    }
    return std::nullopt;
}

std::optional<TimePoint> parse_instant(std::string_view text, IsoRules rules) {
    auto p = parse_iso(text, rules);
    if (!p) return std::nullopt;
    return p->instant;
}

std::string format_iso_utc(TimePoint t) {
    // floor, not a truncating cast, keeps the time of day positive before 1970: one microsecond
    // before the epoch is 1969-12-31T23:59:59.999999.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<Micros> hms{t - day};
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02d", format_ymd(ymd).c_str(),
                          static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                          static_cast<int>(hms.seconds().count()));
    std::string out(buf, static_cast<size_t>(n));
    if (auto us = hms.subseconds().count(); us != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
        out += buf;
    }
    out += "+00:00";
    return out;
}

std::string format_iso(TimePoint t, std::optional<Micros> offset) {
    // Moving the instant by the offset makes the UTC writer print local wall-clock time: 08:00 UTC
    // with an offset of two hours comes out as 10:00, and the real suffix is added below.
    std::string text = format_iso_utc(t + offset.value_or(Micros{0}));
    text.resize(text.size() - 6);  // the "+00:00" of the wall-clock time
    if (!offset) return text;
    auto secs = duration_cast<seconds>(*offset).count();
    const char sign = secs < 0 ? '-' : '+';
    // The sign is taken first, so the divisions work on a positive number: -5400 seconds gives
    // "-01:30".
    secs = secs < 0 ? -secs : secs;
    char buf[32];
    if (secs % 60)
        std::snprintf(buf, sizeof buf, "%c%02lld:%02lld:%02lld", sign, static_cast<long long>(secs / 3600),
                      static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    else
        std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(secs / 3600),
                      static_cast<long long>(secs / 60 % 60));
    return text + buf;
}

namespace {

// Frozen clocks hold the instant; running ones the shift from the system clock.
std::atomic<bool> g_frozen{false};
std::atomic<long long> g_frozen_at{0};
std::atomic<long long> g_shift{0};

long long start_shift() {
#ifdef KESTROVA_TEST_CLOCK
    if (const char* v = std::getenv("KESTROVA_CLOCK_SHIFT"); v && *v) {
        char* end = nullptr;
        const double secs = std::strtod(v, &end);
        // The whole value must be a finite number: "1.5" gives 1500000 microseconds, while "5x" is
        // ignored and leaves the shift at 0.
        if (end && *end == '\0' && std::isfinite(secs)) return std::llround(secs * 1e6);
    }
#endif
    return 0;
}

TimePoint system_now() { return floor<Micros>(system_clock::now()); }

}  // namespace

double clock_start_shift_seconds() {
    // Read once and kept, so later changes to the environment do not alter the answer.
    static const long long shift = start_shift();
    return static_cast<double>(shift) / 1e6;
}

TimePoint Clock::now() const {
    if (g_frozen.load()) return TimePoint{Micros{g_frozen_at.load()}};
    return system_now() + Micros{g_shift.load()};
}

Day Clock::today() const { return local_date(now()); }

void Clock::freeze(TimePoint at) {
    // The instant goes in before the flag. In the other order, a reader on another thread could
    // see the clock frozen at an old instant.
    g_frozen_at.store(at.time_since_epoch().count());
    g_frozen.store(true);
}

void Clock::run_from(TimePoint at) {
    // With the system at 12:00 and `at` at 09:00 the shift is minus three hours, so five minutes
    // later now() gives 09:05. It is stored before unfreezing, so that no reader picks up the old
    // shift.
    g_shift.store((at - system_now()).count());
    g_frozen.store(false);
}

void Clock::advance(Micros by) {
    if (g_frozen.load())
        g_frozen_at.fetch_add(by.count());
    else
        g_shift.fetch_add(by.count());
}

void Clock::reset() {
    g_shift.store(start_shift());
    g_frozen.store(false);
}

Clock& process_clock() {
    // Made on first use, when the start shift is also applied, and not deleted, so it can still be
    // read while other statics are being destroyed at exit.
    static Clock* c = [] {
        g_shift.store(start_shift());
        return new Clock;
    }();
    return *c;
}

TimePoint now() { return process_clock().now(); }

std::string utcnow_iso() { return format_iso_utc(now()); }

double to_epoch_seconds(TimePoint t) {
    return static_cast<double>(t.time_since_epoch().count()) / 1e6;
}

TimePoint from_epoch_seconds(double s) {
    return TimePoint{Micros{static_cast<long long>(std::llround(s * 1e6))}};
}

std::string Day::text() const { return format_ymd(ymd()); }

void PrintTo(const Day& day, std::ostream* out) { *out << day.text(); }

bool is_date(std::string_view text) { return Day::parse(text).has_value(); }

Day utc_date(TimePoint t) { return Day{floor<days>(t)}; }

Day local_date(TimePoint t) {
    refresh_zone();
    std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
    std::tm tm{};
    // When the C library cannot convert the instant, the UTC date stands in, so callers get a date
    // either way.
    if (!localtime_r(&secs, &tm)) return utc_date(t);
    return Day{year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                              day{static_cast<unsigned>(tm.tm_mday)}}};
}

int local_hour(TimePoint t) {
    tzset();
    std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) return static_cast<int>((floor<hours>(t) - floor<days>(t)).count());
    return tm.tm_hour;
}

Day today_local() { return process_clock().today(); }

std::int64_t system_seconds(std::int64_t program_seconds) {
    // The program's clock runs ahead by the start shift, so it is subtracted: with a shift of
    // 3600, 7200 becomes 3600. Freezing or advancing the clock has no effect here.
    return program_seconds - static_cast<std::int64_t>(std::llround(clock_start_shift_seconds()));
}

std::optional<std::string> add_days(std::string_view date, int n) {
    auto day = Day::parse(date);
    if (!day) return std::nullopt;
    return (*day + n).text();
}

TimePoint local_midnight(Day day) { return local_to_instant(day.ymd(), Micros{0}).value_or(utc_midnight(day)); }

TimePoint utc_midnight(Day day) { return TimePoint{day.days()}; }

}  // namespace kestrova::util
