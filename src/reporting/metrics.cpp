/*
 * Works out the whole exposition afresh on each call: sums are gathered from the ledger and the
 * open sessions into sorted maps, then written family by family into one stream. Nothing is kept
 * between calls, so the counters are the ledger's sums at that moment, not increments. Known tools
 * are entered in the maps before any row is read, which gives them their zero series. Label values
 * pass through label(), and floating-point figures through number().
 */
#include "reporting/metrics.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <tuple>

#include "config/version.h"
#include "limits/limits.h"
#include "reporting/daily_rows.h"
#include "util/time.h"

namespace kestrova::reporting {

using namespace util::literals;
namespace {

// A gauge per recent local day: a re-read day corrects its figure, which a counter cannot.
constexpr int DAY_SERIES_DAYS = 31;

// Backslash and quote get a backslash in front, and a line feed becomes the two characters \n,
// because a raw one would end the sample's line. For example, a"b becomes a\"b; other bytes pass
// unchanged.
std::string label(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Call this once per family, directly before its samples, as the format wants them grouped under
// their header. The help text is written unescaped, so it must hold no line feed or backslash.
void family(std::ostringstream& out, const char* name, const char* type, const char* help) {
    out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
}

// Text that cannot be parsed gives nullopt, and the caller then leaves the series out rather than
// reporting a time of 0.
std::optional<double> epoch_seconds(const std::string& iso) {
    auto t = util::parse_instant(iso, {util::NoOffset::Utc, true});
    if (!t) return std::nullopt;
    return std::chrono::duration<double>(t->time_since_epoch()).count();
}

// The plan limits' windows as last seen: a window past its reset reads 0, with no reset time.
void limit_series(std::ostringstream& out, recording::Store& store) {
    const auto now = static_cast<std::int64_t>(util::to_epoch_seconds(util::now()));
    // Looks back by the longest window asked for here plus an hour of margin, measured from the
    // same `now` that the views are judged by.
    const auto views =
        limits::limit_views(store.limit_snapshots_since(now - limits::window_seconds(limits::SEVEN_DAY) - 3600), now);
    auto labels = [](const limits::LimitView& v) {
        return "tool=\"" + label(v.tool) + "\",window=\"" + label(v.window) + "\"";
    };
    family(out, "kestrova_limit_used_ratio", "gauge",
           "How much of each plan limit's window is used (1 is the limit), as the assistant last said.");
    // The views hold percent and the series a ratio, so 42 is written as 0.42. The reset times
    // need a second loop, because samples of two families must not be mixed; a view without a
    // reset time has no sample there.
    for (const auto& v : views) out << "kestrova_limit_used_ratio{" << labels(v) << "} " << number(v.used_percent / 100) << "\n";
    family(out, "kestrova_limit_resets_at_seconds", "gauge", "When each plan limit's window resets, in seconds since the epoch.");
    for (const auto& v : views)
        if (v.resets_at)
            out << "kestrova_limit_resets_at_seconds{" << labels(v) << "} " << number(static_cast<double>(*v.resets_at)) << "\n";
}

}  // namespace

std::string metrics_text(recording::Store& store, const AgentState& state, const detection::DetectorMap& known) {
    struct Sums {
        double cost = 0;
        util::TokenCounts tokens;
    };
    // (tool as shown, slug, model) to its sums; a known tool with a usage report starts at 0
    // under no model. `model` is the conversation-day's models as the views group them ("a,b").
    using Key = std::tuple<std::string, std::string, std::string>;
    // The sorted keys also keep the order of the series steady from one call to the next.
    std::map<Key, Sums> by_tool;
    // (day, tool, slug, model) to the day's cost, for the last DAY_SERIES_DAYS local days.
    std::map<std::tuple<std::string, std::string, std::string, std::string>, double> by_day;
    std::map<std::string, int> open;
    // Naming a key in a map creates it at zero, which is all this loop is for. A null detector
    // still gets its open-session count but no cost or token series.
    for (const auto& [name, d] : known) {
        const std::string shown = surface_tool_name(name, false);
        open[shown];
        if (auto slug = d ? d->ccusage_slug() : std::nullopt) by_tool[{shown, std::string(*slug), ""}];
    }
    // Today is one of the 31 days, so 30 are subtracted: on 31 March the first day is 1 March.
    const std::string first_day = (util::today_local() - (DAY_SERIES_DAYS - 1)).text();
    // Every conversation-day as the views show it, so the counters equal the views' sums.
    for (const auto& r : store.ledger_shown_between("0000-01-01"_day, "9999-12-31"_day)) {
        const std::string model = r.models.value_or("");
        // A row without models lands under "", the same key as the zero entry when its tool and
        // slug match.
        auto& s = by_tool[{r.tool, r.slug, model}];
        s.cost += r.cost_usd.value_or(0);
        s.tokens += r.tokens;
        // Comparing the days as text works because year, month and day are written in that order
        // with leading zeros. An unpriced row adds 0, so its day still has a series.
        if (r.day >= first_day) by_day[{r.day, r.tool, r.slug, model}] += r.cost_usd.value_or(0);
    }
    for (const auto& row : store.get_open_sessions()) {
        const auto terminal = optional_text(&row, "terminal");
        const bool desktop = origin_is_desktop(optional_text(&row, "source"), terminal.value_or("unknown"));
        // A tool outside `known` gets its entry here, at its first open session.
        ++open[surface_tool_name(optional_text(&row, "tool").value_or(""), desktop)];
    }

    // Takes the whole key so that the cost, day and token families write the same three labels in
    // the same order.
    auto labels = [](const Key& key) {
        return "tool=\"" + label(std::get<0>(key)) + "\",slug=\"" + label(std::get<1>(key)) + "\",model=\"" +
               label(std::get<2>(key)) + "\"";
    };
    std::ostringstream out;
    family(out, "kestrova_build_info", "gauge", "The running agent's version; always 1.");
    out << "kestrova_build_info{version=\"" << label(build_config::VERSION) << "\"} 1\n";
    family(out, "kestrova_cost_dollars_total", "counter",
           "Cost of the assistants' conversations since the ledger began, in US dollars (priced models only).");
    for (const auto& [key, s] : by_tool) out << "kestrova_cost_dollars_total{" << labels(key) << "} " << number(s.cost) << "\n";
    family(out, "kestrova_day_cost_dollars", "gauge",
           "Cost of each local day's conversations as the ledger holds it now, in US dollars, for the last 31 days.");
    for (const auto& [key, cost] : by_day) {
        const auto& [day, tool, slug, model] = key;
        out << "kestrova_day_cost_dollars{day=\"" << label(day) << "\"," << labels({tool, slug, model}) << "} "
            << number(cost) << "\n";
    }
    family(out, "kestrova_tokens_total", "counter",
           "Tokens of the assistants' conversations since the ledger began; the kinds add up to the total.");
    for (const auto& [key, sums] : by_tool) {
        // With a total of 1000 and kinds that sum to 900, reasoning is 100. If the kinds exceed
        // the total it is held at 0, since a counter must not go negative.
        const util::TokenCounts& s = sums.tokens;
        // What no other kind holds is the model's reasoning ("thoughts"), which some tools report.
        const std::int64_t reasoning = std::max<std::int64_t>(0, util::saturating_sub(s.total, util::kinds_sum(s)));
        for (auto [kind, n] : {std::pair{"input", s.input}, {"output", s.output}, {"cache_read", s.cache_read},
                               {"cache_creation", s.cache_creation}, {"reasoning", reasoning}})
            out << "kestrova_tokens_total{" << labels(key) << ",kind=\"" << kind << "\"} " << n << "\n";
    }
    family(out, "kestrova_open_sessions", "gauge", "Sessions running now.");
    for (const auto& [tool, n] : open) out << "kestrova_open_sessions{tool=\"" << label(tool) << "\"} " << n << "\n";
    family(out, "kestrova_service_up", "gauge", "Whether each of the agent's services is running (1) or not (0).");
    out << "kestrova_service_up{service=\"detection\"} " << (state.detection_running ? 1 : 0) << "\n";
    out << "kestrova_service_up{service=\"dashboard\"} " << (state.dashboard_running ? 1 : 0) << "\n";
    family(out, "kestrova_last_sweep_timestamp_seconds", "gauge",
           "When each assistant's logs were last read into the ledger, in seconds since the epoch.");
    for (const auto& [slug, at] : store.ledger_swept_at())
        if (auto t = epoch_seconds(at))
            out << "kestrova_last_sweep_timestamp_seconds{slug=\"" << label(slug) << "\"} " << number(*t) << "\n";
    limit_series(out, store);
    return out.str();
}

}  // namespace kestrova::reporting
