// Which surface produced a conversation. The usage tool reports the Codex CLI and the Codex
// desktop app under one slug, and Claude Code in a terminal and inside the desktop app under
// another; matching a session against the whole list would let two surfaces claim the same
// conversation. These read the assistants' own logs to split the list before matching, and the
// two facts about a Codex conversation the usage tool does not give: its start and its folder.
#pragma once

#include <filesystem>
#include <map>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "detection/detectors/base.h"
#include "recording/session_row.h"
#include "usage/usage_entry.h"
#include "util/json_text.h"

namespace kestrova::usage {

// Codex originators that are not the CLI; the desktop detector declares the same value.
inline const std::set<std::string, std::less<>> CODEX_NON_CLI_ORIGINATORS = {"Codex Desktop"};

// Per-call caches: conversation id to what its log said (nullopt included).
using OriginatorCache = std::map<std::string, std::optional<std::string>, std::less<>>;
using SurfaceCache = std::map<std::string, std::optional<std::string>, std::less<>>;

// The rollout file of a Codex conversation id: the dated live tree, then archived_sessions.
std::vector<std::filesystem::path> codex_rollout_candidates(const config::Settings& s, std::string_view id);

// When the conversation began: the first line's `timestamp`.
std::optional<std::string> codex_rollout_started(const config::Settings& s, std::string_view id);

// The first timestamp (as written) whose local date lies in [since, until).
std::optional<std::string> codex_first_activity_in(const config::Settings& s, std::string_view id,
                                                   std::string_view since, std::string_view until);

// The session_meta payload of the first line, or an empty object.
util::Json read_codex_rollout_meta(const config::Settings& s, std::string_view id);

// The app that drove the conversation; nullopt (the CLI) when unreadable or not named.
std::optional<std::string> codex_originator(const config::Settings& s, std::string_view id, OriginatorCache& cache);

// The conversation's project folder (`cwd` of its meta).
std::optional<std::string> codex_repo(const config::Settings& s, std::optional<std::string_view> id);

// A Gemini conversation's project folder: the chat records its project as the SHA-256 hex of
// the folder's path, and ~/.gemini/projects.json names the folders. nullopt when the chat or
// its folder cannot be found.
std::optional<std::string> gemini_repo(const config::Settings& s, std::string_view session_id);

// Keeps the entries of the detector's surface: those naming its originator, or for the CLI (or
// no detector) everything not named by another app, unreadable rollouts included.
std::vector<UsageEntry> filter_codex_by_surface(const config::Settings& s, const std::vector<UsageEntry>& entries,
                                                const detection::BaseDetector* detector);

// "desktop", "cli", or nullopt when no line names an entrypoint.
std::optional<std::string> claude_surface(const config::Settings& s, std::string_view id, SurfaceCache& cache);

// The working folder a Claude Code conversation's log records (its first `cwd`).
std::optional<std::string> claude_cwd(const config::Settings& s, std::string_view id);

// Keeps the entries of the session's surface ("desktop" for a desktop source or desktop-app
// terminal, else "cli") and those whose surface cannot be read.
std::vector<UsageEntry> filter_claude_by_surface(const config::Settings& s, const std::vector<UsageEntry>& entries,
                                                 const recording::SessionRow& session);
// The same with each conversation's surface from `surface_of`.
using SurfaceOf = std::function<std::optional<std::string>(std::string_view id)>;
std::vector<UsageEntry> filter_claude_by_surface(const std::vector<UsageEntry>& entries,
                                                 const recording::SessionRow& session, const SurfaceOf& surface_of);

}  // namespace kestrova::usage
