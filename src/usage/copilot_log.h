// Copilot's own session folders, read directly: the usage tools find no conversations in the
// agentic app's on-disk format. One reader serves both the conversation list and the day slices,
// so a conversation's total is always the sum of its days. Only metadata is read (token counts,
// the model, the working folder, timestamps); message bodies and reasoning text never are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "usage/usage_entry.h"

namespace kestrova::usage {

// The conversations of COPILOT_SESSION_STATE_DIR whose last activity falls on a day in
// [since, until), in directory order, each as a UsageEntry. The day is the date written at the
// start of the timestamp (Copilot writes UTC, so the UTC date). A missing folder gives none;
// unreadable conversations and bad lines are passed over. Throws std::invalid_argument when
// `since` or `until` is not a "YYYY-MM-DD" date.
//
// The tokens are those of the "session.usage_record" events (one per model call, as Copilot
// 1.0.102 writes them); without any, the models of the "session.shutdown" summaries; without
// those, the output tokens older versions wrote on every "assistant.message". `messages` counts
// the distinct request ids (data.requestId, or data.interactionId as 1.0.102 writes it). The
// cost is left null: it is the usage tool's to give.
std::vector<UsageEntry> copilot_sessions(const config::Settings& s, std::string_view since, std::string_view until);

namespace detail {

// One conversation folder's entry; nullopt without a regular, readable events.jsonl holding at
// least one timestamp.
std::optional<UsageEntry> copilot_session(const std::filesystem::path& folder);

// The `cwd:` value of the folder's workspace.yaml, trimmed; nullopt when the file is missing or
// unreadable, no unindented line starts with "cwd:", or the value is empty.
std::optional<std::string> copilot_workspace_cwd(const std::filesystem::path& folder);

}  // namespace detail
}  // namespace kestrova::usage
