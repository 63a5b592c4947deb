// What the per-assistant log readers share: local days of timestamps, and the records one
// conversation's logs yield, with model names interned. Internal to the usage library.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "usage/usage_slice.h"
#include "util/json_lines.h"

namespace kestrova::usage::detail {

// The names every per-assistant reader uses.
namespace fs = std::filesystem;
namespace jsonl = util::jsonl;
using jsonl::Count;
using jsonl::for_each_field;
using jsonl::Kind;
using jsonl::kind_of;
using jsonl::LineParser;
using jsonl::LineReader;
namespace ondemand = simdjson::ondemand;
using jsonl::read_count;
using jsonl::read_string;

// Days since 1970-01-01 of a "YYYY-MM-DD" date, and back.
std::optional<int> day_number(std::string_view date);
std::string date_text(int day);

// Local dates of timestamps, remembering the last local day's bounds so a log of one day costs
// one time-zone look-up instead of one per line.
class LocalDays {
public:
    std::optional<int> of(std::string_view timestamp);
    // Microseconds since the epoch of the last timestamp `of` read (0 before any).
    std::int64_t last_us() const { return last_us_; }

private:
    std::int64_t last_us_ = 0;
    std::int64_t lo_ = 1, hi_ = 0;
    int day_ = 0;
};

struct Item {
    int day;
    std::uint32_t model;
    BilledTokens tokens;
    std::int64_t at_us = 0;  // when, in microseconds since the epoch
};

// The records of one conversation, model names held once.
struct Collected {
    std::vector<std::string> models;
    std::vector<Item> items;

    std::uint32_t model_index(std::string_view name) {
        // Consecutive lines nearly always name the same model.
        if (last_ < models.size() && models[last_] == name) return last_;
        if (const std::uint32_t* at = index_.find(name)) return last_ = *at;
        models.emplace_back(name);
        last_ = static_cast<std::uint32_t>(models.size() - 1);
        index_.insert(name, last_);
        return last_;
    }

private:
    util::jsonl::KeyIndex index_;
    std::uint32_t last_ = 0;
};

// One reader per assistant's logs; each throws when a file fails part-way, so a slice is never
// made of half a conversation.
Collected claude_records(const config::Settings& s, std::string_view id);
Collected codex_records(const config::Settings& s, std::string_view id);
Collected gemini_records(const config::Settings& s, std::string_view id);
Collected copilot_records(const config::Settings& s, std::string_view id);

// The (message id, request id) pairs of every Claude Code line with a non-empty usage, each as a
// 64-bit hash, sorted and without repeats.
std::vector<std::uint64_t> claude_reply_keys(const config::Settings& s, std::string_view id,
                                             util::jsonl::LineParser& parser);

// The messages of the first Gemini chat file holding this conversation.
std::vector<GeminiMessage> first_matching_chat(const config::Settings& s, std::string_view session_id);

}  // namespace kestrova::usage::detail
