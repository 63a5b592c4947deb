// One chosen UsageEntry to the usage fields of a session row: keys mapped, the model list taken
// from whichever per-model shape the tool used, the real project folder borrowed where known,
// and tokens, cost and models cut to the session's date window when the conversation straddles it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "platform/os.h"
#include "recording/store.h"
#include "usage/usage_entry.h"
#include "usage/usage_slice.h"
#include "util/json_text.h"

namespace kestrova::usage {

// Session-row column to value, in this order: enrichment_external_id, tokens_input,
// tokens_output, tokens_cache_read, tokens_cache_creation, tokens_total, cost_usd, models, and
// when found repo and messages (absent keys are not written, so the row keeps its own).
using NormalizedUsage = util::Json;

// Every usage field null; written with "no_data" and "error" so a row loses stale figures.
// It leaves `repo` alone.
extern const util::Json BLANK_USAGE;

// `slug` is the slice slug; without a slug or a window nothing is sliced.
NormalizedUsage normalize_entry(const config::Settings& s, const UsageEntry& entry,
                                std::optional<std::string_view> slug, std::optional<std::string_view> since,
                                std::optional<std::string_view> until);

// Cuts the figures to [since, until) when the conversation really straddles the window's edge;
// in every case of doubt the tool's figures stand. Updates and returns `normalized`.
NormalizedUsage& apply_slice(const config::Settings& s, NormalizedUsage& normalized, const UsageEntry& entry,
                             std::optional<std::string_view> slug, std::optional<std::string_view> since,
                             std::optional<std::string_view> until);

enum class SliceOutcome {
    Whole,     // the conversation lies wholly inside the window: the tool's figures stand
    Cut,       // figures cut to the window
    Doubtful,  // the logs disagree with the tool; the tool's figures stand
};
// The same with the slice already made; says which of the three happened.
SliceOutcome apply_slice_with(NormalizedUsage& normalized, const UsageEntry& entry, const UsageSlice& slice,
                              std::string_view slug);

struct ModelCost {
    std::string model;
    double cost;
    util::Json element;  // the modelBreakdowns element
};
// The modelBreakdowns elements with a model name and a numeric cost, in order.
std::vector<ModelCost> model_costs(const UsageEntry& entry);

// The lifetime a window is apportioned against: the tool's reported weight, unless it is
// missing or smaller than the measured window (a share above 100%); then the measured one.
double denominator(const ModelWeights& measured, const util::Json& reported, double share, std::string_view slug);
double denominator(const UsageSlice& measured, const util::Json& reported, double share, std::string_view slug);

// The project key Claude Code derives from a folder: every character that is not an ASCII letter
// or digit becomes "-" (one per UTF-16 unit, as its JavaScript replace counts them), so
// "/a/my.proj_x" is "-a-my-proj-x" on every OS.
std::string normalize_repo_path(std::string_view repo, platform::Os os = platform::current_os());

// The folder key the slug's assistant writes for a folder, which the usage tool prints as the
// entry's projectPath: Claude's and Qwen Code's as above; pi's "--" + the folder without its
// leading separator, "/", "\" and ":" as "-", + "--". nullopt for a slug whose projectPath is no
// key of ours to compare (every other one prints an absolute folder or nothing).
std::optional<std::string> folder_key_for(std::string_view repo, std::optional<std::string_view> slug,
                                          platform::Os os = platform::current_os());

// The map as store fields for an enrichment write.
recording::Fields to_fields(const NormalizedUsage& normalized);

}  // namespace kestrova::usage
