#include "reporting/payload.h"

#include <cmath>

namespace kestrova::reporting {

util::Json Totals::to_json() const {
    return util::Json{{"session_count", session_count},     {"total_cost", total_cost},
                      {"live_cost_total", live_cost_total}, {"api_value_total", api_value_total},
                      {"total_tokens", total_tokens},       {"active_tools", active_tools}};
}

util::Json DashboardPayload::to_json() const {
    util::Json tools = util::Json::object();
    for (const auto& [name, summary] : per_tool) tools[name] = summary.to_json();
    util::Json rows = util::Json::array();
    for (const auto& r : sessions) rows.push_back(r.to_json());
    util::Json j = util::Json::object();
    j["date"] = date;
    j["totals"] = totals.to_json();
    j["per_tool"] = std::move(tools);
    j["sessions"] = std::move(rows);
    j["hidden_noise_count"] = hidden_noise_count;
    return j;
}

std::string DashboardPayload::text() const { return util::json_text(to_json()); }

double round4(double v) { return std::round(v * 1e4) / 1e4; }

DashboardPayload build_payload(const ReportContext& ctx, recording::Store& store, const std::string& target_date,
                               bool include_noise) {
    DashboardPayload p;
    p.date = target_date;
    auto day = get_sessions_for_date(store, target_date, include_noise);
    p.hidden_noise_count = day.hidden_noise_count;
    auto live = compute_live_overlay(ctx, day.rows);

    std::vector<ReportRow> process_rows;
    for (const auto& row : day.rows) {
        auto id = row.has("id") ? row.integer("id") : std::nullopt;
        auto it = id ? live.find(*id) : live.end();
        process_rows.push_back(enriched_row(row, it == live.end() ? nullptr : &it->second, ctx.detectors_by_tool));
    }
    auto open = store.get_open_sessions();
    auto conversations = conversation_rows(ctx, day.rows, target_date, open);

    // Process rows of the replaced tools are compared by their stored tool name.
    std::vector<ReportRow> rows;
    for (size_t i = 0; i < process_rows.size(); ++i) {
        if (conversations.replaced_tools.count(day.rows[i].text("tool").value_or(""))) continue;
        rows.push_back(std::move(process_rows[i]));
    }
    for (auto& r : conversations.rows) rows.push_back(std::move(r));

    std::set<std::string> tools;
    for (const auto& r : rows) tools.insert(r.tool);
    auto grouped = group_by_conversation(ctx.settings, rows, slugs_of(ctx.detectors_by_tool), ctx.usage_services);
    p.sessions = with_usage(grouped);
    // Asked for the noise, show it: those rows never carry figures, so the usual cut would hide
    // them again.
    if (include_noise) {
        p.sessions.clear();
        for (const auto& r : grouped)
            if (r.is_live || r.tokens_total.value_or(0) > 0 || is_noise_status(r.status)) p.sessions.push_back(r);
    }

    double final_cost = 0, live_cost = 0, api_value = 0;
    for (const auto& r : grouped) {
        if (r.cost_usd) (r.is_live ? live_cost : final_cost) += *r.cost_usd;
        if (r.api_equivalent_usd) api_value += *r.api_equivalent_usd;
        if (r.tokens_total) p.totals.total_tokens += *r.tokens_total;
    }
    p.totals.session_count = static_cast<std::int64_t>(p.sessions.size());
    p.totals.total_cost = round4(final_cost);
    p.totals.live_cost_total = round4(live_cost);
    p.totals.api_value_total = round4(api_value);
    p.totals.active_tools = static_cast<std::int64_t>(tools.size());
    p.per_tool = per_tool_summary(p.sessions);
    return p;
}

}  // namespace kestrova::reporting
