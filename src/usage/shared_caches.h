// What the usage layer keeps for the life of the program: the cache of usage listings and the
// narrow log views. The program makes one at start (the app context owns it) and hands it to the
// usage entry points; callers without one get the uncached path.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "recording/session_row.h"
#include "usage/log_views.h"
#include "usage/usage_cache.h"
#include "usage/usage_entry.h"
#include "util/json_text.h"

namespace kestrova::usage {

class SharedCaches {
public:
    // Views under `<folder of DB_PATH>/views`.
    explicit SharedCaches(const config::Settings& s);
    SharedCaches(const config::Settings& s, std::filesystem::path views_base);
    SharedCaches(const SharedCaches&) = delete;
    SharedCaches& operator=(const SharedCaches&) = delete;

    UsageCache& cache() { return cache_; }
    LogViews& views() { return views_; }
    FolderWatch& watch() { return watch_; }

private:
    UsageCache cache_;
    LogViews views_;
    FolderWatch watch_;
};

using SharedEntries = std::shared_ptr<const std::vector<UsageEntry>>;

// The log files the usage tool reads for one slug, and how to point it at a view of them.
struct LogSource {
    std::vector<std::filesystem::path> roots;  // every folder whose files decide the answer
    std::vector<std::string> suffixes;
    std::vector<LogViews::Layout> layouts;     // empty: no view for this slug
    std::string variable;                      // the tool's variable that names the view
};

// The files of a source as they stand now (with the user's prices file, which decides the costs
// as much as the logs do).
Fingerprint fingerprint_source(const config::Settings& s, const LogSource& source);
// The same from the program's watch of the folders: no walk while nothing changed. The prices
// file is not part of it (see prices_stamp).
Fingerprint fingerprint_source(SharedCaches& services, const LogSource& source);
// The user's prices file as text for a cache key: a listing priced before it changed is stale.
std::string prices_stamp(const config::Settings& s);
// Whether any root of the source exists: a tool that was never used here is never run.
bool source_present(const LogSource& source);

// nullopt for a slug whose files are not known here (its listings are not cached). `environment`
// is the tool's environment when it replaces ours (tests); otherwise the settings' HOME and the
// tool's own folder variables as loaded.
std::optional<LogSource> ccusage_log_source(const config::Settings& s, std::string_view slug,
                                            const std::optional<config::Environment>& environment);

// `ccusage <slug> session` for [since, until), from the cache when its log files allow, else run
// over a narrow view of the logs. Throws EnrichmentRunError as the uncached fetch does; a failure
// is never kept.
SharedEntries cached_ccusage_sessions(SharedCaches& services, const config::Settings& s, std::string_view slug,
                                      std::string_view since, std::string_view until, Freshness freshness,
                                      const std::optional<config::Environment>& environment = std::nullopt);

// The same run without the cache (still over a view when one can be made).
std::vector<UsageEntry> viewed_ccusage_sessions(SharedCaches& services, const config::Settings& s,
                                                std::string_view slug, std::string_view since, std::string_view until,
                                                const std::optional<config::Environment>& environment = std::nullopt);

// chain_groups and the Codex rollout meta, cached by the files they read.
std::map<std::string, std::string> chain_groups(SharedCaches& services, const config::Settings& s,
                                                std::optional<std::string_view> slug,
                                                const std::vector<std::string>& session_ids);
util::Json read_codex_rollout_meta(SharedCaches& services, const config::Settings& s, std::string_view id);

// The git branch each conversation's own log names, for the ids that name one: Claude Code's
// "gitBranch" on its lines, the Codex rollout's git record. Cached by the files read; other slugs
// give none. `services` may be null (no cache).
std::map<std::string, std::string> log_branches(SharedCaches* services, const config::Settings& s,
                                                std::string_view slug, const std::vector<std::string>& ids);

// filter_claude_by_surface with each conversation's surface cached by the files it is read from:
// without it every report build re-reads every conversation of the day looking for its entrypoint.
std::vector<UsageEntry> filter_claude_by_surface(SharedCaches& services, const config::Settings& s,
                                                 const std::vector<UsageEntry>& entries,
                                                 const recording::SessionRow& session, Freshness freshness);

}  // namespace kestrova::usage
