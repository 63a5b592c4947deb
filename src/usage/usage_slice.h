// Splits one conversation's usage into a date window and its lifetime by reading the assistant's
// own logs, so a conversation resumed today is not billed its whole history again. Costs are cut
// without a price list: token kinds are weighed in input-token equivalents, and the window's
// share of the weight is its share of the usage tool's cost.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "util/json_text.h"
#include "util/numbers.h"
#include "util/token_counts.h"

namespace kestrova::usage {

inline constexpr std::array<std::string_view, 5> KINDS = {"input", "output", "cache_read", "cache_write_1h",
                                                          "cache_write_5m"};

// Token sums saturate: a corrupt log line must not wrap a total negative.
using util::saturating_add;

// A log record's tokens by the kinds the weights tell apart: cache writes by how long they are
// kept, and no total. Rows and records carry util::TokenCounts, whose cache_creation is both writes.
struct BilledTokens {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write_1h = 0;
    std::int64_t cache_write_5m = 0;

    BilledTokens& operator+=(const BilledTokens& o);  // saturating
    bool operator==(const BilledTokens&) const = default;
};

// Input-token equivalents per token of each kind.
struct WeightRow {
    double input;
    double output;
    double cache_read;
    double cache_write_1h;
    double cache_write_5m;
};

// The slug's weight row; the "claude" row for a slug without one.
const WeightRow& weight_row(std::string_view slug);

double weight(const BilledTokens& tokens, std::string_view slug = "claude");
double weight(const BilledTokens& tokens, const WeightRow& row);
std::int64_t total(const BilledTokens& tokens);

// The weight of a lifetime as a usage tool reported it (a UsageEntry or one of its
// modelBreakdowns elements), its single cache-creation figure split by `cache_write_1h_share`.
// nullopt when `counts` is not a map or lacks a numeric inputTokens or outputTokens.
std::optional<double> weight_reported(const util::Json& counts, double cache_write_1h_share, std::string_view slug);

// One billed exchange read from a log.
struct Record {
    std::string date;   // local calendar date
    std::string model;  // empty when the log names none
    BilledTokens tokens;
    std::int64_t at_us = 0;  // when, in microseconds since the epoch (0: unknown)
};

struct ModelWeights {
    double window_weight = 0.0;
    double lifetime_weight = 0.0;
};

// The session-row token fields for the window.
using SliceFields = util::TokenCounts;

struct UsageSlice {
    BilledTokens window;
    BilledTokens lifetime;
    std::int64_t window_total = 0;
    std::int64_t lifetime_total = 0;
    double cache_write_1h_share = 0.0;
    double window_weight = 0.0;
    double lifetime_weight = 0.0;
    std::map<std::string, ModelWeights> by_model;  // the empty name included
    std::vector<std::string> models_in_window;     // sorted
    SliceFields fields;
};

// The local calendar date of an ISO 8601 timestamp ("Z" is UTC; no offset means local time
// already); nullopt for empty or unparsable text, or a JSON value that is not text.
std::optional<std::string> local_date(std::string_view timestamp);
std::optional<std::string> local_date(const util::Json& timestamp);

// Usage of one conversation inside [since, until) and over its life. nullopt when the slug has
// no reader ("claude", "codex", "gemini", "copilot-local" have one), the id is empty, the logs
// hold no billed exchange, or since/until are not dates.
std::optional<UsageSlice> slice_usage(const config::Settings& s, std::string_view slug, std::string_view session_id,
                                      std::string_view since, std::string_view until);

// The smallest and largest message timestamp of a Gemini chat, compared as text.
std::optional<std::pair<std::string, std::string>> gemini_activity_bounds(const config::Settings& s,
                                                                          std::string_view session_id);

// Claude Code re-lists a conversation under a new id when it continues past a compaction; ids
// that share a reply are shown as one. Maps every id to its group key (the smallest id of its
// chain as it forms in ascending order). Other slugs, or fewer than two ids: every id to itself.
std::map<std::string, std::string> chain_groups(const config::Settings& s, std::optional<std::string_view> slug,
                                                const std::vector<std::string>& session_ids);

// Whether the logs of `slug` are read here, record by record (so a conversation can be cut into days).
bool has_log_reader(std::string_view slug);

namespace detail {

// The records a slug's reader yields, in log order; nullopt when the slug has no reader.
std::optional<std::vector<Record>> read_records(const config::Settings& s, std::string_view slug,
                                                std::string_view session_id);

// Folds records into a slice; nullopt for no records or since/until that are not dates.
std::optional<UsageSlice> build(const std::vector<Record>& records, std::string_view since, std::string_view until,
                                const WeightRow& row);

// A Gemini chat message as the readers see it.
struct GeminiMessage {
    std::optional<std::string> timestamp;  // when it is text
    std::string model;
    bool has_tokens = false;  // `tokens` is an object with usable counts
    std::int64_t input = 0, output = 0, cached = 0, thoughts = 0;
};
std::vector<GeminiMessage> gemini_messages(const config::Settings& s, std::string_view session_id);

}  // namespace detail

}  // namespace kestrova::usage
