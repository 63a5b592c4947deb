#include "reporting/daily_rows.h"

#include <algorithm>

#include "detection/terminal.h"
#include "reporting/json_fields.h"
#include "util/text.h"

namespace kestrova::reporting {
using detail::json_int;
using detail::json_real;
using detail::json_text_of;

namespace {

template <class T>
util::Json opt(const std::optional<T>& v) {
    return v ? util::Json(*v) : util::Json();
}



std::optional<std::string> json_nonempty(const util::Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

bool holds(std::string_view text, const std::optional<std::string>& part) {
    return util::ascii_lower(text).find(util::ascii_lower(*part)) != std::string::npos;
}

}  // namespace

bool RowFilter::matches(std::string_view tool_name, const std::optional<std::string>& repo_path,
                        const std::optional<std::string>& models) const {
    if (tool && !holds(tool_name, tool)) return false;
    if (repo && !(repo_path && holds(*repo_path, repo))) return false;
    if (model && !(models && holds(*models, model))) return false;
    return true;
}

util::Json ReportRow::to_json() const {
    util::Json j = util::Json::object();
    if (const auto* n = std::get_if<std::int64_t>(&id))
        j["id"] = *n;
    else
        j["id"] = std::get<std::string>(id);
    j["tool"] = tool;
    j["repo"] = opt(repo);
    j["terminal"] = opt(terminal);
    j["origin"] = origin;
    j["command"] = opt(command);
    j["started_at"] = opt(started_at);
    j["ended_at"] = opt(ended_at);
    j["duration_seconds"] = opt(duration_seconds);
    j["model"] = opt(model);
    j["tokens_input"] = opt(tokens.input);
    j["tokens_output"] = opt(tokens.output);
    j["tokens_cache_read"] = opt(tokens.cache_read);
    j["tokens_cache_creation"] = opt(tokens.cache_creation);
    j["tokens_total"] = opt(tokens.total);
    j["cost_usd"] = opt(cost_usd);
    j["api_equivalent_usd"] = opt(api_equivalent_usd);
    j["is_live"] = is_live;
    j["status"] = status;
    j["display_status"] = display_status;
    j["tier"] = opt(tier);
    j["conversation_id"] = opt(conversation_id);
    j["sessions"] = sessions;
    j["source"] = source;
    j["unpriced_models"] = unpriced_models;
    j["priced_by"] = opt(priced_by);
    j["branch"] = opt(branch);
    j["duration_from_log"] = duration_from_log;
    return j;
}

namespace {

// Pieces of the Python-style text, each as json_text writes it.
struct Writer {
    std::string& out;
    bool first = true;
    void key(const char* k) {
        out += first ? "\"" : ", \"";
        first = false;
        out += k;
        out += "\": ";
    }
    void text(const std::string& v) { out += util::json_text(util::Json(v)); }
    void field(const char* k, const std::string& v) {
        key(k);
        text(v);
    }
    void field(const char* k, const std::optional<std::string>& v) {
        key(k);
        if (v) text(*v);
        else out += "null";
    }
    void field(const char* k, std::int64_t v) {
        key(k);
        out += std::to_string(v);
    }
    void field(const char* k, const std::optional<std::int64_t>& v) {
        key(k);
        out += v ? std::to_string(*v) : "null";
    }
    void field(const char* k, const std::optional<double>& v) {
        key(k);
        out += v ? util::json_text(util::Json(*v)) : "null";
    }
    void field(const char* k, bool v) {
        key(k);
        out += v ? "true" : "false";
    }
};

}  // namespace

void ReportRow::append_json(std::string& out) const {
    out += "{";
    Writer w{out};
    if (const auto* n = std::get_if<std::int64_t>(&id))
        w.field("id", *n);
    else
        w.field("id", std::get<std::string>(id));
    w.field("tool", tool);
    w.field("repo", repo);
    w.field("terminal", terminal);
    w.field("origin", origin);
    w.field("command", command);
    w.field("started_at", started_at);
    w.field("ended_at", ended_at);
    w.field("duration_seconds", duration_seconds);
    w.field("model", model);
    w.field("tokens_input", tokens.input);
    w.field("tokens_output", tokens.output);
    w.field("tokens_cache_read", tokens.cache_read);
    w.field("tokens_cache_creation", tokens.cache_creation);
    w.field("tokens_total", tokens.total);
    w.field("cost_usd", cost_usd);
    w.field("api_equivalent_usd", api_equivalent_usd);
    w.field("is_live", is_live);
    w.field("status", status);
    w.field("display_status", display_status);
    w.field("tier", tier);
    w.field("conversation_id", conversation_id);
    w.field("sessions", sessions);
    w.field("source", source);
    w.key("unpriced_models");
    out += "[";
    for (std::size_t i = 0; i < unpriced_models.size(); ++i) {
        if (i) out += ", ";
        w.text(unpriced_models[i]);
    }
    out += "]";
    w.field("priced_by", priced_by);
    w.field("branch", branch);
    w.field("duration_from_log", duration_from_log);
    out += "}";
}

util::Json ToolSummary::to_json() const {
    return util::Json{{"count", count},       {"ongoing", ongoing},   {"seconds", seconds},
                      {"final", final},       {"live", live},         {"cli_cost", cli_cost},
                      {"desktop_cost", desktop_cost}, {"unpriced", unpriced}};
}

DayRows get_sessions_for_date(recording::Store& store, util::Day target_date, bool include_noise) {
    DayRows day;
    for (auto& row : store.get_sessions_for_date(target_date)) {
        if (!include_noise && is_noise_status(row.text("enrichment_status").value_or(""))) {
            ++day.hidden_noise_count;
            continue;
        }
        day.rows.push_back(std::move(row));
    }
    return day;
}

LiveMap compute_live_overlay(const ReportContext& ctx, const std::vector<recording::SessionRow>& sessions) {
    std::vector<const recording::SessionRow*> open;
    for (const auto& row : sessions)
        if (!optional_column(&row, "ended_at")) open.push_back(&row);
    std::stable_sort(open.begin(), open.end(), [](const auto* a, const auto* b) {
        return optional_text(a, "started_at").value_or("") > optional_text(b, "started_at").value_or("");
    });
    EntriesCache cache;
    // Only this build's own live matches are excluded: a stored row's conversation may well be
    // the one an open process carries on.
    std::set<std::string> claimed;
    LiveMap live;
    for (const auto* row : open) {
        auto id = row->has("id") ? row->integer("id") : std::nullopt;
        if (!id) continue;
        auto record = live_usage_for_session(ctx, *row, &cache, &claimed);
        if (!record) continue;
        auto total = record->find("tokens_total");
        if (total == record->end() || total->is_null()) continue;
        if (auto conv = record->find("enrichment_external_id"); conv != record->end() && conv->is_string())
            claimed.insert(conv->get<std::string>());
        live.emplace(*id, std::move(*record));
    }
    return live;
}

namespace {

// The columns enriched_row reads, in RowColumns' slot order.
enum Slot : std::size_t {
    ID, TOOL, SOURCE, TERMINAL, COMMAND, STARTED_AT, ENDED_AT, DURATION_SECONDS, API_EQUIVALENT_USD, REPO, BRANCH,
    MODELS, ENRICHMENT_EXTERNAL_ID, UNPRICED_MODELS, TOKENS_INPUT, TOKENS_OUTPUT, TOKENS_CACHE_READ,
    TOKENS_CACHE_CREATION, TOKENS_TOTAL, COST_USD, ENRICHMENT_STATUS, TIER, SLOTS
};
constexpr std::array<std::string_view, SLOTS> SLOT_NAMES = {
    "id", "tool", "source", "terminal", "command", "started_at", "ended_at", "duration_seconds", "api_equivalent_usd",
    "repo", "branch", "models", "enrichment_external_id", "unpriced_models", "tokens_input", "tokens_output",
    "tokens_cache_read", "tokens_cache_creation", "tokens_total", "cost_usd", "enrichment_status", "tier"};

}  // namespace

RowColumns::RowColumns(const std::vector<std::string>& columns) {
    static_assert(SLOTS <= std::tuple_size_v<decltype(at_)>);
    at_.fill(-1);
    for (std::size_t slot = 0; slot < SLOTS; ++slot) {
        auto it = std::find(columns.begin(), columns.end(), SLOT_NAMES[slot]);
        if (it != columns.end()) at_[slot] = static_cast<int>(it - columns.begin());
    }
}

ReportRow enriched_row(const recording::SessionRow& s, const usage::NormalizedUsage* live,
                       const detection::DetectorMap& detectors_by_tool) {
    return enriched_row(s, live, detectors_by_tool, RowColumns(s.columns()));
}

ReportRow enriched_row(const recording::SessionRow& s, const usage::NormalizedUsage* live,
                       const detection::DetectorMap& detectors_by_tool, const RowColumns& columns) {
    ReportRow r;
    // The typed reads of SessionRow: nullopt for a missing column, NULL or a value of another kind.
    auto text = [&](Slot c) -> std::optional<std::string> {
        const auto* v = columns.get(s, c);
        if (const auto* t = v ? std::get_if<std::string>(v) : nullptr) return *t;
        return std::nullopt;
    };
    auto integer = [&](Slot c) -> std::optional<std::int64_t> {
        const auto* v = columns.get(s, c);
        if (const auto* n = v ? std::get_if<std::int64_t>(v) : nullptr) return *n;
        return std::nullopt;
    };
    auto real = [&](Slot c) -> std::optional<double> {
        const auto* v = columns.get(s, c);
        if (!v) return std::nullopt;
        if (const auto* d = std::get_if<double>(v)) return *d;
        if (const auto* n = std::get_if<std::int64_t>(v)) return static_cast<double>(*n);
        return std::nullopt;
    };

    r.id = integer(ID).value_or(0);
    const std::string stored_tool = text(TOOL).value_or("");
    auto source = text(SOURCE);
    auto stored_terminal = text(TERMINAL);
    std::string raw_terminal = stored_terminal && !stored_terminal->empty() ? *stored_terminal : "unknown";
    // One rule files the row as desktop for both its origin and its displayed name.
    bool desktop = origin_is_desktop(source, raw_terminal);
    r.origin = desktop ? "desktop" : "cli";
    r.terminal = source == "browser" ? "browser" : desktop ? "desktop" : raw_terminal;
    r.tool = surface_tool_name(stored_tool, desktop);
    r.command = text(COMMAND);
    r.started_at = text(STARTED_AT);
    r.ended_at = text(ENDED_AT);
    r.duration_seconds = real(DURATION_SECONDS);
    if (!r.duration_seconds) r.duration_seconds = span_seconds(r.started_at, r.ended_at);
    r.api_equivalent_usd = real(API_EQUIVALENT_USD);
    r.repo = text(REPO);
    r.branch = text(BRANCH);
    r.model = text(MODELS);
    r.conversation_id = text(ENRICHMENT_EXTERNAL_ID);
    r.source = source.value_or("cli");
    r.unpriced_models = split_list(text(UNPRICED_MODELS));
    if (live) {
        r.is_live = true;
        r.tokens.input = json_int(*live, "tokens_input");
        r.tokens.output = json_int(*live, "tokens_output");
        r.tokens.cache_read = json_int(*live, "tokens_cache_read");
        r.tokens.cache_creation = json_int(*live, "tokens_cache_creation");
        r.tokens.total = json_int(*live, "tokens_total");
        r.cost_usd = json_real(*live, "cost_usd");
        if (!r.cost_usd) r.cost_usd = real(COST_USD);
        if (auto m = json_nonempty(*live, "models")) r.model = m;
        if (auto repo = json_nonempty(*live, "repo")) r.repo = repo;
        if (auto conv = json_nonempty(*live, "enrichment_external_id")) r.conversation_id = conv;
        r.unpriced_models = split_list(json_text_of(*live, "unpriced_models"));
        r.status = "live";
    } else {
        r.tokens.input = integer(TOKENS_INPUT);
        r.tokens.output = integer(TOKENS_OUTPUT);
        r.tokens.cache_read = integer(TOKENS_CACHE_READ);
        r.tokens.cache_creation = integer(TOKENS_CACHE_CREATION);
        r.tokens.total = integer(TOKENS_TOTAL);
        r.cost_usd = real(COST_USD);
        r.status = text(ENRICHMENT_STATUS).value_or("pending");
        // Running but not yet matched to its conversation (a new session, or one too young to
        // price): shown as running from its first poll, without figures.
        if (!r.ended_at && !is_noise_status(r.status)) {
            r.is_live = true;
            r.status = "live";
        }
    }
    r.display_status = display_status(r.status);

    r.tier = text(TIER);
    // A closed session never borrows the tool's current tier.
    if (!r.tier && !r.ended_at) {
        if (auto d = detectors_by_tool.find(stored_tool); d != detectors_by_tool.end()) r.tier = d->second->account_tier();
    }
    r.sessions = 1;
    return r;
}

ToolSummaries per_tool_summary(const std::vector<ReportRow>& rows) {
    ToolSummaries out;
    for (const auto& row : rows) add_to_summary(out, row);
    return out;
}

void add_to_summary(ToolSummaries& out, const ReportRow& row) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == row.tool; });
    if (it == out.end()) it = out.insert(out.end(), {row.tool, ToolSummary{}});
    auto& t = it->second;
    ++t.count;
    if (row.is_live) ++t.ongoing;
    if (row.duration_seconds) t.seconds += *row.duration_seconds;
    if (!row.unpriced_models.empty()) t.unpriced = true;
    if (!row.cost_usd) return;
    (row.is_live ? t.live : t.final) += *row.cost_usd;
    (row.origin == "desktop" ? t.desktop_cost : t.cli_cost) += *row.cost_usd;
}

const recording::SessionRow* process_that_ran(const std::vector<recording::SessionRow>& rows,
                                              std::string_view shown_tool, std::string_view conversation_id,
                                              const std::optional<std::string>& first,
                                              const std::optional<std::string>& last) {
    constexpr auto SLACK = std::chrono::seconds(2);
    auto same_tool = [&](const recording::SessionRow& row) {
        const auto stored = optional_text(&row, "tool").value_or("");
        if (stored == shown_tool) return true;
        const auto terminal = optional_text(&row, "terminal");
        return surface_tool_name(stored, origin_is_desktop(optional_text(&row, "source"), terminal.value_or("unknown"))) ==
               shown_tool;
    };
    for (const auto& row : rows)
        if (!conversation_id.empty() && same_tool(row) && optional_text(&row, "enrichment_external_id") == conversation_id)
            return &row;
    const auto from = as_utc(first ? first : last), to = as_utc(last ? last : first);
    if (!from || !to) return nullptr;
    for (const auto& row : rows) {
        if (!same_tool(row)) continue;
        if (auto other = optional_text(&row, "enrichment_external_id"); other && !other->empty()) continue;
        const auto started = as_utc(optional_text(&row, "started_at"));
        const auto ended = optional_column(&row, "ended_at") ? as_utc(optional_text(&row, "ended_at"))
                                                             : std::optional<util::TimePoint>(util::now());
        if (started && ended && *started - SLACK <= *from && *to <= *ended + SLACK) return &row;
    }
    return nullptr;
}

std::optional<double> process_seconds(const recording::SessionRow& row) {
    if (row.has("duration_seconds"))
        if (auto d = row.real("duration_seconds")) return d;
    return span_seconds(optional_text(&row, "started_at"),
                        optional_column(&row, "ended_at") ? optional_text(&row, "ended_at") : std::nullopt);
}

std::optional<recording::Value> optional_column(const recording::SessionRow* row, std::string_view column) {
    if (!row || !row->has(column)) return std::nullopt;
    const auto& v = (*row)[column];
    if (recording::is_null(v)) return std::nullopt;
    return v;
}

std::optional<std::string> optional_text(const recording::SessionRow* row, std::string_view column) {
    if (!row || !row->has(column)) return std::nullopt;
    return row->text(column);
}

std::vector<std::string> split_list(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        auto part = rest.substr(0, comma);
        if (!part.empty() && std::find(out.begin(), out.end(), part) == out.end()) out.emplace_back(part);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::optional<util::TimePoint> as_utc(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return util::parse_instant(*value, {util::NoOffset::Utc, true});
}

bool recently_active(const config::Settings& s, const std::optional<std::string>& last_activity) {
    auto last = as_utc(last_activity);
    if (!last) return false;
    return std::chrono::duration<double>(util::now() - *last).count() <= s.CONVERSATION_LIVE_WINDOW_SECONDS;
}

}  // namespace kestrova::reporting
