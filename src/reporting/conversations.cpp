#include "reporting/conversations.h"

#include <algorithm>
#include <unordered_map>

#include "usage/surfaces.h"
#include "usage/usage_slice.h"
#include "reporting/json_fields.h"
#include "util/numbers.h"

namespace kestrova::reporting {
using detail::json_int;
using detail::json_real;
using detail::json_text_of;

namespace {

template <class T>
std::optional<T> sum_of(const std::vector<const ReportRow*>& reps, std::optional<T> ReportRow::*field) {
    std::optional<T> total;
    for (const auto* r : reps)
        if (r->*field) {
            if constexpr (std::is_integral_v<T>)
                total = util::saturating_add(total.value_or(T{}), *(r->*field));
            else
                total = total.value_or(T{}) + *(r->*field);
        }
    return total;
}

}  // namespace

std::string codex_tool_name(const std::optional<std::string>& originator) {
    if (originator && usage::CODEX_NON_CLI_ORIGINATORS.count(*originator)) return "Codex Desktop";
    return "Codex CLI";
}

bool conversation_is_live(const config::Settings& s, std::string_view tool,
                          const std::optional<std::string>& last_activity, const std::set<std::string>& ongoing_tools,
                          const std::vector<recording::SessionRow>& open_rows) {
    if (!ongoing_tools.count(std::string(tool))) return false;
    // A desktop chat sits in a window and can be resumed at any time.
    if (tool.ends_with("Desktop")) return recently_active(s, last_activity);
    // A terminal chat dies with its program: only a program already running when it was last
    // written can still be writing it.
    auto last = as_utc(last_activity);
    if (!last) return false;
    for (const auto& row : open_rows) {
        if (optional_text(&row, "tool") != tool || optional_column(&row, "ended_at")) continue;
        if (auto started = as_utc(optional_text(&row, "started_at")); started && *started <= *last) return true;
    }
    return false;
}

std::optional<std::string> conversation_tier(const recording::SessionRow* templ, const detection::BaseDetector* detector) {
    auto tier = optional_text(templ, "tier");
    if (!tier && detector) tier = detector->account_tier();
    return tier;
}

ReportRow conversation_row(const util::Json& c, const std::string& tool, const recording::SessionRow* templ, bool live,
                           const detection::BaseDetector* detector) {
    ReportRow r;
    auto conv = json_text_of(c, "enrichment_external_id").value_or("");
    const bool desktop = tool.ends_with("Desktop");
    r.id = "conv:" + conv;
    r.tool = tool;
    r.repo = json_text_of(c, "repo");
    if (!r.repo || r.repo->empty()) r.repo = optional_text(templ, "repo");
    r.branch = optional_text(templ, "branch");
    r.terminal = desktop ? std::optional<std::string>("desktop") : optional_text(templ, "terminal");
    r.origin = desktop ? "desktop" : "cli";
    r.command = optional_text(templ, "command");
    r.started_at = json_text_of(c, "first_activity");
    r.ended_at = live ? std::nullopt : json_text_of(c, "last_activity");
    if (r.started_at && !r.started_at->empty()) r.duration_seconds = span_seconds(r.started_at, r.ended_at);
    r.duration_from_log = r.duration_seconds.has_value();
    if (templ && !desktop) {
        r.duration_seconds = process_seconds(*templ);
        r.duration_from_log = false;
    }
    r.model = json_text_of(c, "models");
    r.tokens.input = json_int(c, "tokens_input");
    r.tokens.output = json_int(c, "tokens_output");
    r.tokens.cache_read = json_int(c, "tokens_cache_read");
    r.tokens.cache_creation = json_int(c, "tokens_cache_creation");
    r.tokens.total = json_int(c, "tokens_total");
    r.cost_usd = json_real(c, "cost_usd");
    r.is_live = live;
    r.status = live ? "live" : "matched";
    r.display_status = display_status(r.status);
    r.tier = conversation_tier(templ, detector);
    r.conversation_id = conv;
    r.sessions = 1;
    r.source = r.origin;
    r.unpriced_models = split_list(json_text_of(c, "unpriced_models"));
    return r;
}

ConversationRows conversation_rows(const ReportContext& ctx, const std::vector<recording::SessionRow>& sessions,
                                   util::Day day, const std::vector<recording::SessionRow>& open_sessions) {
    ConversationRows out;
    // The listing tools take the window as text.
    const std::string since = day.text(), until = (day + 1).text();

    std::set<std::string> ongoing;
    if (day == util::today_local()) {
        for (const auto& row : open_sessions)
            if (!optional_column(&row, "ended_at")) ongoing.insert(optional_text(&row, "tool").value_or(""));
    }

    std::vector<std::string_view> slugs(CHAT_PER_ROW_SLUGS.begin(), CHAT_PER_ROW_SLUGS.end());
    std::sort(slugs.begin(), slugs.end());
    for (auto slug : slugs) {
        std::vector<std::string> tools;
        for (const auto& [name, d] : ctx.detectors_by_tool)
            if (d->ccusage_slug() == slug) tools.push_back(name);
        if (tools.empty()) continue;
        std::vector<util::Json> records;
        try {
            records = conversations_for_day(ctx, slug, since, until);
        } catch (...) {
            // The process rows of these tools stay in place.
            continue;
        }
        // Even an empty listing replaces them: a day without chats shows none.
        out.replaced_tools.insert(tools.begin(), tools.end());
        for (const auto& record : records) {
            std::string tool = codex_tool_name(json_text_of(record, "originator"));
            // Only the process that ran the chat lends it a terminal and command.
            const auto conv = json_text_of(record, "enrichment_external_id").value_or("");
            const auto first = json_text_of(record, "first_activity"), last = json_text_of(record, "last_activity");
            const recording::SessionRow* templ = process_that_ran(sessions, tool, conv, first, last);
            if (!templ) templ = process_that_ran(open_sessions, tool, conv, first, last);
            bool live = conversation_is_live(ctx.settings, tool, json_text_of(record, "last_activity"), ongoing,
                                             open_sessions);
            auto d = ctx.detectors_by_tool.find(tool);
            out.rows.push_back(conversation_row(record, tool, templ, live,
                                                d == ctx.detectors_by_tool.end() ? nullptr : d->second.get()));
        }
    }
    return out;
}

SlugMap slugs_of(const detection::DetectorMap& detectors_by_tool) {
    SlugMap slugs;
    for (const auto& [name, d] : detectors_by_tool) {
        auto slug = d->ccusage_slug();
        slugs[name] = slug ? std::optional<std::string>(*slug) : std::nullopt;
    }
    return slugs;
}

std::pair<std::int64_t, int> freshness(const ReportRow& row) { return {row.tokens.total.value_or(0), row.is_live ? 1 : 0}; }

ReportRow merge(const std::vector<ReportRow>& members) {
    if (members.size() == 1) return members.front();
    const ReportRow* lead = &members.front();
    for (const auto& m : members)
        if (m.tokens.total.value_or(0) > lead->tokens.total.value_or(0)) lead = &m;
    ReportRow merged = *lead;

    std::optional<std::string> started, ended;
    bool ongoing = false;
    for (const auto& m : members) {
        if (m.started_at && (!started || *m.started_at < *started)) started = m.started_at;
        if (!m.ended_at)
            ongoing = true;
        else if (!ended || *m.ended_at > *ended)
            ended = m.ended_at;
    }
    merged.started_at = started;
    merged.ended_at = ongoing ? std::nullopt : ended;
    // The time its processes ran (a resumed conversation's gap between runs is no one's); the
    // span when some member has no duration of its own.
    // A log's span is no process's time: it counts only when no member has a process's.
    const bool any_process = std::any_of(members.begin(), members.end(),
                                         [](const ReportRow& m) { return m.duration_seconds && !m.duration_from_log; });
    merged.duration_seconds = 0.0;
    merged.duration_from_log = !any_process;
    for (const auto& m : members) {
        if (!m.duration_seconds || !any_process) {
            merged.duration_seconds = span_seconds(merged.started_at, merged.ended_at);
            break;
        }
        if (!m.duration_from_log) *merged.duration_seconds += *m.duration_seconds;
    }

    // Each row of one id holds that conversation's running total when it was written, so the
    // freshest stands for the id; distinct ids (a compaction chain) add up.
    std::vector<std::pair<std::optional<std::string>, const ReportRow*>> reps;
    for (const auto& m : members) {
        auto it = m.conversation_id
                      ? std::find_if(reps.begin(), reps.end(), [&](const auto& p) { return p.first == m.conversation_id; })
                      : reps.end();
        if (it == reps.end())
            reps.emplace_back(m.conversation_id, &m);
        else if (freshness(m) > freshness(*it->second))
            it->second = &m;
    }
    std::vector<const ReportRow*> chosen;
    for (const auto& [id, row] : reps) chosen.push_back(row);
    merged.tokens = {};
    for (const auto* r : chosen) merged.tokens += r->tokens;
    merged.cost_usd = sum_of(chosen, &ReportRow::cost_usd);
    merged.unpriced_models.clear();
    for (const auto* r : chosen)
        if (r->priced_by && (!merged.priced_by || r->priced_by->size() > merged.priced_by->size()))
            merged.priced_by = r->priced_by;
    for (const auto* r : chosen)
        for (const auto& m : r->unpriced_models)
            if (std::find(merged.unpriced_models.begin(), merged.unpriced_models.end(), m) == merged.unpriced_models.end())
                merged.unpriced_models.push_back(m);
    merged.api_equivalent_usd = sum_of(chosen, &ReportRow::api_equivalent_usd);

    const ReportRow* top = &members.front();
    for (const auto& m : members)
        if (status_rank(m.status) > status_rank(top->status)) top = &m;
    merged.status = top->status;
    merged.display_status = display_status(merged.status);
    merged.is_live = ongoing && std::any_of(members.begin(), members.end(), [](const auto& m) { return m.is_live; });
    merged.sessions = static_cast<std::int64_t>(members.size());
    return merged;
}

namespace {

// The groups of `rows` by place, one per conversation (per chain), in first-appearance order:
// each group's first row, and each row's next row in its group. Lists through the rows, not a
// vector per group: a big day is nearly all groups of one.
struct Groups {
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::vector<std::size_t> first, next;
    bool alone(std::size_t k) const { return next[first[k]] == NONE; }
    template <class F>
    void each(std::size_t k, F f) const {
        for (auto i = first[k]; i != NONE; i = next[i]) f(i);
    }
};

Groups conversation_groups(const config::Settings& s, const std::vector<ReportRow>& rows,
                                                          const SlugMap& slugs, usage::SharedCaches* services) {
    std::map<std::string, std::vector<std::string>> ids_by_tool;
    std::vector<std::string> tool_order;
    for (const auto& r : rows) {
        auto [it, added] = ids_by_tool.try_emplace(r.tool);
        if (added) tool_order.push_back(r.tool);
        if (r.conversation_id && !r.conversation_id->empty()) it->second.push_back(*r.conversation_id);
    }
    // Chain keys per tool (ids from different tools never meet), kept only where a key is not
    // its own id: on a big day nearly every id stands alone.
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> chain;
    for (const auto& tool : tool_order) {
        auto& ids = ids_by_tool[tool];
        if (ids.empty()) continue;
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        std::optional<std::string> slug;
        if (auto it = slugs.find(tool); it != slugs.end()) slug = it->second;
        if (!slug && tool.ends_with(" Desktop")) {
            if (auto it = slugs.find(std::string_view(tool).substr(0, tool.size() - 8)); it != slugs.end()) slug = it->second;
        }
        const auto chain_slug = slug ? std::optional<std::string_view>(*slug) : std::nullopt;
        auto keys = services ? usage::chain_groups(*services, s, chain_slug, ids)
                             : usage::chain_groups(s, chain_slug, ids);
        for (auto& [id, key] : keys)
            if (id != key) chain[tool].emplace(id, std::move(key));
    }

    Groups groups;
    groups.first.reserve(rows.size());
    groups.next.assign(rows.size(), Groups::NONE);
    std::vector<std::size_t> last;  // each group's last row so far
    last.reserve(rows.size());
    // Tool, then group key, to the group's place; the views point into `rows` and `chain`.
    std::unordered_map<std::string_view, std::unordered_map<std::string_view, std::size_t>> index;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (!r.conversation_id || r.conversation_id->empty()) {
            groups.first.push_back(i);
            last.push_back(i);
            continue;
        }
        std::string_view key = *r.conversation_id;
        if (auto tool = chain.find(r.tool); tool != chain.end())
            if (auto found = tool->second.find(*r.conversation_id); found != tool->second.end()) key = found->second;
        auto [it, added] = index[r.tool].emplace(key, groups.first.size());
        if (added) {
            groups.first.push_back(i);
            last.push_back(i);
        } else {
            groups.next[last[it->second]] = i;
            last[it->second] = i;
        }
    }
    return groups;
}

}  // namespace

std::vector<ReportRow> group_by_conversation(const config::Settings& s, const std::vector<ReportRow>& rows,
                                             const SlugMap& slugs, usage::SharedCaches* services) {
    std::vector<ReportRow> out;
    const auto groups = conversation_groups(s, rows, slugs, services);
    out.reserve(groups.first.size());
    for (std::size_t k = 0; k < groups.first.size(); ++k) {
        if (groups.alone(k)) {
            out.push_back(rows[groups.first[k]]);
            continue;
        }
        std::vector<ReportRow> members;
        groups.each(k, [&](std::size_t i) { members.push_back(rows[i]); });
        out.push_back(merge(members));
    }
    return out;
}

std::vector<ReportRow> group_by_conversation(const config::Settings& s, std::vector<ReportRow>&& rows,
                                             const SlugMap& slugs, usage::SharedCaches* services) {
    const auto groups = conversation_groups(s, rows, slugs, services);
    // In place: the kth group's rows all sit at k or later (groups go by their first row), so
    // writing group k to place k never touches a row still to be read. A row alone in its group,
    // nearly all of a big day, stays where it is.
    for (std::size_t k = 0; k < groups.first.size(); ++k) {
        if (groups.alone(k)) {
            if (groups.first[k] != k) rows[k] = std::move(rows[groups.first[k]]);
            continue;
        }
        std::vector<ReportRow> members;
        groups.each(k, [&](std::size_t i) { members.push_back(std::move(rows[i])); });
        rows[k] = merge(members);
    }
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(groups.first.size()), rows.end());
    return std::move(rows);
}

std::vector<ReportRow> with_usage(const std::vector<ReportRow>& rows) {
    std::vector<ReportRow> out;
    for (const auto& r : rows)
        if (r.is_live || r.tokens.total.value_or(0) > 0) out.push_back(r);
    return out;
}

}  // namespace kestrova::reporting
