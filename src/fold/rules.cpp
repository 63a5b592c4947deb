#include "fold/rules.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "detection/terminal.h"
#include "util/time.h"

namespace kestrova::fold {

namespace {

std::optional<util::TimePoint> as_utc(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return util::parse_instant(*value, {util::NoOffset::Utc, true});
}

bool is_ymd(std::string_view s) { return s.size() == 10 && util::is_date(s); }

}  // namespace

bool is_noise_status(std::string_view status) {
    return std::find(NOISE_STATUSES.begin(), NOISE_STATUSES.end(), status) != NOISE_STATUSES.end();
}

std::string display_status(std::string_view status) {
    if (status == "matched") return "closed";
    if (status == "approximate_daily") return "closed (approx)";
    return std::string(status);
}

int status_rank(std::string_view status) {
    if (status == "live") return 5;
    if (status == "matched") return 4;
    if (status == "approximate_daily") return 3;
    if (status == "no_data") return 2;
    if (status == "error") return 1;
    return 0;
}

std::optional<double> span_seconds(const std::optional<std::string>& started, const std::optional<std::string>& ended) {
    const auto start = as_utc(started);
    if (!start) return std::nullopt;
    const auto finish = ended ? as_utc(ended) : std::optional<util::TimePoint>(util::now());
    if (!finish) return std::nullopt;
    return std::chrono::duration<double>(*finish - *start).count();
}

std::string surface_tool_name(std::string_view tool, bool desktop) {
    if (std::find(DUAL_SURFACE_TOOLS.begin(), DUAL_SURFACE_TOOLS.end(), tool) != DUAL_SURFACE_TOOLS.end())
        return std::string(tool) + (desktop ? " Desktop" : " CLI");
    if (desktop && !tool.ends_with("Desktop")) return std::string(tool) + " Desktop";
    return std::string(tool);
}

bool origin_is_desktop(std::optional<std::string_view> source, std::optional<std::string_view> terminal) {
    return source == "desktop" || detection::is_desktop(terminal);
}

double round4(double v) { return std::round(v * 1e4) / 1e4; }

std::optional<std::string> range_error(std::string_view from, std::string_view to) {
    if (!is_ymd(from)) return "from must be a date, YYYY-MM-DD";
    if (!is_ymd(to)) return "to must be a date, YYYY-MM-DD";
    const int days = *util::days_between(from, to);
    if (days < 0) return "from is after to";
    if (days + 1 > MAX_RANGE_DAYS) return "a range is at most " + std::to_string(MAX_RANGE_DAYS) + " days";
    return std::nullopt;
}

}  // namespace kestrova::fold
