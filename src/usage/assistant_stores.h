// What the assistants' own stores say of a conversation that the usage tool leaves out: when it
// was active and in which folder. OpenCode and Kilo keep SQLite databases, Droid JSON-lines logs.
// These are read only for the conversations the usage tool listed, and never for message text.
// Readers of these outside files never throw: missing, locked or malformed gives no facts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "usage/usage_entry.h"

namespace kestrova::usage {

struct ConversationFacts {
    std::optional<std::string> first_activity, last_activity;  // ISO 8601 UTC
    std::optional<std::string> folder;                          // absolute
    std::int64_t requests = 0;  // answers the model gave (Droid: assistant messages)
    bool exec = false;          // Droid: a `droid exec` run
};

// The OpenCode-family stores in `data_dir`: `<stem>.db` and the channel stores `<stem>-*.db`
// (stem "opencode" or "kilo"). Opened read-only through SQLite (`mode=ro`, never `immutable`: the
// assistant may be writing, and its rows may still sit in the WAL). For each id found, the first
// and last message times (created or updated) and the session's directory.
std::map<std::string, ConversationFacts> opencode_store_facts(const std::filesystem::path& data_dir,
                                                             std::string_view stem,
                                                             const std::vector<std::string>& ids);

// Droid: `<sessions>/<folder key>/<id>.jsonl` (first and last message times, the session_start's
// cwd, how many assistant messages) and `<id>.settings.json` (tagged "exec" by `droid exec`).
std::optional<ConversationFacts> droid_facts(const std::filesystem::path& sessions_dir, std::string_view id);

// Whether a slug's conversations are placed in time by these readers (and by Copilot's own
// reader) rather than by the usage tool; for such a slug an entry without times is never matched
// as "the only one left".
bool has_store_activity(std::optional<std::string_view> slug);

// The entries with the stores' facts written over the usage tool's: firstActivity, lastActivity
// and projectPath (absolute); Droid entries also get `droidExec` and lose the ones that made no
// request. An entry the store does not know loses the usage tool's own activity times and folder
// for OpenCode, Kilo and Droid (the tool gives none), and its non-folder projectPath for Copilot.
std::vector<UsageEntry> with_store_activity(const config::Settings& s, std::string_view slug,
                                            std::vector<UsageEntry> entries);

}  // namespace kestrova::usage
