/*
 * Turns scattered readings of the assistants' usage limits into one current view per tool and
 * window, and into the lines and alerts drawn from it. Readings come from the store, from the
 * spool file that write_spool leaves beside the database, and from Codex session logs;
 * current_history joins them in no order of time. limit_views sorts and groups them, decides which
 * windows have reset, and works out the pace and when a window fills. limit_line,
 * short_limits_text and limit_alerts take those views, and untold_limit_alerts keeps a state file
 * so an alert already told is not told again. A reading without a usable percentage is skipped
 * while its neighbours are kept.
 */
#include "limits/limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "util/files.h"
#include "util/log.h"
#include "util/time.h"

namespace kestrova::limits {
namespace fs = std::filesystem;

namespace {


// Resets a second or two apart are one window: Codex works its reset time out from a count of
// seconds, so it wanders a little from answer to answer.
constexpr std::int64_t SAME_RESET_SECONDS = 120;

// Two missing reset times match each other, but a missing one never matches a known one. Either
// may be the later: 120 seconds apart is the same window, 121 is not.
bool same_reset(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
    if (!a || !b) return !a && !b;
    return std::llabs(*a - *b) <= SAME_RESET_SECONDS;
}

// Tools and windows not known here tie at 2, so limit_views also compares the names themselves;
// without that, two unknown tools could interleave and split into several groups.
int tool_rank(const std::string& t) { return t == "claude" ? 0 : t == "codex" ? 1 : 2; }
int window_rank(const std::string& w) { return w == FIVE_HOUR ? 0 : w == SEVEN_DAY ? 1 : 2; }

std::string tool_name(const std::string& t) {
    if (t == "claude") return "Claude";
    if (t == "codex") return "Codex";
    return t;
}
std::string window_name(const std::string& w) {
    if (w == FIVE_HOUR) return "5-hour";
    if (w == SEVEN_DAY) return "week";
    return w;
}

// localtime_r fills a struct of the caller's own, so threads formatting times at once do not share
// localtime's static buffer.
std::tm local_tm(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

// "14:05" today, "Tue 14:05" on another day.
std::string local_time_text(std::int64_t t, std::int64_t now) {
    // The year is compared as well as the day of the year, or the same date in another year would
    // pass for today.
    const std::tm a = local_tm(t), b = local_tm(now);
    char buf[32];
    if (a.tm_year == b.tm_year && a.tm_yday == b.tm_yday)
        std::strftime(buf, sizeof buf, "%H:%M", &a);
    else
        std::strftime(buf, sizeof buf, "%a %H:%M", &a);
    return buf;
}

// Halves round up: 79.5 reads "80%" and 79.4 reads "79%". The text can therefore differ from the
// unrounded figure that thresholds are tested on.
std::string percent_text(double p) {
    // Whole percents: the assistants' own figures are whole, or near enough to read as such.
    return std::to_string(static_cast<long long>(std::floor(p + 0.5))) + "%";
}

bool finite_in(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// A Unix time within the years a snapshot can hold.
std::optional<std::int64_t> unix_time(const util::Json& v) {
    // The range is checked before the cast, because converting a double that does not fit an
    // integer is undefined. A fraction of a second is cut off: 1700.9 gives 1700.
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!finite_in(d, 0, 253402300799.0)) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// The scale is applied before the range check. Figures above 100 are let through, up to 1000, so a
// window used past its limit still counts; code that asks whether a window is full must test for
// >= 100, not == 100.
std::optional<double> percent_of(const util::Json& v, double scale = 1) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>() * scale;
    if (!finite_in(d, 0, 1000)) return std::nullopt;
    return d;
}

}  // namespace

// 300 minutes is 5 hours and 10080 is 7 days. Any other length has no name here, and
// codex_line_snapshots skips such a window.
std::optional<std::string> window_of_minutes(std::int64_t minutes) {
    if (minutes == 300) return std::string(FIVE_HOUR);
    if (minutes == 10080) return std::string(SEVEN_DAY);
    return std::nullopt;
}

// 0 stands for an unknown window. limit_views tests for it before using the length, and read_spool
// drops entries that give it.
std::int64_t window_seconds(std::string_view window) {
    if (window == FIVE_HOUR) return 5 * 3600;
    if (window == SEVEN_DAY) return 7 * 24 * 3600;
    return 0;
}

// The gap must be more than half an hour: full at 14:00 with a reset at 14:30 is not early, a
// reset at 14:31 is. When this is true both full_at and resets_at are set, which limit_alerts
// relies on. A window already full does not count.
bool LimitView::runs_out_early() const {
    return full_at && resets_at && !reset && used_percent < 100 && *resets_at - *full_at > 30 * 60;
}

// Values that are not known are written as null, so every key is present whatever the view holds.
util::Json LimitView::to_json() const {
    util::Json j = util::Json::object();
    j["tool"] = tool;
    j["window"] = window;
    j["used_percent"] = used_percent;
    j["resets_at"] = resets_at ? util::Json(*resets_at) : util::Json();
    j["reset"] = reset;
    j["plan"] = plan ? util::Json(*plan) : util::Json();
    j["observed_at"] = observed_at;
    j["pace_percent_per_hour"] = pace_per_hour ? util::Json(*pace_per_hour) : util::Json();
    j["full_at"] = full_at ? util::Json(*full_at) : util::Json();
    j["runs_out_early"] = runs_out_early();
    return j;
}

// Takes the history by value because it sorts it. The sort is stable, so of two snapshots with the
// same time the one later in the input ends up last in its group and supplies the current figures.
std::vector<LimitView> limit_views(std::vector<LimitSnapshot> history, std::int64_t now) {
    std::stable_sort(history.begin(), history.end(), [](const LimitSnapshot& a, const LimitSnapshot& b) {
        return std::tuple(tool_rank(a.tool), a.tool, window_rank(a.window), a.window, a.observed_at) <
               std::tuple(tool_rank(b.tool), b.tool, window_rank(b.window), b.window, b.observed_at);
    });
    std::vector<LimitView> out;
    // Each pass takes one run of equal tool and window, which the sort has made contiguous, and
    // yields exactly one view.
    for (std::size_t begin = 0; begin < history.size();) {
        std::size_t end = begin;
        while (end < history.size() && history[end].tool == history[begin].tool &&
               history[end].window == history[begin].window)
            ++end;
        // Snapshots from a clock ahead of ours count from now on, not as the future.
        std::vector<LimitSnapshot> series(history.begin() + static_cast<std::ptrdiff_t>(begin),
                                          history.begin() + static_cast<std::ptrdiff_t>(end));
        // Moved on before the work on the group, since the branches below leave through continue
        // and would otherwise take the same group for ever.
        begin = end;
        // Capping the times after the sort keeps them in order: several future times all become
        // now, and none falls below an earlier one.
        for (auto& s : series) s.observed_at = std::min(s.observed_at, now);
        const LimitSnapshot& last = series.back();
        LimitView v;
        v.tool = last.tool;
        v.window = last.window;
        v.plan = last.plan;
        v.observed_at = last.observed_at;
        const std::int64_t length = window_seconds(v.window);
        // A window past its reset is empty, whatever it last said.
        const bool expired = last.resets_at ? *last.resets_at <= now
                                            : length > 0 && last.observed_at + length <= now;
        // Without a reset time the window's length decides: a 5-hour reading taken at 09:00 counts
        // as reset from 14:00. An unknown window without a reset time never expires. The view of
        // an expired window carries no reset time, pace or full time.
        if (expired) {
            v.reset = true;
            out.push_back(std::move(v));
            continue;
        }
        v.used_percent = last.used_percent;
        v.resets_at = last.resets_at;
        // The snapshots of this window alone: same reset, and no fall in use (a fall is a new window).
        std::size_t first = series.size() - 1;
        while (first > 0) {
            const auto& prev = series[first - 1];
            // Each reset is compared with the last snapshot's, not with its neighbour's, so small
            // drifts cannot add up and join two windows. The 1e-9 keeps rounding noise from
            // looking like a fall in use.
            if (!same_reset(prev.resets_at, last.resets_at) || prev.used_percent > series[first].used_percent + 1e-9)
                break;
            // A snapshot taken before the window can have begun, its reset less its length,
            // belongs to an earlier one even if its figures fit.
            if (length > 0 && last.resets_at && prev.observed_at < *last.resets_at - length) break;
            --first;
        }
        if (v.used_percent >= 100) {
            // The search for the first full snapshot needs no bound, because the last one is known
            // to be at 100 or more. full_at is then a time already past: when the window was first
            // seen full, not a forecast.
            std::size_t i = first;
            while (series[i].used_percent < 100) ++i;
            v.full_at = series[i].observed_at;
            out.push_back(std::move(v));
            continue;
        }
        // Use at the start of the last half hour: read between the snapshots around it, or the
        // window's first snapshot when it began within it.
        const std::int64_t t0 = now - PACE_SECONDS;
        std::int64_t base_time = series[first].observed_at;
        double base_used = series[first].used_percent;
        // One snapshot inside the stretch gives no pace, as there is nothing to compare it with.
        // One older than the stretch does, because use is then taken as unchanged since.
        bool measured = series.size() - first >= 2;
        if (base_time < t0) {
            std::size_t i = first;
            while (i + 1 < series.size() && series[i + 1].observed_at <= t0) ++i;
            // With a half-hour stretch, 40% read 40 minutes ago and 50% read 20 minutes ago put
            // the use 30 minutes ago at 45%: 40 plus half of the 10 between them.
            base_time = t0;
            if (i + 1 < series.size()) {
                const auto& a = series[i];
                const auto& b = series[i + 1];
                const double span = static_cast<double>(b.observed_at - a.observed_at);
                base_used = span > 0 ? a.used_percent + (b.used_percent - a.used_percent) *
                                                           static_cast<double>(t0 - a.observed_at) / span
                                     : b.used_percent;
            } else {
                base_used = series[i].used_percent;  // nothing moved in the last half hour
            }
            measured = true;
        }
        const std::int64_t span = now - base_time;
        // Too short a span gives no pace at all, since a small step over a few seconds would look
        // like a huge rate. The span runs to now, not to the last snapshot, so the pace falls
        // while no new reading arrives.
        if (measured && span >= MIN_PACE_SECONDS) {
            const double per_second = std::max(0.0, v.used_percent - base_used) / static_cast<double>(span);
            v.pace_per_hour = per_second * 3600;
            if (per_second > 0) {
                // Going from 45% to 55% in 1800 seconds is 20% an hour, and the remaining 45% then
                // takes 8100 seconds, or 2 hours 15 minutes.
                const double seconds = (100 - v.used_percent) / per_second;
                // A barely moving pace gives an enormous time; the bound keeps the cast and the
                // sum below within 64 bits.
                if (seconds < 1e12) {
                    const std::int64_t full = now + static_cast<std::int64_t>(std::ceil(seconds));
                    // A window that resets first is emptied before it fills, so no full time is
                    // given for it.
                    if (!v.resets_at || full < *v.resets_at) v.full_at = full;
                }
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

// Gives, for example, "Claude 5-hour: 55% · resets 16:40 · at this pace full at 15:15". The
// forecast appears for any fill before the reset, even by a few minutes, while the early alert
// needs more than half an hour.
std::string limit_line(const LimitView& v, std::int64_t now) {
    std::string out = tool_name(v.tool) + " " + window_name(v.window) + ": ";
    if (v.reset) return out + "reset";
    out += percent_text(v.used_percent);
    if (v.resets_at) out += " \u00B7 resets " + local_time_text(*v.resets_at, now);
    if (v.used_percent >= 100)
        out += " \u00B7 full";
    else if (v.full_at)
        out += " \u00B7 at this pace full at " + local_time_text(*v.full_at, now);
    return out;
}

// Gives, for example, "5h 42% ↻14:05 · week 10%", from Claude's views alone; the text is empty
// when there are none. A reset window reads 0%, and the reset time is added for the 5-hour window
// only.
std::string short_limits_text(const std::vector<LimitView>& views, std::int64_t now) {
    std::string out;
    for (const auto& v : views) {
        if (v.tool != "claude") continue;
        if (!out.empty()) out += " \u00B7 ";
        out += v.window == FIVE_HOUR ? "5h " : v.window == SEVEN_DAY ? "week " : v.window + " ";
        if (v.reset) {
            out += "0%";
            continue;
        }
        out += percent_text(v.used_percent);
        if (v.window == FIVE_HOUR && v.resets_at) out += " \u21BB" + local_time_text(*v.resets_at, now);
    }
    return out;
}

// One view can give two alerts, "80" and "early", but never "80" and "100" together, nor "early"
// once it is full.
std::vector<LimitAlert> limit_alerts(const std::vector<LimitView>& views, std::int64_t now) {
    std::vector<LimitAlert> out;
    for (const auto& v : views) {
        if (v.reset) continue;
        // The reset time is part of the key, so the next window has a new key and its alerts are
        // told afresh. untold_limit_alerts builds the same key from the views; the two must change
        // together.
        const std::string key = v.tool + ":" + v.window + ":" + (v.resets_at ? std::to_string(*v.resets_at) : "-");
        const std::string name = tool_name(v.tool) + "'s " + window_name(v.window) + " limit";
        const std::string resets = v.resets_at ? " (resets " + local_time_text(*v.resets_at, now) + ")" : "";
        if (v.used_percent >= 100)
            out.push_back({key, "100", name + " is used up" + resets});
        else if (v.used_percent >= 80)
            out.push_back({key, "80", name + " has passed 80%: " + percent_text(v.used_percent) + " used" + resets});
        if (v.runs_out_early())
            out.push_back({key, "early", name + ": at this pace it is full at " + local_time_text(*v.full_at, now) +
                                             ", before it resets at " + local_time_text(*v.resets_at, now)});
    }
    return out;
}

// Returns the alerts not yet on record and records them in the same call, before the caller has
// shown them. Views must be the ones the alerts were made from, as they decide which old records
// are kept.
std::vector<LimitAlert> untold_limit_alerts(const std::vector<LimitAlert>& alerts, const std::vector<LimitView>& views,
                                            const fs::path& state_file) {
    util::Json told = util::Json::object();
    try {
        std::ifstream in(state_file);
        if (in) told = util::Json::parse(in);
        if (!told.is_object()) told = util::Json::object();
    } catch (const std::exception&) {
        told = util::Json::object();  // a damaged record: told again at worst
    }
    // 100 % told means 80 % need not be: it is the same news, later.
    auto was_told = [&](const std::string& key, const std::string& kind) {
        auto it = told.find(key);
        if (it == told.end() || !it->is_array()) return false;
        for (const auto& k : *it)
            if (k == kind || (kind == "80" && k == "100")) return true;
        return false;
    };
    // Carries over the records of windows still running, so the file does not grow with every
    // window that ends.
    util::Json kept = util::Json::object();
    for (const auto& v : views) {
        if (v.reset) continue;
        const std::string key = v.tool + ":" + v.window + ":" + (v.resets_at ? std::to_string(*v.resets_at) : "-");
        if (auto it = told.find(key); it != told.end()) kept[key] = *it;
    }
    std::vector<LimitAlert> untold;
    // was_told looks at the record as it was read, not at what this loop adds, so two kinds under
    // one key are judged separately.
    for (const auto& a : alerts) {
        if (was_told(a.key, a.kind)) continue;
        untold.push_back(a);
        if (!kept.contains(a.key) || !kept[a.key].is_array()) kept[a.key] = util::Json::array();
        kept[a.key].push_back(a.kind);
    }
    // With nothing untold, kept holds just keys taken from told, so a different size means some
    // were dropped. Otherwise the file is left untouched.
    if (!untold.empty() || kept.size() != told.size()) {
        try {
            util::replace_file(state_file, util::json_text(kept) + "\n");
        } catch (const std::exception& e) {
            // The alerts are still returned when the record cannot be written; the price is that
            // they are told again next time.
            util::log::warning("limits", std::string("cannot record the limit alerts: ") + e.what());
        }
    }
    return untold;
}

// The readings are stamped with now, the time of the call. A session id over 200 bytes is left
// out, but the figures are kept; so is a window whose reset time cannot be read.
std::vector<LimitSnapshot> claude_statusline_snapshots(std::string_view object_text, std::int64_t now) {
    std::vector<LimitSnapshot> out;
    auto doc = util::parse_json(object_text, 16);
    if (!doc || !doc->is_object()) return out;
    auto limits = doc->find("rate_limits");
    if (limits == doc->end() || !limits->is_object()) return out;
    std::optional<std::string> session;
    if (auto id = doc->find("session_id"); id != doc->end() && id->is_string() && id->get_ref<const std::string&>().size() <= 200)
        session = id->get<std::string>();
    for (const auto& [key, window] : {std::pair{"five_hour", FIVE_HOUR}, std::pair{"seven_day", SEVEN_DAY}}) {
        auto w = limits->find(key);
        if (w == limits->end() || !w->is_object()) continue;
        auto used = w->find("used_percentage");
        if (used == w->end()) continue;
        auto pct = percent_of(*used);
        if (!pct) continue;
        LimitSnapshot s;
        s.tool = "claude";
        s.window = window;
        s.used_percent = *pct;
        if (auto r = w->find("resets_at"); r != w->end()) s.resets_at = unix_time(*r);
        s.observed_at = now;
        s.session_id = session;
        out.push_back(std::move(s));
    }
    return out;
}

fs::path spool_path(const std::string& db_path) { return fs::path(db_path).parent_path() / "limits-spool.json"; }

// Writes a temporary file in the same folder and renames it over the spool, so a reader finds
// either the old list or the new one, never half of one. On failure it returns false, and the old
// spool stays in place.
bool write_spool(const fs::path& path, const std::vector<LimitSnapshot>& snapshots) {
    util::Json list = util::Json::array();
    for (const auto& s : snapshots) {
        util::Json j = util::Json::object();
        j["tool"] = s.tool;
        j["window"] = s.window;
        j["used_percent"] = s.used_percent;
        j["resets_at"] = s.resets_at ? util::Json(*s.resets_at) : util::Json();
        j["plan"] = s.plan ? util::Json(*s.plan) : util::Json();
        j["observed_at"] = s.observed_at;
        j["session_id"] = s.session_id ? util::Json(*s.session_id) : util::Json();
        list.push_back(std::move(j));
    }
    std::string text;
    try {
        text = util::json_text(util::Json{{"snapshots", list}}) + "\n";
    } catch (const std::exception&) {
        return false;
    }
    // Not flushed to disk: a spool lost in a crash is replaced by the next status line, and a
    // flush would cost the status line more than everything else it does.
    const std::string tmp = path.string() + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == ENOENT) {
        // The data folder is made as the agent makes it: this user's alone.
        ::mkdir(path.parent_path().c_str(), 0700);
        // mkdir makes one level only, and its result is not looked at: if the folder is still
        // missing, this second open fails and says so.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0) return false;
    // The mode given to open applies only when the file is created; a leftover temporary file
    // would keep its old one without this.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // close stands first so that it runs even after a failed write; in the other order && would
    // skip it and leak the descriptor.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// At most 64 KiB is read. A missing or unreadable spool gives an empty list, and an entry that
// fails a check is skipped alone.
std::vector<LimitSnapshot> read_spool(const fs::path& path) {
    std::vector<LimitSnapshot> out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    std::string text(64 * 1024, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    auto doc = util::parse_json(text, 8);
    if (!doc || !doc->is_object()) return out;
    auto list = doc->find("snapshots");
    if (list == doc->end() || !list->is_array()) return out;
    for (const auto& j : *list) {
        if (!j.is_object()) continue;
        // Asking for a raw Json with null as the default lets a missing or wrongly typed field be
        // tested below; asking for a string would throw on a number.
        const auto tool = j.value("tool", util::Json()), window = j.value("window", util::Json());
        if (!tool.is_string() || !window.is_string() || window_seconds(window.get<std::string>()) == 0) continue;
        auto used = percent_of(j.value("used_percent", util::Json()));
        auto observed = unix_time(j.value("observed_at", util::Json()));
        if (!used || !observed) continue;
        LimitSnapshot s;
        s.tool = tool.get<std::string>();
        s.window = window.get<std::string>();
        s.used_percent = *used;
        s.resets_at = unix_time(j.value("resets_at", util::Json()));
        s.observed_at = *observed;
        if (auto p = j.value("plan", util::Json()); p.is_string()) s.plan = p.get<std::string>();
        if (auto id = j.value("session_id", util::Json()); id.is_string()) s.session_id = id.get<std::string>();
        out.push_back(std::move(s));
    }
    return out;
}

// The two text searches come first because they are far cheaper than parsing, and most lines of a
// log can be turned away by them. They prove nothing about structure, so the parsed fields are
// checked again.
std::vector<LimitSnapshot> codex_line_snapshots(std::string_view line, std::optional<std::string> session_id) {
    std::vector<LimitSnapshot> out;
    if (line.find("\"rate_limits\"") == std::string_view::npos || line.find("\"token_count\"") == std::string_view::npos)
        return out;
    auto doc = util::parse_json(line, 16);
    if (!doc || !doc->is_object() || doc->value("type", util::Json()) != "event_msg") return out;
    auto payload = doc->find("payload");
    if (payload == doc->end() || !payload->is_object() || payload->value("type", util::Json()) != "token_count")
        return out;
    auto limits = payload->find("rate_limits");
    if (limits == payload->end() || !limits->is_object()) return out;  // null: nothing said
    const auto stamp = doc->value("timestamp", util::Json());
    if (!stamp.is_string()) return out;
    auto at = util::parse_instant(stamp.get<std::string>(), {util::NoOffset::Utc, true});
    if (!at) return out;
    // The line's own time is used, not the time of reading, so reading the same line again gives
    // the same snapshot.
    const auto observed = static_cast<std::int64_t>(util::to_epoch_seconds(*at));
    std::optional<std::string> plan;
    if (auto p = limits->find("plan_type"); p != limits->end() && p->is_string()) plan = p->get<std::string>();
    // The names do not say which window is meant; window_minutes does, so either one may hold the
    // 5-hour figures.
    for (const char* which : {"primary", "secondary"}) {
        auto w = limits->find(which);
        if (w == limits->end() || !w->is_object()) continue;
        auto minutes = w->find("window_minutes");
        if (minutes == w->end() || !minutes->is_number_integer()) continue;
        auto window = window_of_minutes(minutes->get<std::int64_t>());
        if (!window) continue;
        auto used = w->find("used_percent");
        if (used == w->end()) continue;
        auto pct = percent_of(*used);
        if (!pct) continue;
        LimitSnapshot s;
        s.tool = "codex";
        s.window = *window;
        s.used_percent = *pct;
        if (auto r = w->find("resets_at"); r != w->end()) s.resets_at = unix_time(*r);
        s.plan = plan;
        s.observed_at = observed;
        s.session_id = session_id;
        out.push_back(std::move(s));
    }
    return out;
}

// Reads what was added to each recent log since the last call, by the byte offsets kept in
// offsets_. Those offsets always lie just after a line's end, so each call starts on a whole line.
std::vector<LimitSnapshot> CodexRolloutReader::read_new(std::int64_t now, std::int64_t max_age_seconds) {
    std::vector<LimitSnapshot> out;
    std::error_code ec;
    if (dir_.empty() || !fs::is_directory(dir_, ec)) return out;
    // File times against now: the age is taken on the file clock itself (`now` is on the
    // program's clock, which a test build may shift from the system's).
    const auto cutoff = fs::file_time_type::clock::now() -
                        std::chrono::seconds(static_cast<std::int64_t>(std::time(nullptr)) - util::system_seconds(now) +
                                             max_age_seconds);
    // kept starts empty and replaces offsets_ at the end, so files that have aged out, vanished or
    // failed to open are forgotten and read as new if they come back.
    std::map<std::string, std::uintmax_t> offsets(offsets_.begin(), offsets_.end());
    std::map<std::string, std::uintmax_t> kept;
    // sessions/YYYY/MM/DD/rollout-*.jsonl: bounded depth, nothing followed out of the folder.
    for (auto it = fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it.depth() > 4) {
            it.disable_recursion_pending();
            continue;
        }
        const auto& p = it->path();
        if (!it->is_regular_file(ec) || p.extension() != ".jsonl") continue;
        const auto mtime = it->last_write_time(ec);
        if (ec) continue;
        if (mtime < cutoff) continue;
        const auto size = it->file_size(ec);
        if (ec) continue;
        std::uintmax_t from = 0;
        bool partial_first = false;
        // An offset past the end means the file has shrunk, so it is treated as one never seen.
        if (auto o = offsets.find(p.string()); o != offsets.end() && o->second <= size)
            from = o->second;
        else if (tail_ > 0 && size > tail_) {
            // With a tail of 262144 bytes, a new file of 1000000 is read from byte 737856.
            from = size - tail_;
            partial_first = true;  // starts inside a line
        }
        if (from == size) {
            kept[p.string()] = size;
            continue;
        }
        std::ifstream in(p, std::ios::binary);
        if (!in) continue;
        in.seekg(static_cast<std::streamoff>(from));
        // The conversation's id ends the file's name: rollout-<time>-<uuid>.jsonl.
        std::optional<std::string> session;
        const std::string stem = p.stem().string();
        // 36 characters is the length of a UUID in text; a shorter name gives no session.
        if (stem.size() > 36) session = stem.substr(stem.size() - 36);
        std::string line;
        std::uintmax_t done = from;
        while (std::getline(in, line)) {
            // getline reaches the end of file only when the last line has no newline. Leaving
            // before done is advanced makes the next call start at that line's beginning.
            if (in.eof()) break;  // a line still being written: read again next time
            // The 1 is the newline getline removes: a 49-byte line starting at 100 moves the
            // offset to 150. The skipped partial line must be counted too, or the offset would
            // fall short.
            done += line.size() + 1;
            if (partial_first) {
                partial_first = false;
                continue;
            }
            for (auto& s : codex_line_snapshots(line, session)) out.push_back(std::move(s));
        }
        kept[p.string()] = done;
    }
    offsets_.assign(kept.begin(), kept.end());
    return out;
}

// The result may hold the same reading more than once and is not in order of time; limit_views
// copes with both.
std::vector<LimitSnapshot> current_history(recording::Store* store, const std::string& db_path,
                                           const std::string& codex_sessions_dir, std::int64_t now) {
    std::vector<LimitSnapshot> out;
    // A null store is allowed and leaves the other two sources. The query reaches an hour further
    // back than the longest window.
    if (store) out = store->limit_snapshots_since(now - window_seconds(SEVEN_DAY) - 3600);
    for (auto& s : read_spool(spool_path(db_path))) out.push_back(std::move(s));
    CodexRolloutReader codex(codex_sessions_dir);
    // This reader is new on each call and has no offsets, so every recent log would be read whole;
    // the tail limits that to the last 256 KiB of each.
    codex.first_read_tail(256 * 1024);
    for (auto& s : codex.read_new(now, window_seconds(SEVEN_DAY))) out.push_back(std::move(s));
    return out;
}

}  // namespace kestrova::limits
