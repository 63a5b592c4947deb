#include "reporting/day_fold.h"

#include <algorithm>
#include <set>

#include "reporting/json_fields.h"

namespace kestrova::reporting {
using detail::json_text_of;

namespace {

std::optional<std::string> slug_of(const detection::DetectorMap& detectors, const std::string& tool) {
    auto it = detectors.find(tool);
    if (it == detectors.end()) return std::nullopt;
    auto slug = it->second->ccusage_slug();
    return slug ? std::optional<std::string>(std::string(*slug)) : std::nullopt;
}

// The detector of a displayed tool name: "Claude Code CLI" is the detector "Claude Code".
const detection::BaseDetector* detector_of(const detection::DetectorMap& detectors, const std::string& tool) {
    for (std::string name : {tool, tool.ends_with(" CLI") ? tool.substr(0, tool.size() - 4) : std::string(),
                             tool.ends_with(" Desktop") ? tool.substr(0, tool.size() - 8) : std::string()}) {
        if (name.empty()) continue;
        if (auto it = detectors.find(name); it != detectors.end()) return it->second.get();
    }
    return nullptr;
}

}  // namespace

DayParts gather_day(const ReportContext& ctx, recording::Store& store, const std::string& day,
                    const std::vector<recording::SessionRow>& open_rows) {
    DayParts p;
    p.rows = store.get_sessions_for_date(day);
    bool any_open = std::any_of(p.rows.begin(), p.rows.end(),
                                [](const auto& r) { return !optional_column(&r, "ended_at"); });
    if (any_open) {
        try {
            p.live = compute_live_overlay(ctx, p.rows);
        } catch (const std::exception&) {
            p.live.clear();
        }
    }
    try {
        p.conversations = conversation_rows(ctx, p.rows, day, open_rows);
    } catch (const std::exception&) {
        p.conversations = {};
    }
    p.ledger = store.ledger_for_date(day);

    std::map<std::pair<std::string, std::string>, std::size_t> index;
    for (std::size_t i = 0; i < p.ledger.size(); ++i) index[{p.ledger[i].slug, p.ledger[i].conversation_id}] = i;
    std::set<std::size_t> carried;
    auto carry = [&](const std::optional<std::string>& slug, const std::optional<std::string>& conv)
        -> std::optional<std::size_t> {
        if (!slug || !conv || conv->empty()) return std::nullopt;
        auto it = index.find({*slug, *conv});
        if (it == index.end()) return std::nullopt;
        carried.insert(it->second);
        return it->second;
    };
    for (const auto& row : p.rows) {
        const std::string tool = optional_text(&row, "tool").value_or("");
        if (p.conversations.replaced_tools.count(tool)) continue;
        auto id = row.has("id") ? row.integer("id") : std::nullopt;
        if (!id) continue;
        const auto slug = slug_of(ctx.detectors_by_tool, tool);
        if (auto live = p.live.find(*id); live != p.live.end()) {
            // A running session shows its own, newer figures; its conversation is carried.
            carry(slug, json_text_of(live->second, "enrichment_external_id"));
            continue;
        }
        if (auto at = carry(slug, optional_text(&row, "enrichment_external_id"))) p.ledger_of[*id] = *at;
    }
    for (const auto& conv : p.conversations.rows) carry(std::string("codex"), conv.conversation_id);
    for (std::size_t i = 0; i < p.ledger.size(); ++i)
        if (!carried.count(i)) p.unlinked.push_back(i);
    return p;
}

void apply_ledger(ReportRow& row, const recording::LedgerRow& l) {
    row.tokens_input = l.tokens_input;
    row.tokens_output = l.tokens_output;
    row.tokens_cache_read = l.tokens_cache_read;
    row.tokens_cache_creation = l.tokens_cache_creation;
    row.tokens_total = l.tokens_total;
    row.cost_usd = l.cost_usd;
    if (l.models && !l.models->empty()) row.model = l.models;
    row.unpriced_models = split_list(l.unpriced_models);
    row.priced_by = l.priced_by;
}

ReportRow ledger_report_row(const recording::LedgerRow& l, const detection::DetectorMap& detectors_by_tool) {
    ReportRow r;
    const bool desktop = l.tool.ends_with("Desktop");
    r.id = "conv:" + l.conversation_id;
    r.tool = l.tool;
    r.repo = l.repo;
    r.terminal = std::nullopt;
    r.origin = desktop ? "desktop" : "cli";
    r.started_at = l.first_at;
    r.ended_at = l.last_at;
    if (r.started_at && r.ended_at) r.duration_seconds = span_seconds(r.started_at, r.ended_at);
    r.model = l.models;
    apply_ledger(r, l);
    r.is_live = false;
    r.status = "matched";
    r.display_status = display_status(r.status);
    if (const auto* d = detector_of(detectors_by_tool, l.tool)) r.tier = d->account_tier();
    r.conversation_id = l.conversation_id;
    r.sessions = 1;
    r.source = "log";
    return r;
}

std::vector<ReportRow> day_rows(const ReportContext& ctx, const DayParts& p) {
    std::vector<ReportRow> rows;
    for (const auto& row : p.rows) {
        if (p.conversations.replaced_tools.count(optional_text(&row, "tool").value_or(""))) continue;
        auto id = row.has("id") ? row.integer("id") : std::nullopt;
        auto live = id ? p.live.find(*id) : p.live.end();
        ReportRow r = enriched_row(row, live == p.live.end() ? nullptr : &live->second, ctx.detectors_by_tool);
        if (id)
            if (auto at = p.ledger_of.find(*id); at != p.ledger_of.end()) apply_ledger(r, p.ledger[at->second]);
        rows.push_back(std::move(r));
    }
    for (const auto& r : p.conversations.rows) rows.push_back(r);
    for (auto i : p.unlinked) rows.push_back(ledger_report_row(p.ledger[i], ctx.detectors_by_tool));
    return rows;
}

}  // namespace kestrova::reporting
