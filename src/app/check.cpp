#include "app/check.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>

#include "app/table.h"
#include "app/today.h"
#include "recording/store.h"
#include "reporting/payload.h"
#include "usage/ledger.h"
#include "usage/report_tools.h"
#include "usage/shared_caches.h"
#include "util/time.h"

namespace kestrova::app {
namespace {

constexpr double COST_TOLERANCE = 0.000001;

// Equal when the tokens are: costs are compared against COST_TOLERANCE where they are told.
struct Figures : util::TokenCounts {
    double cost = 0;
    bool operator==(const Figures& o) const { return util::TokenCounts::operator==(o); }
    util::TokenCounts& tokens() { return *this; }
};

std::int64_t count_of(const util::Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

Figures theirs_of(const std::optional<util::Json>& day) {
    Figures f;
    if (!day) return f;
    f.input = count_of(*day, "inputTokens");
    f.output = count_of(*day, "outputTokens");
    f.cache_read = count_of(*day, "cacheReadTokens");
    f.cache_creation = count_of(*day, "cacheCreationTokens");
    f.total = count_of(*day, "totalTokens");
    for (const char* key : {"totalCost", "costUSD"}) {
        if (auto it = day->find(key); it != day->end() && it->is_number()) {
            f.cost = it->get<double>();
            break;
        }
    }
    return f;
}

void add(Figures& f, const recording::LedgerRow::Reading& r) {
    f.tokens() += r.tokens;
    f.cost += r.cost_usd.value_or(0);
}

std::string money6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "$%.6f", v);
    return buf;
}

// Tokens the tool has no price for are not free.
std::string money_or_unpriced(const Figures& f) {
    if (f.total > 0 && f.cost == 0) return "unpriced";
    return money6(f.cost);
}

std::string pad(std::string s, std::size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

}  // namespace

int run_check(const AppContext& ctx, std::optional<util::Day> date, std::ostream& out, std::ostream& err,
              std::optional<std::size_t> width) {
    const util::Day today = util::today_local();
    const util::Day day = date.value_or(today);
    const std::string day_text = day.text();
    if (day > today) {
        err << "kestrova: check --date " << day_text << ": that day has not happened yet (today is " << today.text()
            << ")\n";
        return 2;
    }
    auto store = open_store(ctx, err);
    if (!store) return 1;
    const usage::LedgerContext lctx{ctx.settings, std::nullopt, &ctx.usage};
    bool all_equal = true, any_telemetry = false;
    out << "Kestrova and ccusage, " << day_text << "\n";
    // Every report's conversations brought up to date; a tool with no logs here has none to read.
    std::map<std::string, std::string> unreadable;
    for (const auto& t : usage::LEDGER_TOOLS) {
        const std::string slug(t.slug);
        auto source = usage::ccusage_log_source(ctx.settings, slug, std::nullopt);
        if (source && !usage::source_present(*source)) continue;
        try {
            // Conversations resumed after the day are listed by their last activity: read up to today.
            usage::sweep_slug(lctx, *store, slug, day_text, today.text());
        } catch (const std::exception& e) {
            unreadable[slug] = e.what();
        }
    }
    std::map<std::string, util::Json> theirs_by_slug;
    try {
        theirs_by_slug = usage::fetch_ccusage_day_by_agent(ctx.settings, day);
    } catch (const std::exception& e) {
        out << "  cannot compare: " << e.what() << "\n" << "differs\n";
        return 1;
    }
    const auto rows = store->ledger_for_date(day);
    // What `today` shows, per usage report: its rows' figures, telemetry included.
    std::map<std::string, std::string> slug_of_tool;
    for (const auto& row : rows) slug_of_tool.emplace(row.tool, row.slug);
    std::map<std::string, Figures> shown_by_slug;
    {
        const reporting::ReportContext rctx{ctx.settings, ctx.catalogue.by_tool(), std::nullopt, &ctx.usage};
        for (const auto& r : reporting::day_report_rows(rctx, *store, day)) {
            auto slug = slug_of_tool.find(r.tool);
            if (slug == slug_of_tool.end()) continue;
            auto& f = shown_by_slug[slug->second];
            f.tokens() += util::value_or_zero(r.tokens);
            f.cost += r.cost_usd.value_or(0);
        }
    }
    bool any_shown = false;
    for (const auto& t : usage::LEDGER_TOOLS) {
        const std::string name(t.slug);
        Figures ours, theirs, told, logged, own;
        int told_conversations = 0, conversations = 0;
        for (const auto& row : rows) {
            if (row.slug != name) continue;
            ++conversations;
            // The agreement is of the logs' reading; telemetry is shown beside it.
            recording::LedgerRow::Reading log{row.tokens, row.cost_usd};
            if (row.source == "telemetry") {
                ++told_conversations;
                add(told, {row.tokens, row.cost_usd});
                log = row.log_reading.value_or(recording::LedgerRow::Reading{});
                add(logged, log);
            }
            add(ours, log);
            // The assistant's own figures where it reported them, the log's elsewhere.
            add(own, {row.tokens, row.cost_usd});
        }
        auto their = theirs_by_slug.find(name);
        if (their != theirs_by_slug.end()) theirs = theirs_of(their->second);
        auto failed = unreadable.find(name);
        // A tool is shown when either side has usage that day, or when it could not be read.
        if (conversations == 0 && their == theirs_by_slug.end() && failed == unreadable.end()) continue;
        any_shown = true;
        if (failed != unreadable.end()) {
            out << "  " << pad(name, 12) << "cannot compare: " << failed->second << "\n";
            all_equal = false;
            continue;
        }
        const double cost_diff = ours.cost - theirs.cost;
        const bool same = ours == theirs && std::fabs(cost_diff) <= COST_TOLERANCE;
        all_equal = all_equal && same;
        // One block per tool, a line per side: narrow enough for any terminal.
        Table block({{"", false}, {"tokens", true}, {"cost", true}, {"", false}});
        block.add_row({"kestrova", format_count(ours.total), money_or_unpriced(ours), ""});
        block.add_row({"ccusage", format_count(theirs.total), money_or_unpriced(theirs), ""});
        block.add_row({"difference", format_count(ours.total - theirs.total), money6(cost_diff),
                       std::string("logs: ") + (same ? "reconciled" : "differs")});
        if (told_conversations > 0) {
            const Figures shown = shown_by_slug[name];
            const double told_diff = shown.cost - own.cost;
            const bool told_same = shown == own && std::fabs(told_diff) <= COST_TOLERANCE;
            all_equal = all_equal && told_same;
            block.add_row({"telemetry", format_count(told.total), money6(told.cost),
                           std::to_string(told_conversations) + " conversation" + (told_conversations == 1 ? "" : "s") +
                               " reported by the assistant"});
            block.add_row({"ccusage", format_count(logged.total), money6(logged.cost), ""});
            block.add_row({"difference", format_count(told.total - logged.total), money6(told.cost - logged.cost),
                           "the assistant's figures are shown"});
            // The figure `today` shows, telemetry included, against the assistant's own records.
            block.add_row({"shown", format_count(shown.total), money_or_unpriced(shown), ""});
            block.add_row({"assistant", format_count(own.total), money_or_unpriced(own), ""});
            block.add_row({"difference", format_count(shown.total - own.total), money6(told_diff),
                           std::string("telemetry: ") + (told_same ? "reconciled" : "differs")});
        }
        std::string text = block.render(Terminal{}, 4);
        text = "  " + name + text.substr(std::min(text.size(), 2 + name.size()));
        out << text;
        if (ours.total == theirs.total && !(ours == theirs)) {
            const std::string kinds = "(token kinds differ: input " + std::to_string(ours.input - theirs.input) +
                                      ", output " + std::to_string(ours.output - theirs.output) + ", cache read " +
                                      std::to_string(ours.cache_read - theirs.cache_read) + ", cache write " +
                                      std::to_string(ours.cache_creation - theirs.cache_creation) + ")";
            out << "    " << (width ? wrap_text(kinds, *width, 4) : kinds) << "\n";
        }
        any_telemetry = any_telemetry || told_conversations > 0;
    }
    if (!any_shown) out << "  no assistant has usage on this day\n";
    if (any_telemetry) {
        const std::string note =
            "Telemetry is the assistant's own record of every answered request: it also counts requests its "
            "logs never hold (background ones such as summaries) and prices models ccusage has no price for.";
        out << (width ? wrap_text(note, *width, 0) : note) << "\n";
    }
    out << (all_equal ? "reconciled" : "differs") << "\n";
    return all_equal ? 0 : 1;
}

}  // namespace kestrova::app
