#include "fold/rules.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "util/time.h"

namespace kestrova::fold {

namespace {

std::optional<util::TimePoint> as_utc(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return util::parse_instant(*value, {util::NoOffset::Utc, true});
}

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
    return source == "desktop" || is_desktop(terminal);
}

double round4(double v) { return std::round(v * 1e4) / 1e4; }

RangeRequest parse_range(std::string_view from, std::string_view to) {
    return check_range(util::Day::parse(from), util::Day::parse(to));
}

RangeRequest check_range(std::optional<util::Day> first, std::optional<util::Day> last) {
    if (!first) return {std::nullopt, "from must be a date, YYYY-MM-DD"};
    if (!last) return {std::nullopt, "to must be a date, YYYY-MM-DD"};
    const int days = *last - *first;
    if (days < 0) return {std::nullopt, "from is after to"};
    if (days + 1 > MAX_RANGE_DAYS) return {std::nullopt, "a range is at most " + std::to_string(MAX_RANGE_DAYS) + " days"};
    return {DayRange{*first, *last}, ""};
}

std::optional<std::string> range_error(std::string_view from, std::string_view to) {
    auto request = parse_range(from, to);
    if (request.range) return std::nullopt;
    return std::move(request.error);
}

std::string format_money(std::optional<double> amount) {
    if (!amount) return "-";
    return money_at(*amount, *amount > 0 && *amount < 0.01 ? 4 : 2);
}

std::string money_at(double amount, int places) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "$%.*f", places, amount);
    return buf;
}

}  // namespace kestrova::fold
