// Display rows per conversation: Codex's day shown one row per chat (its desktop app runs every
// chat inside one process), the rows of one conversation folded into one, and rows with
// nothing to show dropped. Figures are only ever chosen here, never recomputed.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reporting/daily_rows.h"

namespace kestrova::reporting {

// ccusage slugs whose days are shown per conversation.
inline constexpr std::array<std::string_view, 1> CHAT_PER_ROW_SLUGS = {"codex"};

using fold::status_rank;

// "Codex Desktop" for a non-CLI originator, else "Codex CLI".
std::string codex_tool_name(const std::optional<std::string>& originator);

// Whether the conversation can still grow: its tool has an open row today and, for a desktop
// chat, it was written recently; for a terminal chat, an open row of the tool started at or
// before its last activity.
bool conversation_is_live(const config::Settings& s, std::string_view tool,
                          const std::optional<std::string>& last_activity, const std::set<std::string>& ongoing_tools,
                          const std::vector<recording::SessionRow>& open_rows);

// The template's stored tier, else the detector's current one.
std::optional<std::string> conversation_tier(const recording::SessionRow* templ, const detection::BaseDetector* detector);

ReportRow conversation_row(const util::Json& c, const std::string& tool, const recording::SessionRow* templ, bool live,
                           const detection::BaseDetector* detector);

struct ConversationRows {
    std::vector<ReportRow> rows;
    std::set<std::string> replaced_tools;  // stored tool names whose process rows these stand for
};

// The day's rows for the chat-per-row slugs. A failed listing leaves that slug's process rows in
// place.
ConversationRows conversation_rows(const ReportContext& ctx, const std::vector<recording::SessionRow>& sessions,
                                   util::Day day, const std::vector<recording::SessionRow>& open_sessions);

// Tool name to its ccusage slug (nullopt for tools without one).
using SlugMap = std::map<std::string, std::optional<std::string>, std::less<>>;
SlugMap slugs_of(const detection::DetectorMap& detectors_by_tool);

// (tokens_total or 0, live): the most complete row of one conversation id is the largest.
std::pair<std::int64_t, int> freshness(const ReportRow& row);

// One row for a group of rows of one conversation.
ReportRow merge(const std::vector<ReportRow>& members);

// One row per conversation (per compaction chain for Claude), in first-appearance order; rows
// without a conversation id are never merged. With `services`, the chain reads are cached by
// the log files they read.
std::vector<ReportRow> group_by_conversation(const config::Settings& s, const std::vector<ReportRow>& rows,
                                             const SlugMap& slugs, usage::SharedCaches* services = nullptr);
// The same, taking the rows' contents instead of copying them.
std::vector<ReportRow> group_by_conversation(const config::Settings& s, std::vector<ReportRow>&& rows,
                                             const SlugMap& slugs, usage::SharedCaches* services = nullptr);

// Live rows, and rows with a token total above 0.
std::vector<ReportRow> with_usage(const std::vector<ReportRow>& rows);

}  // namespace kestrova::reporting
