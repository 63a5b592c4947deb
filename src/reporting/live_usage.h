// Usage for the reports that enrichment of closed rows cannot give: the figures so far of a
// session still running, and every conversation of a day for surfaces shown per conversation.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/settings.h"
#include "detection/detectors/catalogue.h"
#include "recording/session_row.h"
#include "usage/normalize.h"
#include "usage/shared_caches.h"
#include "usage/usage_entry.h"

namespace kestrova::reporting {

// What every report build reads: the settings, the fixed catalogue's by-tool map, the
// environment for the usage tools (nullopt passes ours on; tests point HOME elsewhere), and the
// program's usage services: with them, listings come from the shared cache (a listing that is a
// little stale while its logs only grew is good enough for live figures); without, every
// report runs the tools.
struct ReportContext {
    const config::Settings& settings;
    const detection::DetectorMap& detectors_by_tool;
    std::optional<config::Environment> tool_environment = std::nullopt;
    usage::SharedCaches* usage_services = nullptr;
};

// `ccusage <slug> session` for a report: through the shared cache when there is one.
std::vector<usage::UsageEntry> report_listing(const ReportContext& ctx, std::string_view slug, std::string_view since,
                                              std::string_view until);

// One report build's usage listings: (source key, since, until) to the entries fetched. The
// source key is "local:<tool>" for a detector with its own reader, else the ccusage slug.
// Cached lists are never changed; filtering makes new ones.
using EntriesCache = std::map<std::tuple<std::string, std::string, std::string>, std::vector<usage::UsageEntry>>;

// The usage so far of an open session, matched as enrichment would with now as its end and
// conversations still being written preferred; nullopt when nothing trustworthy can be shown
// (no usage source, younger than ENRICHMENT_MIN_DURATION_SECONDS, a failed listing, no match).
// Conversations in `exclude_ids` are never offered. Never throws for a usage tool's failure.
std::optional<usage::NormalizedUsage> live_usage_for_session(const ReportContext& ctx,
                                                             const recording::SessionRow& session,
                                                             EntriesCache* entries_cache,
                                                             const std::set<std::string>* exclude_ids);

// Every conversation of one ccusage slug with usage in [since, until), cut to the window, with
// first_activity, last_activity and originator added. Throws usage::EnrichmentRunError when the
// listing fails.
std::vector<util::Json> conversations_for_day(const ReportContext& ctx, std::string_view slug, std::string_view since,
                                              std::string_view until);

}  // namespace kestrova::reporting
