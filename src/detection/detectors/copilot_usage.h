// Copilot's own session folders, read directly: the usage tools find no conversations in the
// agentic app's on-disk format. One entry per conversation, in the shape of a
// `ccusage session --json` entry. Only metadata is read (token counts, the model, the working
// folder, timestamps); message bodies and reasoning text are never looked at.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "detection/detectors/base.h"
#include "util/json_text.h"

namespace kestrova::detection {

namespace copilot_usage {

// The conversations of COPILOT_SESSION_STATE_DIR whose last activity falls on a day in
// [since, until), in directory order. The day is the date written at the start of the timestamp,
// without time-zone conversion: Copilot writes UTC, so that is the UTC date.
// A missing folder gives none; unreadable conversations and bad lines are passed over. Throws
// std::invalid_argument when `since` or `until` is not a "YYYY-MM-DD" date.
std::vector<util::Json> read_sessions(const config::Settings& s, std::string_view since, std::string_view until);

namespace detail {

// One conversation folder's entry; nullopt without a regular, readable events.jsonl holding at
// least one timestamp.
std::optional<util::Json> read_one(const std::filesystem::path& folder);

// The `cwd:` value of the folder's workspace.yaml, trimmed; nullopt when the file is missing or
// unreadable, no unindented line starts with "cwd:", or the value is empty.
std::optional<std::string> workspace_cwd(const std::filesystem::path& folder);

}  // namespace detail
}  // namespace copilot_usage

// The Copilot reader as a detector capability, reading the folder of the settings it was given.
class CopilotUsageReaderMixin : public LocalUsageReader {
public:
    static constexpr std::string_view USAGE_SLICE_SLUG = "copilot-local";

    explicit CopilotUsageReaderMixin(config::Settings settings) : settings_(std::move(settings)) {}

    // The slicer that reads the same logs; `ccusage`'s "copilot" report reads other logs.
    std::string_view usage_slice_slug() const override { return USAGE_SLICE_SLUG; }
    std::vector<util::Json> local_usage_sessions(const std::string& since, const std::string& until) const override;

private:
    config::Settings settings_;
};

}  // namespace kestrova::detection
