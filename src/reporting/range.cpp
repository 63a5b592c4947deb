/*
 * Folds usage rows into a report over a range of days. Rows come from the store's ledger or from
 * the day's view, and both are turned into the same RangeItem shape, so the fold doesn't care
 * about their source. The fold sums each item once per day, tool, repo, model and branch, then
 * ranks the groups. Sums stay unrounded while items are added; rounding happens when the report is
 * filled. The report then hands its groups out by name or as JSON.
 */
#include "reporting/range.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "reporting/payload.h"
#include "usage/shared_caches.h"
#include "util/numbers.h"
#include "util/time.h"

namespace kestrova::reporting {
namespace {

// Reasoning is the remainder of the total: with input 100, output 50, no cache tokens and a total
// of 180, it is 30. A total below its parts gives 0, never a negative count.
TokenKinds kinds_of(const util::TokenCounts& t) {
    TokenKinds k{t.input, t.output, t.cache_read, t.cache_creation, 0};
    const std::int64_t parts = util::kinds_sum(t);
    k.reasoning = t.total > parts ? t.total - parts : 0;
    return k;
}

// Running total of one group or one day. An item without a cost adds 0 but still adds its tokens,
// and a single item with an unpriced model marks the whole sum for good.
struct Sum {
    double cost = 0;
    std::int64_t tokens = 0, conversations = 0;
    bool unpriced = false;
    TokenKinds kinds;
    void add(const RangeItem& item) {
        cost += item.cost.value_or(0);
        tokens = util::saturating_add(tokens, item.tokens);
        kinds.add(item.kinds);
        if (item.shown) ++conversations;
        unpriced = unpriced || !item.unpriced_models.empty();
    }
};

// `total` is the unrounded cost of the range, live part included. Shares divide the unrounded
// group cost by it, and a range that cost nothing gets shares of 0 instead of a division by zero.
std::vector<RangeGroup> ranked(const std::map<std::string, Sum>& sums, double total) {
    std::vector<RangeGroup> out;
    for (const auto& [name, s] : sums) {
        // Rows the day's view hides, with nothing to add, make no group ("(no model)", 0 tokens).
        if (s.conversations == 0 && s.cost == 0 && s.tokens == 0) continue;
        out.push_back(RangeGroup{name, round4(s.cost), s.tokens, s.conversations, total > 0 ? s.cost / total : 0,
                                 s.unpriced, s.kinds});
    }
    // Compares the rounded costs, so groups that differ only below the rounding are ordered by
    // tokens. The map hands names over in ascending order and the sort is stable, which settles
    // what is still equal.
    std::stable_sort(out.begin(), out.end(), [](const RangeGroup& a, const RangeGroup& b) {
        if (a.cost != b.cost) return a.cost > b.cost;
        return a.tokens > b.tokens;  // names already in order
    });
    return out;
}

util::Json groups_json(const std::vector<RangeGroup>& groups) {
    util::Json out = util::Json::array();
    for (const auto& g : groups)
        out.push_back(util::Json{{"name", g.name},
                                 {"cost_usd", g.cost},
                                 {"share", std::round(g.share * 1e4) / 1e4},
                                 {"tokens", g.tokens},
                                 {"conversations", g.conversations},
                                 {"unpriced", g.unpriced}});
    return out;
}

// A ledger row never counts as live. A conversation missing from `branches` keeps an empty branch
// and lands in the "" group.
RangeItem item_of(const recording::LedgerRow& l, util::Day day, const std::map<std::string, std::string>& branches) {
    RangeItem item;
    item.day = day;
    item.tool = l.tool;
    item.repo = l.repo;
    item.models = l.models;
    if (auto it = branches.find(l.conversation_id); it != branches.end()) item.branch = it->second;
    item.cost = l.cost_usd;
    item.tokens = l.tokens.total;
    item.kinds = kinds_of(l.tokens);
    item.unpriced_models = split_list(l.unpriced_models);
    item.shown = l.tokens.total > 0;
    return item;
}

// A row of the day's view brings its own branch, live flag and shown state. A total that isn't
// known counts as 0 tokens.
RangeItem item_of(const ReportRow& r, util::Day day) {
    RangeItem item;
    item.day = day;
    item.tool = r.tool;
    item.repo = r.repo;
    item.models = r.model;
    item.branch = r.branch;
    item.cost = r.cost_usd;
    item.tokens = r.tokens.total.value_or(0);
    item.kinds = kinds_of(util::value_or_zero(r.tokens));
    item.live = r.is_live;
    item.unpriced_models = r.unpriced_models;
    item.shown = shown_by_default(r);
    return item;
}

}  // namespace

void TokenKinds::add(const TokenKinds& k) {
    input = util::saturating_add(input, k.input);
    output = util::saturating_add(output, k.output);
    cache_read = util::saturating_add(cache_read, k.cache_read);
    cache_write = util::saturating_add(cache_write, k.cache_write);
    reasoning = util::saturating_add(reasoning, k.reasoning);
}

// Any name other than the four falls through to the day groups. These stay in date order, include
// days without usage, and take their shares from the rounded costs.
std::vector<RangeGroup> RangeReport::groups(std::string_view by) const {
    if (by == "tool") return by_tool;
    if (by == "repo") return by_repo;
    if (by == "model") return by_model;
    if (by == "branch") return by_branch;
    std::vector<RangeGroup> out;
    for (const auto& d : days)
        out.push_back(RangeGroup{d.date.text(), d.cost, d.tokens, d.conversations,
                                 total_cost > 0 ? d.cost / total_cost : 0, d.unpriced, d.kinds});
    return out;
}

util::Json RangeReport::to_json() const {
    util::Json day_list = util::Json::array();
    for (const auto& d : days) {
        util::Json tools = util::Json::object();
        for (const auto& [tool, cost] : d.cost_by_tool) tools[tool] = cost;
        util::Json models = util::Json::object();
        for (const auto& [model, cost] : d.cost_by_model) models[model] = cost;
        day_list.push_back(util::Json{{"date", d.date.text()},
                                      {"cost_usd", d.cost},
                                      {"tokens", d.tokens},
                                      {"conversations", d.conversations},
                                      {"cost_by_tool", std::move(tools)},
                                      {"cost_by_model", std::move(models)}});
    }
    util::Json j = util::Json::object();
    j["from"] = from.text();
    j["to"] = to.text();
    j["totals"] = util::Json{{"cost_usd", total_cost},         {"live_cost_usd", live_cost},
                             {"tokens", total_tokens},         {"conversations", conversations},
                             {"tools", tools},                 {"unpriced_models", unpriced_models}};
    j["days"] = std::move(day_list);
    j["by_tool"] = groups_json(by_tool);
    j["by_repo"] = groups_json(by_repo);
    j["by_model"] = groups_json(by_model);
    j["by_branch"] = groups_json(by_branch);
    return j;
}

// Expects items in any order. When `from` is after `to`, no item passes the range check and the
// day loop doesn't run, so the report is empty.
RangeReport fold_range(util::Day from, util::Day to, const std::vector<RangeItem>& items) {
    RangeReport report;
    report.from = from;
    report.to = to;
    std::map<util::Day, Sum> days;
    std::map<std::string, Sum> tools, repos, models, branches;
    std::map<util::Day, std::map<std::string, double>> day_tools, day_models;
    // Live and other costs are summed apart, because the report shows the live part on its own as
    // well as inside the total.
    double total = 0, live = 0;
    std::set<std::string> unpriced;
    for (const auto& item : items) {
        if (item.day < from || item.day > to) continue;
        days[item.day].add(item);
        tools[item.tool].add(item);
        // A missing repo and an empty one share the "" group; models and branches work the same
        // way. The models text is used whole as the key.
        repos[item.repo.value_or("")].add(item);
        models[item.models.value_or("")].add(item);
        branches[item.branch.value_or("")].add(item);
        // Keeps hidden rows without cost from putting zero entries into the day's lists. A hidden
        // row that cost something still goes in, so the lists add up to the day's cost before
        // rounding.
        if (item.shown || item.cost.value_or(0) != 0) {
            day_tools[item.day][item.tool] += item.cost.value_or(0);
            day_models[item.day][item.models.value_or("")] += item.cost.value_or(0);
        }
        (item.live ? live : total) += item.cost.value_or(0);
        report.total_tokens = util::saturating_add(report.total_tokens, item.tokens);
        if (item.shown) ++report.conversations;
        // The set drops repeats and leaves the names sorted.
        unpriced.insert(item.unpriced_models.begin(), item.unpriced_models.end());
    }
    // Must come before the ranking below, which divides by the full total: 3.00 settled and 1.00
    // live make 4.00, so a group that cost 1.00 has a share of 0.25.
    total += live;
    report.total_cost = round4(total);
    report.live_cost = round4(live);

    report.unpriced_models.assign(unpriced.begin(), unpriced.end());
    // Walks the calendar instead of the map, so a day without items still gets an entry with
    // zeros.
    for (util::Day day = from; day <= to; day = day + 1) {
        RangeDay d;
        d.date = day;
        if (auto it = days.find(day); it != days.end()) {
            d.cost = round4(it->second.cost);
            d.tokens = it->second.tokens;
            d.kinds = it->second.kinds;
            d.conversations = it->second.conversations;
            d.unpriced = it->second.unpriced;
            for (const auto& [tool, cost] : day_tools[day]) d.cost_by_tool.emplace_back(tool, round4(cost));
            for (const auto& [model, cost] : day_models[day]) d.cost_by_model.emplace_back(model, round4(cost));
            // Both lists arrive in name order from their maps, and the stable sort keeps that
            // order for equal costs.
            for (auto* list : {&d.cost_by_tool, &d.cost_by_model})
                std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        }
        report.days.push_back(std::move(d));
    }
    report.by_tool = ranked(tools, total);
    // Counted after ranking, so a tool whose rows were all hidden and empty isn't included.
    report.tools = static_cast<std::int64_t>(report.by_tool.size());
    report.by_repo = ranked(repos, total);
    report.by_model = ranked(models, total);
    report.by_branch = ranked(branches, total);
    return report;
}

RangeReport build_range(recording::Store& store, util::Day from, util::Day to,
                        const std::vector<ReportRow>* today_rows, std::optional<util::Day> today,
                        const RowFilter& filter, const ReportContext* logs) {
    const auto ledger = store.ledger_shown_between(from, to);
    auto branches = store.conversation_branches(from, to);
    if (logs) {
        // Only conversations without a known branch are looked up, gathered by slug so that each
        // slug needs one call. The merge keeps entries already present, so a log can't replace a
        // branch from the store.
        std::map<std::string, std::vector<std::string>> wanted;  // slug to ids
        for (const auto& l : ledger)
            if (!branches.count(l.conversation_id)) wanted[l.slug].push_back(l.conversation_id);
        for (const auto& [slug, ids] : wanted)
            branches.merge(usage::log_branches(logs->usage_services, logs->settings, slug, ids));
    }
    std::vector<RangeItem> items;
    items.reserve(ledger.size());
    // Needs both the rows and a date inside the range; otherwise every day comes from the ledger.
    // An empty list of rows still replaces today's ledger rows, leaving today at zero.
    const bool today_from_rows = today_rows && today && *today >= from && *today <= to;
    for (const auto& l : ledger) {
        const auto day = util::Day::parse(l.day);  // the stored column's text
        // Skips today's ledger rows when the view supplies them, or today would count twice. For a
        // range of the 1st to the 3rd with today the 3rd, the ledger gives the 1st and 2nd and the
        // view gives the 3rd. A row whose day can't be parsed is left out.
        if (day && (!today_from_rows || *day != *today) && filter.matches(l.tool, l.repo, l.models))
            items.push_back(item_of(l, *day, branches));
    }
    if (today_from_rows)
        for (const auto& r : *today_rows)
            if (filter.matches(r.tool, r.repo, r.model)) items.push_back(item_of(r, *today));
    return fold_range(from, to, items);
}

RangeReport range_report(const ReportContext& ctx, recording::Store& store, util::Day from, util::Day to,
                         const RowFilter& filter) {
    // Read once and passed on, so the rows fetched and the ledger day they replace stay the same
    // even if midnight passes in between.
    const util::Day today = util::today_local();
    // With today outside the range, the day's view isn't built at all and the ledger alone
    // answers.
    if (today < from || today > to) return build_range(store, from, to, nullptr, std::nullopt, filter, &ctx);
    const auto today_rows = day_report_rows(ctx, store, today);
    return build_range(store, from, to, &today_rows, today, filter, &ctx);
}

}  // namespace kestrova::reporting
