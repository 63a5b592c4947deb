/*
 * Builds a day's report and puts it into words and JSON. build_payload folds the day into one row
 * per conversation, adds up the totals over those rows, then picks the rows to list and moves them
 * into the payload; that order matters, because a moved row can no longer be summed. The headline
 * comes last, being worded from the finished totals and per-tool sums. The payload has two
 * serializers, to_json() as a tree and text() as a string, which must stay in step.
 */
#include "reporting/payload.h"

#include "limits/limits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "fold/rules.h"
#include "reporting/day_fold.h"
#include "usage/sweep_progress.h"
#include "util/numbers.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::reporting {

util::Json Totals::to_json() const {
    return util::Json{{"session_count", session_count},     {"total_cost", total_cost},
                      {"live_cost_total", live_cost_total}, {"api_value_total", api_value_total},
                      {"total_tokens", total_tokens},       {"active_tools", active_tools},
                      {"unpriced_models", unpriced_models}, {"headline", headline}};
}

// Rounding again after the addition removes binary noise, so 0.1 and 0.2 give 0.3.
double Headline::cost() const { return round4(final_cost + live_cost); }

// Zero does not count as small: 0 and 2.50 give 2 places, 0.004 beside 2.50 gives 4, and exactly
// 0.01 gives 2.
int money_places(std::initializer_list<double> amounts, const std::vector<double>& more) {
    auto small = [](double v) { return v > 0 && v < 0.01; };
    return std::any_of(amounts.begin(), amounts.end(), small) || std::any_of(more.begin(), more.end(), small) ? 4 : 2;
}

std::string headline_money(const Headline& h) {
    // Tests that a percent is there, not its value, so a reading that has just begun shows 0 %
    // rather than an amount.
    if (h.reading_logs) return "reading logs\u2026 " + std::to_string(*h.reading_logs) + " %";
    std::string out = fold::money_at(h.cost(), h.places);
    if (h.live_cost != 0) out += " (incl. ~" + fold::money_at(h.live_cost, h.places) + " running)";
    if (h.unpriced) out += " + unpriced";
    return out;
}

std::string headline_text(const Headline& h, std::string_view label) {
    if (h.reading_logs) return std::string(label) + ": " + headline_money(h);
    return std::string(label) + ": " + std::to_string(h.sessions) + " session(s) \u00B7 " + headline_money(h);
}

// Needs totals, per_tool and reading_logs filled in first. The per-tool sums only help choose the
// decimal places: one tool at 0.004 turns a day of 2.50 to four places, so that the headline and
// the cards agree.
Headline DashboardPayload::headline() const {
    Headline h;
    h.sessions = totals.session_count;
    h.final_cost = totals.total_cost;
    h.live_cost = totals.live_cost_total;
    h.unpriced = !totals.unpriced_models.empty();
    std::vector<double> parts;
    for (const auto& [tool, s] : per_tool) parts.push_back(s.cli_cost + s.desktop_cost);
    h.places = money_places({h.final_cost, h.live_cost, h.cost()}, parts);
    h.reading_logs = reading_logs;
    return h;
}

// A key added or moved here needs the same change in text(). `reading_logs` is written even when
// unset, as null, while limits, hours and the two window keys are left out when unset.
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
    j["reading_logs"] = reading_logs ? util::Json(*reading_logs) : util::Json();
    if (limits) j["limits"] = *limits;
    if (hours) j["cost_by_hour"] = hours_json(*hours);
    if (sessions_total) {
        j["sessions_offset"] = sessions_offset;
        j["sessions_total"] = *sessions_total;
    }
    return j;
}

// One `now` bounds the snapshots, judges the windows, measures the burn and is sent along, so a
// reader can count from the same moment. Without settings `burn` is an empty list, not a missing
// key.
util::Json limits_json(recording::Store& store, const config::Settings* settings) {
    const auto now = static_cast<std::int64_t>(util::to_epoch_seconds(util::now()));
    util::Json windows = util::Json::array();
    for (const auto& v :
         limits::limit_views(store.limit_snapshots_since(now - limits::window_seconds(limits::SEVEN_DAY) - 3600), now))
        windows.push_back(v.to_json());
    util::Json burn = util::Json::array();
    if (settings)
        for (const auto& b : limits::recent_burn(settings->CLAUDE_PROJECTS_DIR, settings->CODEX_SESSIONS_DIR, now))
            burn.push_back({{"tool", b.tool}, {"tokens_per_minute", b.tokens_per_minute}});
    return util::Json{{"now", now}, {"windows", std::move(windows)}, {"burn", std::move(burn)}};
}

// Written as it goes, one row at a time, rather than as one tree of the whole day: a day of ten
// thousand rows would otherwise hold the rows three times over (rows, tree, text). The text is
// the same as json_text(to_json()) gives.
std::string DashboardPayload::text() const {
    util::Json tools = util::Json::object();
    for (const auto& [name, summary] : per_tool) tools[name] = summary.to_json();
    std::string out;
    // An estimate to save regrowth, not a limit: 500 rows reserve 350,256 bytes, and longer text
    // still fits by growing.
    out.reserve(256 + sessions.size() * 700);
    out += "{\"date\": ";
    out += util::json_text(util::Json(date));
    out += ", \"totals\": ";
    out += util::json_text(totals.to_json());
    out += ", \"per_tool\": ";
    out += util::json_text(tools);
    out += ", \"sessions\": [";
    bool first = true;
    // The comma goes before every row but the first, so a day without rows gives a plain [].
    for (const auto& r : sessions) {
        if (!first) out += ", ";
        first = false;
        r.append_json(out);
    }
    out += "], \"hidden_noise_count\": ";
    out += util::json_text(util::Json(hidden_noise_count));
    out += ", \"reading_logs\": ";
    out += util::json_text(reading_logs ? util::Json(*reading_logs) : util::Json());
    if (limits) {
        out += ", \"limits\": ";
        out += util::json_text(*limits);
    }
    if (hours) {
        out += ", \"cost_by_hour\": ";
        out += util::json_text(hours_json(*hours));
    }
    if (sessions_total) {
        out += ", \"sessions_offset\": " + std::to_string(sessions_offset);
        out += ", \"sessions_total\": " + std::to_string(*sessions_total);
    }
    out += "}";
    return out;
}

// Every word must be found, but each may be found in a different field: "main opus" lets through a
// row with branch main and model opus. The tool is compared whole and with its letter case, unlike
// the words.
bool RowWindow::matches(const ReportRow& r) const {
    if (!tool.empty() && r.tool != tool) return false;
    const std::string lowered = util::ascii_lower(words);
    std::vector<std::string> fields;
    // Steps from word to word over the white space. The last word has no white space after it, and
    // min turns that "not found" into the end of the text. The words are views into `lowered`,
    // which must stay unchanged during the loop.
    for (std::size_t at = 0; at < lowered.size();) {
        at = lowered.find_first_not_of(" \t\n\r\f\v", at);
        if (at == std::string::npos) break;
        const auto end = std::min(lowered.find_first_of(" \t\n\r\f\v", at), lowered.size());
        const std::string_view word(lowered.data() + at, end - at);
        at = end;
        // Filled at the first word, so a blank filter lowers no fields. Tool and status go in for
        // every row, so the list is not empty at the next word and is built once.
        if (fields.empty()) {
            for (const auto* f : {&r.repo, &r.model, &r.tier, &r.terminal, &r.branch})
                if (*f) fields.push_back(util::ascii_lower(**f));
            fields.push_back(util::ascii_lower(r.tool));
            fields.push_back(util::ascii_lower(r.display_status));
            if (r.source == "log") fields.emplace_back("log");
        }
        // Any part of a field will do, so "pus" finds "opus".
        if (std::none_of(fields.begin(), fields.end(), [&](const std::string& f) { return f.find(word) != std::string::npos; }))
            return false;
    }
    return true;
}

// A noise status hides even a live row. A row that is not live and has no known token total counts
// as having none.
bool shown_by_default(const ReportRow& r) {
    return !is_noise_status(r.status) && (r.is_live || r.tokens.total.value_or(0) > 0);
}

std::vector<ReportRow> day_report_rows(const ReportContext& ctx, recording::Store& store, util::Day date) {
    const auto parts = gather_day(ctx, store, date, store.get_open_sessions());
    // One fold: every conversation once, at its freshest; a day's totals are the sum of these rows.
    return group_by_conversation(ctx.settings, day_rows(ctx, parts), slugs_of(ctx.detectors_by_tool),
                                 ctx.usage_services);
}

DashboardPayload empty_payload(std::string asked) {
    DashboardPayload p;
    p.date = std::move(asked);
    // There are no rows at this point, so the roll-up is the one per_tool_summary gives for an
    // empty day.
    p.per_tool = per_tool_summary(p.sessions);
    return p;
}

DashboardPayload build_payload(const ReportContext& ctx, recording::Store& store, util::Day target_date,
                               bool include_noise, const RowFilter& filter, bool with_hours,
                               const std::optional<RowWindow>& window) {
    DashboardPayload p;
    p.date = target_date.text();
    // Asked before the rows are read: a sweep that ends in between shows as still reading, never
    // as a day of $0.00.
    const bool today = target_date == util::today_local();
    if (today) p.reading_logs = usage::first_sweep_percent(ctx.settings);
    auto grouped = day_report_rows(ctx, store, target_date);
    // Applied before anything is added up, so this filter narrows the totals too, unlike the
    // window's words and tool further down.
    if (filter.any())
        std::erase_if(grouped, [&](const ReportRow& r) { return !filter.matches(r.tool, r.repo, r.model); });

    // The totals, first: over every row, before the listed ones are moved out.
    std::set<std::string> tools;
    double final_cost = 0, live_cost = 0, api_value = 0;
    for (const auto& r : grouped) {
        // Noise rows do not make a tool active, yet their cost and tokens below still count.
        if (!is_noise_status(r.status)) tools.insert(r.tool);
        // The inner choice picks which sum to add to. A row without a cost adds to neither.
        if (r.cost_usd) (r.is_live ? live_cost : final_cost) += *r.cost_usd;
        if (r.api_equivalent_usd) api_value += *r.api_equivalent_usd;
        if (r.tokens.total) p.totals.total_tokens = util::saturating_add(p.totals.total_tokens, *r.tokens.total);
        // Keeps the models in the order they are first met, each once.
        for (const auto& m : r.unpriced_models)
            if (std::find(p.totals.unpriced_models.begin(), p.totals.unpriced_models.end(), m) ==
                p.totals.unpriced_models.end())
                p.totals.unpriced_models.push_back(m);
        // Counted by the default rule even with include_noise, so listing the hidden rows does not
        // change the number of sessions.
        if (shown_by_default(r)) ++p.totals.session_count;
    }
    // Rounded once, after the adding up, so that rounding errors of single rows do not pile up.
    p.totals.total_cost = round4(final_cost);
    p.totals.live_cost_total = round4(live_cost);
    p.totals.api_value_total = round4(api_value);
    p.totals.active_tools = static_cast<std::int64_t>(tools.size());
    // Must come before the rows are moved out of `grouped` below, since the hours are worked out
    // from them.
    if (with_hours)
        p.hours = hours_of_day(target_date, grouped, store.ledger_for_date(target_date),
                               store.telemetry_for_date(target_date), util::now());

    // The listed rows: every one in the roll-up; only the window's part kept.
    std::vector<std::size_t> listed;
    // Notes positions rather than copying rows. The roll-up takes each listed row before the
    // window is asked, so paging and searching leave it alone; hidden rows are in neither.
    for (std::size_t i = 0; i < grouped.size(); ++i) {
        const auto& r = grouped[i];
        if (!include_noise && !shown_by_default(r)) {
            ++p.hidden_noise_count;
            continue;
        }
        add_to_summary(p.per_tool, r);
        if (!window || window->matches(r)) listed.push_back(i);
    }
    std::size_t from = 0, to = listed.size();
    if (window) {
        // With 1200 listed rows and a limit of 500, no offset gives rows 700 to 1199, offset 1000
        // gives the last 200, and offset 5000 is cut to 1200 and gives none. Taking the smaller of
        // the limit and what is left, before adding, keeps a huge limit from overflowing.
        const auto limit = window->limit.value_or(listed.size());
        from = std::min(window->offset.value_or(listed.size() > limit ? listed.size() - limit : 0), listed.size());
        to = from + std::min(limit, listed.size() - from);
        p.sessions_total = static_cast<std::int64_t>(listed.size());
        p.sessions_offset = static_cast<std::int64_t>(from);
    }
    p.sessions.reserve(to - from);
    // Each position is in `listed` once, so no row is moved twice; `grouped` must not be read
    // after this.
    for (std::size_t k = from; k < to; ++k) p.sessions.push_back(std::move(grouped[listed[k]]));
    p.totals.headline = headline_text(p.headline(), today ? "Today" : p.date);
    return p;
}

}  // namespace kestrova::reporting
