// Decides which conversation a closed session ran and writes its figures onto the row.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "detection/detectors/catalogue.h"
#include "recording/store.h"
#include "usage/normalize.h"
#include "usage/shared_caches.h"
#include "usage/usage_entry.h"
#include "util/time.h"

namespace kestrova::usage {

inline constexpr std::string_view RESUME_FLAG = "--resume";

struct EnrichmentContext {
    const config::Settings& settings;
    // Replaces the usage tools' environment (tests point HOME at a temp folder).
    std::optional<config::Environment> tool_environment = std::nullopt;
    // The program's usage cache and log views; without them every run reads the full logs.
    SharedCaches* usage_services = nullptr;
};

// Reads the row, picks its conversation from the tool's usage sources and writes the figures
// and status. The claim is written in one store transaction that first checks the rows whose
// lifetimes overlap this one's, so two processes running at once never share a conversation.
void enrich_session(const EnrichmentContext& ctx, recording::Store& store, const detection::DetectorMap& detectors_by_tool,
                    std::int64_t session_id);

struct Resolution {
    std::string status;  // "matched" or "approximate_daily"
    NormalizedUsage usage;
};

// The folder an entry's own assistant log names for it: the Codex rollout's cwd, the Gemini
// chat's project. nullopt for other slugs or when the log cannot tell.
std::optional<std::string> entry_folder(const config::Settings& s, const UsageEntry& entry,
                                        std::optional<std::string_view> slug);

// For a Droid command line: true for `droid exec ...`, false for another droid command, nullopt
// when no argument is the droid program.
std::optional<bool> droid_exec_command(const std::optional<std::string>& command);

// A detector's own conversation list, read by the usage layer's reader for its slice slug.
std::vector<UsageEntry> local_usage_sessions(const config::Settings& s, const detection::LocalUsageReader& reader,
                                             const std::string& since, const std::string& until);

// Narrows the entries to the session's folder (where an entry's folder is known on both sides, a
// different one drops it) and unclaimed conversations, then picks the one
// the command names, else the one most contained in the process lifetime, else a lone entry
// without activity times. `prefer_fresh` (a running process) first drops conversations no
// longer being written, when fresher ones remain.
std::optional<Resolution> resolve(const config::Settings& s, const std::vector<UsageEntry>& entries,
                                  const recording::SessionRow& session, const std::set<std::string>* claimed,
                                  std::optional<std::string_view> slug, std::optional<std::string_view> since,
                                  std::optional<std::string_view> until, bool prefer_fresh = false);

// For a process still running: of two or more entries, keeps those without activity times and
// those last written within CONVERSATION_LIVE_WINDOW_SECONDS of `now`; all of them when none is.
std::vector<UsageEntry> drop_stale_for_live(const config::Settings& s, std::vector<UsageEntry> entries,
                                            util::TimePoint now);

using Span = std::pair<util::TimePoint, util::TimePoint>;
std::optional<Span> activity_span(const UsageEntry& entry);
bool overlaps(const Span& span, util::TimePoint started, util::TimePoint ended, double grace_seconds);

// Index of the chosen entry, or nullopt.
std::optional<size_t> pick_by_containment(const std::vector<UsageEntry>& entries, const std::string& started_at,
                                          const std::optional<std::string>& ended_at, double grace_seconds);
std::optional<size_t> named_conversation(const std::optional<std::string>& command,
                                         const std::vector<UsageEntry>& candidates);

// (since, until) as dates in the timestamps' own offsets, until exclusive. Throws
// std::invalid_argument when a timestamp does not parse.
std::pair<std::string, std::string> date_range(const std::string& started_at,
                                               const std::optional<std::string>& ended_at);

}  // namespace kestrova::usage
