// The only place that runs the usage report tools (`ccusage`, and `aiusage` for detectors that
// name a slug for it) and turns their JSON into per-conversation UsageEntry records.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "platform/subprocess.h"
#include "usage/usage_entry.h"
#include "util/json_text.h"
#include "util/time.h"

namespace kestrova::usage {

// The tool gave no answer: it could not start, timed out, exited non-zero or printed no JSON.
class EnrichmentRunError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Tool-level arguments (the npm package name first) to a runnable argv: the vendor folder's
// node and entry script, or `npx --yes <package> ...` when the package is not bundled.
std::vector<std::string> tool_argv(const config::Settings& s, const std::vector<std::string>& args);

// Runs a usage tool by its tool-level arguments (through tool_argv: the bundled node when the
// package is vendored, `npx` only otherwise). `environment` replaces the child's environment
// (tests point HOME at a temp folder); nullopt passes ours on. Both throw EnrichmentRunError.
platform::SubprocessResult run_npx(const config::Settings& s, const std::vector<std::string>& args,
                                   double timeout_seconds,
                                   const std::optional<config::Environment>& environment = std::nullopt,
                                   const config::Environment& extra_environment = {});
util::Json run_npx_json(const config::Settings& s, const std::vector<std::string>& args, double timeout_seconds,
                        const std::optional<config::Environment>& environment = std::nullopt,
                        const config::Environment& extra_environment = {});

// `ccusage <slug> session --json --since <since> --until <until>`: the reply's "sessions" list
// (entries that are not objects are dropped), with Gemini activity filled in for "gemini".
std::vector<UsageEntry> fetch_ccusage_sessions(const config::Settings& s, std::string_view slug,
                                               std::string_view since, std::string_view until,
                                               const std::optional<config::Environment>& environment = std::nullopt);

// The same with `extra_environment` set on top of the tool's environment (a narrow log view).
std::vector<UsageEntry> fetch_ccusage_sessions(const config::Settings& s, std::string_view slug,
                                               std::string_view since, std::string_view until,
                                               const std::optional<config::Environment>& environment,
                                               const config::Environment& extra_environment);

// `ccusage <slug> daily --json` for one local day: that day's element, or nullopt when the day
// has no usage. Throws EnrichmentRunError as the session query does.
std::optional<util::Json> fetch_ccusage_day(const config::Settings& s, std::string_view slug, util::Day day,
                                            const std::optional<config::Environment>& environment = std::nullopt);

// `ccusage daily --json --by-agent` for one local day, every assistant together: that day's
// figures of each report that has usage, by slug. Throws EnrichmentRunError as the others do.
std::map<std::string, util::Json> fetch_ccusage_day_by_agent(
    const config::Settings& s, util::Day day, const std::optional<config::Environment>& environment = std::nullopt);

// Copies of the entries whose Gemini chat is found, with its first and last message times as
// firstActivity and lastActivity; the rest unchanged.
std::vector<UsageEntry> with_gemini_activity(const config::Settings& s, const std::vector<UsageEntry>& entries);

// aiusage in two stages (ingest, then export of every record), kept to the slug and the dates
// [since, until) and grouped by conversation.
std::vector<UsageEntry> fetch_aiusage_sessions(const config::Settings& s, std::string_view slug,
                                               std::string_view since, std::string_view until,
                                               const std::optional<config::Environment>& environment = std::nullopt);

// One conversation's aiusage export records as a UsageEntry.
UsageEntry aiusage_group_to_session(const std::vector<util::Json>& records);

}  // namespace kestrova::usage
