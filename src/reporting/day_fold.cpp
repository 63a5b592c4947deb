#include "reporting/day_fold.h"

#include <algorithm>
#include <set>

#include "reporting/json_fields.h"
#include "usage/shared_caches.h"
#include "usage/surfaces.h"
#include "util/numbers.h"
#include "util/time.h"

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

// The conversations telemetry reported today, each given to the running session of its folder
// that was already running when the conversation began (else the latest one running before its
// last request); a conversation no running session could have held is left alone.
std::map<std::int64_t, std::vector<std::size_t>> telemetry_of_open_rows(const ReportContext& ctx,
                                                                        const std::vector<recording::SessionRow>& rows,
                                                                        const std::vector<recording::LedgerRow>& ledger) {
    std::map<std::int64_t, std::vector<std::size_t>> out;
    struct Open {
        std::int64_t id;
        std::string repo, started;
    };
    std::vector<Open> open;
    for (const auto& row : rows) {
        if (optional_column(&row, "ended_at")) continue;
        auto slug = slug_of(ctx.detectors_by_tool, optional_text(&row, "tool").value_or(""));
        auto id = row.has("id") ? row.integer("id") : std::nullopt;
        auto repo = optional_text(&row, "repo");
        auto started = optional_text(&row, "started_at");
        if (slug != "claude" || !id || !repo || !started) continue;
        auto at = util::parse_instant(*started, {util::NoOffset::Utc, true});
        if (at) open.push_back({*id, *repo, util::format_iso_utc(*at)});
    }
    if (open.empty()) return out;
    for (std::size_t i = 0; i < ledger.size(); ++i) {
        const auto& l = ledger[i];
        if (l.source != "telemetry" || l.slug != "claude" || !l.repo || !l.first_at || !l.last_at) continue;
        const Open* best = nullptr;
        for (const auto& o : open) {
            if (o.repo != *l.repo || o.started > *l.last_at) continue;
            bool before_first = o.started <= *l.first_at;
            bool best_before_first = best && best->started <= *l.first_at;
            if (!best || (before_first && (!best_before_first || o.started > best->started)) ||
                (!before_first && !best_before_first && o.started > best->started))
                best = &o;
        }
        if (best) out[best->id].push_back(i);
    }
    return out;
}

// A running session's live figures: the sum of its conversations' telemetry.
usage::NormalizedUsage live_from_telemetry(const std::vector<recording::LedgerRow>& ledger,
                                          const std::vector<std::size_t>& at) {
    util::TokenCounts tokens;
    std::optional<double> cost;
    std::vector<std::string> models;
    util::Json ids = util::Json::array();
    const recording::LedgerRow* latest = nullptr;
    for (auto i : at) {
        const auto& l = ledger[i];
        tokens += l.tokens;
        if (l.cost_usd) cost = cost.value_or(0) + *l.cost_usd;
        for (const auto& m : split_list(l.models))
            if (std::find(models.begin(), models.end(), m) == models.end()) models.push_back(m);
        ids.push_back(l.conversation_id);
        if (!latest || l.last_at > latest->last_at) latest = &l;
    }
    std::string model_list;
    for (const auto& m : models) model_list += (model_list.empty() ? "" : ",") + m;
    util::Json j = util::Json::object();
    j["tokens_input"] = tokens.input;
    j["tokens_output"] = tokens.output;
    j["tokens_cache_read"] = tokens.cache_read;
    j["tokens_cache_creation"] = tokens.cache_creation;
    j["tokens_total"] = tokens.total;
    j["cost_usd"] = cost ? util::Json(*cost) : util::Json();
    j["models"] = model_list.empty() ? util::Json() : util::Json(model_list);
    j["enrichment_external_id"] = latest ? util::Json(latest->conversation_id) : util::Json();
    j["conversation_ids"] = std::move(ids);
    return j;
}

// The row with its start moved to `at`, so its live figures are asked of that day only.
recording::SessionRow started_at(const recording::SessionRow& row, util::TimePoint at) {
    std::vector<recording::Value> values;
    for (std::size_t i = 0; i < row.size(); ++i)
        values.push_back(row.columns()[i] == "started_at" ? recording::Value{util::format_iso_utc(at)} : row.at(i));
    return recording::SessionRow(std::make_shared<std::vector<std::string>>(row.columns()), std::move(values));
}

// A running session's live figures are its conversations' whole running totals; the parts the
// ledger already files under other days belong to those days, so a range across midnight counts
// each token once.
void less_other_days(const ReportContext& ctx, recording::Store& store, util::Day day,
                     const std::vector<recording::SessionRow>& rows, LiveMap& live) {
    std::optional<util::Day> first;
    std::map<std::int64_t, std::string> slug_by_id;
    for (const auto& row : rows) {
        auto id = row.has("id") ? row.integer("id") : std::nullopt;
        if (!id || !live.count(*id)) continue;
        auto slug = slug_of(ctx.detectors_by_tool, optional_text(&row, "tool").value_or(""));
        auto start = optional_text(&row, "started_at");
        auto at = start ? util::parse_instant(*start, {util::NoOffset::Utc, true}) : std::nullopt;
        if (!slug || !at) continue;
        slug_by_id[*id] = *slug;
        const util::Day d = util::local_date(*at);
        if (!first || d < *first) first = d;
    }
    const util::Day today = util::today_local();
    if (!first || (*first >= day && day >= today)) return;  // one day only: nothing filed elsewhere
    const auto ledger = store.ledger_shown_between(*first, std::max(today, day));
    for (auto& entry : live) {
        // Not a structured binding: the lambdas below capture it.
        const std::int64_t id = entry.first;
        usage::NormalizedUsage& record = entry.second;
        auto slug = slug_by_id.find(id);
        if (slug == slug_by_id.end()) continue;
        std::set<std::string> ids;
        if (auto c = record.find("conversation_ids"); c != record.end() && c->is_array())
            for (const auto& v : *c)
                if (v.is_string()) ids.insert(v.get<std::string>());
        if (auto c = json_text_of(record, "enrichment_external_id")) ids.insert(*c);
        if (ids.empty()) continue;
        using Reading = recording::LedgerRow::Reading;
        Reading others, own;
        bool has_own = false;
        auto add = [](Reading& sum, const Reading& part) {
            sum.tokens += part.tokens;
            if (part.cost_usd) sum.cost_usd = sum.cost_usd.value_or(0) + *part.cost_usd;
        };
        for (const auto& l : ledger) {
            if (l.slug != slug->second || !ids.count(l.conversation_id)) continue;
            const auto part = l.log_reading ? *l.log_reading
                                            : Reading{l.tokens, l.cost_usd};
            if (l.day == day.text()) {
                add(own, part);
                has_own = true;
            } else {
                add(others, part);
            }
        }
        // A past day's part is what the ledger filed under it once the day was over; today's
        // is the running total less what other days hold.
        const bool past = day < today && has_own;
        auto set = [&](const char* key, std::int64_t mine, std::int64_t elsewhere) {
            if (auto v = record.find(key); v != record.end() && v->is_number_integer())
                *v = past ? mine : std::max<std::int64_t>(0, v->get<std::int64_t>() - elsewhere);
        };
        set("tokens_input", own.tokens.input, others.tokens.input);
        set("tokens_output", own.tokens.output, others.tokens.output);
        set("tokens_cache_read", own.tokens.cache_read, others.tokens.cache_read);
        set("tokens_cache_creation", own.tokens.cache_creation, others.tokens.cache_creation);
        set("tokens_total", own.tokens.total, others.tokens.total);
        if (auto v = record.find("cost_usd"); v != record.end() && v->is_number()) {
            if (past)
                *v = own.cost_usd ? util::Json(*own.cost_usd) : util::Json();
            else if (others.cost_usd)
                *v = std::max(0.0, v->get<double>() - *others.cost_usd);
        }
    }
}

}  // namespace

DayParts gather_day(const ReportContext& ctx, recording::Store& store, util::Day day,
                    const std::vector<recording::SessionRow>& open_rows) {
    DayParts p;
    p.rows = store.get_sessions_for_date(day);
    // A session started on an earlier day and still running is running on this one too: it is
    // shown here, live, with the figures of this day's part.
    std::set<std::int64_t> carried_over;
    if (day <= util::today_local()) {
        std::vector<recording::SessionRow> earlier;
        for (const auto& row : open_rows) {
            auto start = optional_text(&row, "started_at");
            auto at = start ? util::parse_instant(*start, {util::NoOffset::Utc, true}) : std::nullopt;
            auto id = row.has("id") ? row.integer("id") : std::nullopt;
            if (at && id && util::local_date(*at) < day && !optional_column(&row, "ended_at")) {
                earlier.push_back(row);
                carried_over.insert(*id);
            }
        }
        // open_rows is newest first; the day's rows are oldest first.
        p.rows.insert(p.rows.begin(), earlier.rbegin(), earlier.rend());
    }
    p.ledger = store.ledger_for_date(day);
    for (auto& l : p.ledger)
        if (l.source == "telemetry" && !l.repo && l.slug == "claude") l.repo = usage::claude_cwd(ctx.settings, l.conversation_id);

    // Running sessions that telemetry covers take their figures from it, with no tool run.
    auto covered = telemetry_of_open_rows(ctx, p.rows, p.ledger);
    std::vector<recording::SessionRow> others;
    for (const auto& row : p.rows) {
        if (optional_column(&row, "ended_at")) continue;
        auto id = row.has("id") ? row.integer("id") : std::nullopt;
        if (id && covered.count(*id)) {
            p.live.emplace(*id, live_from_telemetry(p.ledger, covered[*id]));
            p.telemetry_live.insert(*id);
        } else {
            others.push_back(id && carried_over.count(*id) ? started_at(row, util::local_midnight(day)) : row);
        }
    }
    if (!others.empty()) {
        try {
            auto live = compute_live_overlay(ctx, others);
            less_other_days(ctx, store, day, p.rows, live);
            p.live.merge(live);
        } catch (const std::exception&) {
        }
    }
    try {
        p.conversations = conversation_rows(ctx, p.rows, day, open_rows);
    } catch (const std::exception&) {
        p.conversations = {};
    }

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
            // A running session shows its own, newer figures; its conversations are carried.
            if (auto ids = live->second.find("conversation_ids"); ids != live->second.end() && ids->is_array())
                for (const auto& c : *ids) carry(slug, c.get<std::string>());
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
    row.tokens = util::known(l.tokens);
    row.cost_usd = l.cost_usd;
    if (l.models && !l.models->empty()) row.model = l.models;
    row.unpriced_models = split_list(l.unpriced_models);
    row.priced_by = l.priced_by;
}

void take_identity(ReportRow& r, const recording::SessionRow& ran) {
    const auto source = optional_text(&ran, "source");
    const auto stored = optional_text(&ran, "terminal");
    const std::string terminal = stored && !stored->empty() ? *stored : "unknown";
    const bool desktop = origin_is_desktop(source, terminal);
    r.terminal = source == "browser" ? "browser" : desktop ? "desktop" : terminal;
    r.command = optional_text(&ran, "command");
    if (auto branch = optional_text(&ran, "branch")) r.branch = branch;
    r.duration_seconds = process_seconds(ran);
    r.duration_from_log = false;
}

ReportRow ledger_report_row(const recording::LedgerRow& l, const detection::DetectorMap& detectors_by_tool,
                            const recording::SessionRow* ran) {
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
    r.duration_from_log = r.duration_seconds.has_value();
    if (ran) take_identity(r, *ran);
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

namespace {

// Where no process gave a conversation's branch, its own log may: Claude Code writes it on every
// line, Codex in its rollout's git record.
void fill_branches_from_logs(const ReportContext& ctx, const DayParts& p, std::vector<ReportRow>& rows) {
    std::map<std::string, std::string> slug_of;  // conversation id to its ledger slug
    for (const auto& l : p.ledger) slug_of.emplace(l.conversation_id, l.slug);
    for (const auto& c : p.conversations.rows)
        if (c.conversation_id) slug_of.emplace(*c.conversation_id, "codex");
    std::map<std::string, std::vector<std::string>> wanted;
    for (const auto& r : rows)
        if (!r.branch && r.conversation_id)
            if (auto it = slug_of.find(*r.conversation_id); it != slug_of.end())
                wanted[it->second].push_back(*r.conversation_id);
    std::map<std::string, std::string> found;
    for (const auto& [slug, ids] : wanted)
        found.merge(usage::log_branches(ctx.usage_services, ctx.settings, slug, ids));
    for (auto& r : rows)
        if (!r.branch && r.conversation_id)
            if (auto it = found.find(*r.conversation_id); it != found.end()) r.branch = it->second;
}

}  // namespace

std::vector<ReportRow> day_rows(const ReportContext& ctx, const DayParts& p) {
    std::vector<ReportRow> rows;
    rows.reserve(p.rows.size() + p.conversations.rows.size() + p.unlinked.size());
    // The rows of one query share their columns: found once for all of them.
    const std::vector<std::string>* shape = nullptr;
    std::optional<RowColumns> columns;
    for (const auto& row : p.rows) {
        if (!p.conversations.replaced_tools.empty() &&
            p.conversations.replaced_tools.count(optional_text(&row, "tool").value_or("")))
            continue;
        if (shape != &row.columns()) {
            shape = &row.columns();
            columns.emplace(*shape);
        }
        auto id = row.has("id") ? row.integer("id") : std::nullopt;
        auto live = id ? p.live.find(*id) : p.live.end();
        ReportRow r = enriched_row(row, live == p.live.end() ? nullptr : &live->second, ctx.detectors_by_tool, *columns);
        if (id && p.telemetry_live.count(*id)) r.priced_by = "telemetry";
        if (id)
            if (auto at = p.ledger_of.find(*id); at != p.ledger_of.end()) apply_ledger(r, p.ledger[at->second]);
        rows.push_back(std::move(r));
    }
    for (const auto& r : p.conversations.rows) rows.push_back(r);
    for (auto i : p.unlinked) {
        const auto& l = p.ledger[i];
        rows.push_back(ledger_report_row(l, ctx.detectors_by_tool,
                                         process_that_ran(p.rows, l.tool, l.conversation_id, l.first_at, l.last_at)));
    }
    fill_branches_from_logs(ctx, p, rows);
    return rows;
}

}  // namespace kestrova::reporting
