#include "reporting/hours.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "fold/rules.h"

namespace kestrova::reporting {
namespace {

using Seconds = std::chrono::duration<double>;

struct Spread {
    util::TimePoint day_start, day_end;
    std::array<std::map<std::string, double>, 24> tools;

    // The local clock's hour (so a day that changes its offset still files 15:xx under 15).
    int hour_of(util::TimePoint t) const {
        return std::clamp(util::local_hour(std::clamp(t, day_start, day_end - std::chrono::seconds(1))), 0, 23);
    }
    void at(util::TimePoint t, const std::string& tool, double cost) { tools[hour_of(t)][tool] += cost; }
    // Evenly over from..to, clipped to the day; a point (or a span outside the day) at its hour.
    void over(util::TimePoint from, util::TimePoint to, const std::string& tool, double cost) {
        if (to < from) std::swap(from, to);
        const auto a = std::max(from, day_start), b = std::min(to, day_end);
        if (b <= a) {
            at(std::clamp(from, day_start, day_end), tool, cost);
            return;
        }
        const double span = Seconds(b - a).count();
        // Whole hours from local midnight are local hours in every zone, half-hour offsets too.
        for (auto t = a; t < b;) {
            const auto into = std::chrono::floor<std::chrono::hours>(t - day_start) + std::chrono::hours(1);
            const auto next = std::min(b, day_start + into);
            tools[hour_of(t)][tool] += cost * Seconds(next - t).count() / span;
            t = next;
        }
    }
};

}  // namespace

DayHours hours_of_day(util::Day day, const std::vector<ReportRow>& rows, const std::vector<recording::LedgerRow>& ledger,
                      const std::vector<recording::TelemetryRequest>& requests, util::TimePoint now) {
    Spread s{util::local_midnight(day), util::local_midnight(day + 1), {}};
    std::map<std::string, const recording::LedgerRow*> days;
    for (const auto& l : ledger) days.emplace(l.conversation_id, &l);
    std::map<std::string, std::vector<std::pair<util::TimePoint, double>>> asked;
    for (const auto& r : requests)
        if (auto t = as_utc(r.at); t && r.cost_usd && *r.cost_usd > 0) asked[r.conversation_id].emplace_back(*t, *r.cost_usd);

    for (const auto& r : rows) {
        const double cost = r.cost_usd.value_or(0);
        if (!(cost > 0)) continue;
        const recording::LedgerRow* l = nullptr;
        if (r.conversation_id)
            if (auto it = days.find(*r.conversation_id); it != days.end()) l = it->second;
        // A live row shows newer figures than its conversation-day: it is spread over its own life.
        if (l && !r.is_live && l->source == "telemetry") {
            if (auto it = asked.find(l->conversation_id); it != asked.end()) {
                double sum = 0;
                for (const auto& [t, c] : it->second) sum += c;
                for (const auto& [t, c] : it->second) s.at(t, r.tool, cost * c / sum);
                continue;
            }
        }
        std::optional<util::TimePoint> from, to;
        if (l && !r.is_live) {
            from = as_utc(l->first_at);
            to = as_utc(l->last_at);
        }
        if (!from) {
            from = as_utc(r.started_at);
            to = r.ended_at ? as_utc(r.ended_at) : from ? std::optional(now) : std::nullopt;  // running: so far
        }
        if (!from) from = to;
        if (!from) from = s.day_start;  // no time at all: still counted, at the day's first hour
        s.over(*from, to.value_or(*from), r.tool, cost);
    }

    DayHours out;
    for (int h = 0; h < 24; ++h) {
        double sum = 0;
        for (const auto& [tool, c] : s.tools[h]) {
            sum += c;
            out[h].by_tool.emplace_back(tool, fold::round4(c));
        }
        out[h].cost = fold::round4(sum);
        std::stable_sort(out[h].by_tool.begin(), out[h].by_tool.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
    }
    return out;
}

util::Json hours_json(const DayHours& hours) {
    util::Json out = util::Json::array();
    for (int h = 0; h < 24; ++h) {
        util::Json tools = util::Json::object();
        for (const auto& [tool, c] : hours[h].by_tool) tools[tool] = c;
        out.push_back(util::Json{{"hour", h}, {"cost_usd", hours[h].cost}, {"cost_by_tool", std::move(tools)}});
    }
    return out;
}

}  // namespace kestrova::reporting
