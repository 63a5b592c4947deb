// Where each assistant keeps one conversation's log files. Conversation ids come from outside
// (the usage tool's output, a command line), so none may lead a path out of its log folder.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace kestrova::usage::detail {

// A single path component: non-empty, no "/", no NUL, not "." or "..".
bool is_safe_name(std::string_view id);
// A relative path of safe components separated by "/" (Codex ids are dated paths).
bool is_safe_relative_path(std::string_view id);

// Claude Code: <projects>/<project>/<id>.jsonl, then <projects>/<project>/<id>/subagents/*.jsonl,
// each pattern in directory order. Empty when the id is unsafe or the folder is missing.
std::vector<std::filesystem::path> claude_conversation_files(const config::Settings& s, std::string_view id);

// Codex: <sessions>/<id>.jsonl, then archived_sessions/<last part of id>.jsonl beside <sessions>.
std::vector<std::filesystem::path> codex_rollout_candidates(const config::Settings& s, std::string_view id);

// Copilot: <session-state>/<id>/events.jsonl.
std::vector<std::filesystem::path> copilot_events_file(const config::Settings& s, std::string_view id);

// Gemini: <tmp>/<project>/chats/session-*.json sorted by path, then session-*.jsonl sorted.
std::vector<std::filesystem::path> gemini_chat_files(const config::Settings& s);

bool is_file(const std::filesystem::path& p);

}  // namespace kestrova::usage::detail
