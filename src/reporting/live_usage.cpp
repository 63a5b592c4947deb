/*
 * Finds usage figures for the reports, starting in both entry points from the raw entries that
 * report_listing gives. For an open session the entries are narrowed step by step (surface,
 * activity from the assistant's store, excluded ids), and usage::resolve then matches them against
 * a made-up row that ends now. For a day there is no matching: the entries that have an id and
 * tokens become JSON records. A failed listing is swallowed for the session, whose row can still
 * show stored figures, but reaches the caller for the day.
 */
#include "reporting/live_usage.h"

#include "usage/assistant_stores.h"
#include "usage/enrichment.h"
#include "usage/report_tools.h"
#include "usage/surfaces.h"
#include "util/time.h"
#include "reporting/json_fields.h"

namespace kestrova::reporting {
using detail::json_int;
using detail::json_real;
using detail::json_text_of;

namespace {

}  // namespace

// Without shared services the tool is run directly, with no check for a log folder. With them, a
// slug that has no log source falls through to the cache, since only a source that is named and
// not present gives the empty list.
std::vector<usage::UsageEntry> report_listing(const ReportContext& ctx, std::string_view slug, std::string_view since,
                                              std::string_view until) {
    if (!ctx.usage_services) return usage::fetch_ccusage_sessions(ctx.settings, slug, since, until, ctx.tool_environment);
    // A report asks every tool that could have run today; one with no log folder here has nothing
    // to list and is not run to say so (a closed session's pricing still asks it).
    if (auto source = usage::ccusage_log_source(ctx.settings, slug, ctx.tool_environment);
        source && !usage::source_present(*source))
        return {};
    return *usage::cached_ccusage_sessions(*ctx.usage_services, ctx.settings, slug, since, until, usage::Freshness::Live,
                                           ctx.tool_environment);
}

std::optional<usage::NormalizedUsage> live_usage_for_session(const ReportContext& ctx,
                                                             const recording::SessionRow& session,
                                                             EntriesCache* entries_cache,
                                                             const std::set<std::string>* exclude_ids) {
    const auto& s = ctx.settings;
    // Asking has() first makes a column the row does not carry read the same as one without a
    // value.
    auto column = [&](std::string_view name) { return session.has(name) ? session.text(name) : std::nullopt; };
    const std::string tool = column("tool").value_or("");
    auto found = ctx.detectors_by_tool.find(tool);
    if (found == ctx.detectors_by_tool.end()) return std::nullopt;
    const detection::BaseDetector* detector = found->second.get();
    auto slug = detector->ccusage_slug();
    // When a detector has both a slug and a local reader, the reader wins. The uses of *slug below
    // sit behind a test that there is no reader, and the check on the next line ensures that one
    // of the two exists.
    auto* local = dynamic_cast<const detection::LocalUsageReader*>(detector);
    if (!slug && !local) return std::nullopt;

    auto started_at = column("started_at");
    // A start without an offset is read as UTC. Getting past the check below also proves that
    // started_at holds text, which the later *started_at relies on.
    auto started = started_at && !started_at->empty()
                       ? util::parse_instant(*started_at, {util::NoOffset::Utc, true})
                       : std::nullopt;
    // One reading of the clock serves the age test, the date range and the made-up end, so the
    // three agree.
    const auto now = util::now();
    // The desktop app's one-second helpers must not borrow a real conversation's total.
    if (!started || std::chrono::duration<double>(now - *started).count() < s.ENRICHMENT_MIN_DURATION_SECONDS)
        return std::nullopt;
    const std::string now_iso = util::format_iso_utc(now);
    auto [since, until] = usage::date_range(*started_at, now_iso);

    // The prefix keeps a tool's own reader apart from a ccusage slug of the same name. Sessions
    // with the same source and dates share one listing.
    std::tuple<std::string, std::string, std::string> key{local ? "local:" + tool : std::string(*slug), since, until};
    std::vector<usage::UsageEntry> entries;
    // Without a cache the iterator is a blank one that must not be compared, so the condition
    // tests the pointer again before it looks at end().
    if (auto hit = entries_cache ? entries_cache->find(key) : EntriesCache::iterator{};
        entries_cache && hit != entries_cache->end()) {
        entries = hit->second;
    } else {
        try {
            entries = local ? usage::local_usage_sessions(s, *local, since, until)
                            : report_listing(ctx, *slug, since, until);
        } catch (...) {
            // The row is shown with its stored figures.
            return std::nullopt;
        }
        // Stored before the filters below, which depend on this session, so the next one with the
        // same key starts from the full list. A failed listing returned earlier and is not stored,
        // so it is tried again.
        if (entries_cache) (*entries_cache)[key] = entries;
    }

    if (!local && *slug == "codex") entries = usage::filter_codex_by_surface(s, entries, detector);
    if (!local && *slug == "claude")
        entries = ctx.usage_services ? usage::filter_claude_by_surface(*ctx.usage_services, s, entries, session,
                                                                       usage::Freshness::Live)
                                     : usage::filter_claude_by_surface(s, entries, session);
    // Times and folders the usage tool leaves out (OpenCode, Kilo, Droid, Copilot) come from the
    // assistant's own store, as when the session is enriched.
    if (!local) entries = usage::with_store_activity(s, *slug, std::move(entries));
    // An entry without an id cannot be compared with the set and stays in.
    if (exclude_ids && !exclude_ids->empty()) {
        std::erase_if(entries, [&](const usage::UsageEntry& e) {
            auto id = usage::entry_id(e);
            return id && exclude_ids->count(*id);
        });
    }

    auto command = column("command");
    auto repo = column("repo");
    // A missing repo or command goes in as an empty Value rather than as empty text.
    auto pseudo = recording::SessionRow::from_pairs({
        {"repo", repo ? recording::Value{*repo} : recording::Value{}},
        {"started_at", *started_at},
        {"ended_at", now_iso},
        {"command", command ? recording::Value{*command} : recording::Value{}},
    });
    std::optional<std::string_view> slice_slug = local ? std::optional<std::string_view>(local->usage_slice_slug()) : slug;
    auto result = usage::resolve(s, entries, pseudo, nullptr, slice_slug, since, until, true);
    if (!result) return std::nullopt;
    return std::move(result->usage);
}

std::vector<util::Json> conversations_for_day(const ReportContext& ctx, std::string_view slug, std::string_view since,
                                              std::string_view until) {
    const auto& s = ctx.settings;
    auto entries = report_listing(ctx, slug, since, until);
    const bool codex = slug == "codex";
    std::vector<util::Json> records;
    for (const auto& entry : entries) {
        auto id = usage::entry_id(entry);
        if (!id) continue;
        util::Json record = usage::normalize_entry(s, entry, slug, since, until);
        auto total = record.find("tokens_total");
        // A missing, null or zero total drops the conversation.
        if (total == record.end() || total->is_null() || (total->is_number() && total->get<double>() == 0)) continue;
        util::Json meta = codex ? (ctx.usage_services ? usage::read_codex_rollout_meta(*ctx.usage_services, s, *id)
                                        : usage::read_codex_rollout_meta(s, *id)) : util::Json::object();
        std::optional<std::string> first;
        // A chat begun weeks ago and resumed today is filed under today, with today's time only.
        if (codex) first = usage::codex_first_activity_in(s, *id, since, until);
        if (!first) first = json_text_of(entry, "firstActivity");
        // The rollout's start may lie before the window, so it is the last resort, after activity
        // inside the window and the listing's own time.
        if (!first && codex) first = usage::codex_rollout_started(s, *id);
        record["first_activity"] = first ? util::Json(*first) : util::Json();
        auto last = entry.find("lastActivity");
        record["last_activity"] = last == entry.end() ? util::Json() : *last;
        auto originator = meta.is_object() ? json_text_of(meta, "originator") : std::nullopt;
        // The three added keys are set on every record, null when unknown, so a reader need not
        // test for them.
        record["originator"] = codex && originator ? util::Json(*originator) : util::Json();
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace kestrova::reporting
