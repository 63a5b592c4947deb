#include "reporting/metrics.h"

#include <cstdio>
#include <map>
#include <sstream>

#include "reporting/daily_rows.h"
#include "util/time.h"

namespace kestrova::reporting {

using namespace util::literals;
namespace {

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

void family(std::ostringstream& out, const char* name, const char* type, const char* help) {
    out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
}

std::optional<double> epoch_seconds(const std::string& iso) {
    auto t = util::parse_instant(iso, {util::NoOffset::Utc, true});
    if (!t) return std::nullopt;
    return std::chrono::duration<double>(t->time_since_epoch()).count();
}

}  // namespace

std::string metrics_text(recording::Store& store, const AgentState& state) {
    struct Sums {
        double cost = 0;
        std::int64_t input = 0, output = 0, cache_read = 0, cache_creation = 0;
    };
    std::map<std::string, Sums> by_tool;
    // Every conversation-day as the views show it, so the counters equal the views' sums.
    for (const auto& r : store.ledger_shown_between("0000-01-01"_day, "9999-12-31"_day)) {
        auto& s = by_tool[r.tool];
        s.cost += r.cost_usd.value_or(0);
        s.input += r.tokens_input;
        s.output += r.tokens_output;
        s.cache_read += r.tokens_cache_read;
        s.cache_creation += r.tokens_cache_creation;
    }
    std::map<std::string, int> open;
    for (const auto& row : store.get_open_sessions()) ++open[optional_text(&row, "tool").value_or("")];

    std::ostringstream out;
    family(out, "kestrova_cost_dollars_total", "counter",
           "Cost of the assistants' conversations since the ledger began, in US dollars (priced models only).");
    for (const auto& [tool, s] : by_tool)
        out << "kestrova_cost_dollars_total{tool=\"" << label(tool) << "\"} " << number(s.cost) << "\n";
    family(out, "kestrova_tokens_total", "counter", "Tokens of the assistants' conversations since the ledger began.");
    for (const auto& [tool, s] : by_tool)
        for (auto [kind, n] : {std::pair{"input", s.input}, {"output", s.output}, {"cache_read", s.cache_read},
                               {"cache_creation", s.cache_creation}})
            out << "kestrova_tokens_total{tool=\"" << label(tool) << "\",kind=\"" << kind << "\"} " << n << "\n";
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
    return out.str();
}

}  // namespace kestrova::reporting
