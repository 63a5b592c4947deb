#include "usage/usage_slice.h"

#include "util/bounds.h"

#include <algorithm>
#include <climits>
#include <set>

#include "usage/log_records.h"
#include "util/log.h"
#include "util/time.h"

namespace kestrova::usage {

namespace detail {

std::optional<int> day_number(std::string_view date) {
    auto day = util::Day::parse(date);
    if (!day) return std::nullopt;
    return *day - util::Day{};
}

std::string date_text(int day) { return (util::Day{} + day).text(); }

std::optional<int> LocalDays::of(std::string_view timestamp) {
    if (timestamp.empty()) return std::nullopt;
    auto parsed = util::parse_iso(timestamp, util::IsoRules{util::NoOffset::Utc, true});
    // Outside the years 1970 to 9999 no assistant wrote it: the record is passed over.
    if (!parsed || !util::epoch_in_bounds(util::to_epoch_seconds(parsed->instant))) return std::nullopt;
    last_us_ = std::chrono::duration_cast<std::chrono::microseconds>(parsed->instant.time_since_epoch()).count();
    // Without an offset the text is local time already: its date is the local date.
    if (!parsed->has_offset) return day_number(timestamp.substr(0, 10));
    auto secs = std::chrono::floor<std::chrono::seconds>(parsed->instant).time_since_epoch().count();
    if (secs >= lo_ && secs < hi_) return day_;
    const util::Day date = util::local_date(parsed->instant);
    // A stamp at the edge of year 9999 can fall on a day YYYY-MM-DD cannot write: no date.
    if (!util::year_in_bounds(static_cast<int>(date.ymd().year()))) return std::nullopt;
    const int day = date - util::Day{};
    const auto l = std::chrono::floor<std::chrono::seconds>(util::local_midnight(date)).time_since_epoch().count();
    const auto h = std::chrono::floor<std::chrono::seconds>(util::local_midnight(date + 1)).time_since_epoch().count();
    lo_ = 1;
    hi_ = 0;
    if (secs >= l && secs < h) {
        lo_ = l;
        hi_ = h;
        day_ = day;
    }
    return day;
}

}  // namespace detail

namespace {

using detail::Collected;
using detail::date_text;
using detail::day_number;
using detail::Item;
using detail::LocalDays;

// Reading the same bad log fails on every sweep: say so once per reader, not once per call.
util::log::Episode& read_episode(std::string_view what) {
    static util::log::Episode slicing("usage", "slicing a conversation's logs");
    static util::log::Episode gemini("usage", "reading a Gemini chat");
    static util::log::Episode chains("usage", "grouping continued conversations");
    if (what == "gemini") return gemini;
    if (what == "chains") return chains;
    return slicing;
}

constexpr WeightRow CLAUDE_ROW{1.0, 5.0, 0.1, 2.0, 1.25};
// Output is priced at 8x input across the GPT-5 family Codex runs (measured against ccusage).
constexpr WeightRow CODEX_ROW{1.0, 8.0, 0.1, 2.0, 1.25};
constexpr WeightRow FLAT_ROW{1.0, 1.0, 1.0, 1.0, 1.0};

struct Reader {
    std::string_view slug;
    Collected (*read)(const config::Settings&, std::string_view);
    const WeightRow* row;
};

const Reader READERS[] = {
    {"claude", detail::claude_records, &CLAUDE_ROW},
    {"codex", detail::codex_records, &CODEX_ROW},
    {"gemini", detail::gemini_records, &FLAT_ROW},
    {"copilot-local", detail::copilot_records, &FLAT_ROW},
};

const Reader* reader_for(std::string_view slug) {
    for (const auto& r : READERS)
        if (r.slug == slug) return &r;
    return nullptr;
}

std::optional<UsageSlice> fold(const Collected& c, std::string_view since, std::string_view until, const WeightRow& row) {
    if (c.items.empty()) return std::nullopt;
    auto lo = day_number(since), hi = day_number(until);
    if (!lo || !hi) return std::nullopt;
    std::vector<BilledTokens> model_window(c.models.size()), model_life(c.models.size());
    UsageSlice slice;
    for (const auto& item : c.items) {
        slice.lifetime += item.tokens;
        model_life[item.model] += item.tokens;
        if (item.day >= *lo && item.day < *hi) {
            slice.window += item.tokens;
            model_window[item.model] += item.tokens;
        }
    }
    slice.window_total = total(slice.window);
    slice.lifetime_total = total(slice.lifetime);
    std::int64_t writes = saturating_add(slice.lifetime.cache_write_1h, slice.lifetime.cache_write_5m);
    slice.cache_write_1h_share = writes > 0 ? static_cast<double>(slice.lifetime.cache_write_1h) / static_cast<double>(writes) : 0.0;
    slice.window_weight = weight(slice.window, row);
    slice.lifetime_weight = weight(slice.lifetime, row);
    for (std::size_t i = 0; i < c.models.size(); ++i) {
        auto& w = slice.by_model[c.models[i]];
        w.window_weight += weight(model_window[i], row);
        w.lifetime_weight += weight(model_life[i], row);
        if (!c.models[i].empty() && total(model_window[i]) > 0) slice.models_in_window.push_back(c.models[i]);
    }
    std::sort(slice.models_in_window.begin(), slice.models_in_window.end());
    slice.models_in_window.erase(std::unique(slice.models_in_window.begin(), slice.models_in_window.end()),
                                 slice.models_in_window.end());
    slice.fields.input = slice.window.input;
    slice.fields.output = slice.window.output;
    slice.fields.cache_read = slice.window.cache_read;
    slice.fields.cache_creation = saturating_add(slice.window.cache_write_1h, slice.window.cache_write_5m);
    slice.fields.total = slice.window_total;
    return slice;
}

std::optional<double> number_of(const util::Json& obj, const char* key, bool required) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return required ? std::nullopt : std::optional<double>(0.0);
    if (!it->is_number()) return std::nullopt;
    return it->get<double>();
}

// The (message id, request id) pairs of every line with a non-empty usage, for chain grouping.
}  // namespace

BilledTokens& BilledTokens::operator+=(const BilledTokens& o) {
    input = saturating_add(input, o.input);
    output = saturating_add(output, o.output);
    cache_read = saturating_add(cache_read, o.cache_read);
    cache_write_1h = saturating_add(cache_write_1h, o.cache_write_1h);
    cache_write_5m = saturating_add(cache_write_5m, o.cache_write_5m);
    return *this;
}

const WeightRow& weight_row(std::string_view slug) {
    if (slug == "codex") return CODEX_ROW;
    if (slug == "gemini" || slug == "copilot") return FLAT_ROW;
    return CLAUDE_ROW;
}

double weight(const BilledTokens& t, const WeightRow& row) {
    return static_cast<double>(t.input) * row.input + static_cast<double>(t.output) * row.output +
           static_cast<double>(t.cache_read) * row.cache_read + static_cast<double>(t.cache_write_1h) * row.cache_write_1h +
           static_cast<double>(t.cache_write_5m) * row.cache_write_5m;
}

double weight(const BilledTokens& t, std::string_view slug) { return weight(t, weight_row(slug)); }

std::int64_t total(const BilledTokens& t) {
    return saturating_add(saturating_add(saturating_add(t.input, t.output), saturating_add(t.cache_read, t.cache_write_1h)), t.cache_write_5m);
}

std::optional<double> weight_reported(const util::Json& counts, double share, std::string_view slug) {
    if (!counts.is_object()) return std::nullopt;
    auto input = number_of(counts, "inputTokens", true);
    auto output = number_of(counts, "outputTokens", true);
    auto cache_read = number_of(counts, "cacheReadTokens", false);
    auto creation = number_of(counts, "cacheCreationTokens", false);
    if (!input || !output || !cache_read || !creation) return std::nullopt;
    const WeightRow& row = weight_row(slug);
    return *input * row.input + *output * row.output + *cache_read * row.cache_read +
           *creation * share * row.cache_write_1h + *creation * (1.0 - share) * row.cache_write_5m;
}

std::optional<std::string> local_date(std::string_view timestamp) {
    LocalDays days;
    auto day = days.of(timestamp);
    if (!day) return std::nullopt;
    return date_text(*day);
}

std::optional<std::string> local_date(const util::Json& timestamp) {
    if (!timestamp.is_string()) return std::nullopt;
    return local_date(std::string_view(timestamp.get_ref<const std::string&>()));
}

bool has_log_reader(std::string_view slug) { return reader_for(slug) != nullptr; }

std::optional<UsageSlice> slice_usage(const config::Settings& s, std::string_view slug, std::string_view session_id,
                                      std::string_view since, std::string_view until) {
    const Reader* reader = reader_for(slug);
    if (!reader || session_id.empty()) return std::nullopt;
    try {
        auto slice = fold(reader->read(s, session_id), since, until, *reader->row);
        read_episode("slice").succeeded();
        return slice;
    } catch (const std::exception& e) {
        read_episode("slice").failed(e.what());
        return std::nullopt;
    }
}

std::optional<std::pair<std::string, std::string>> gemini_activity_bounds(const config::Settings& s,
                                                                          std::string_view session_id) {
    try {
        std::optional<std::pair<std::string, std::string>> bounds;
        for (const auto& m : detail::first_matching_chat(s, session_id)) {
            if (!m.timestamp) continue;
            if (!bounds) {
                bounds.emplace(*m.timestamp, *m.timestamp);
                continue;
            }
            if (*m.timestamp < bounds->first) bounds->first = *m.timestamp;
            if (*m.timestamp > bounds->second) bounds->second = *m.timestamp;
        }
        read_episode("gemini").succeeded();
        return bounds;
    } catch (const std::exception& e) {
        read_episode("gemini").failed(e.what());
        return std::nullopt;
    }
}

std::map<std::string, std::string> chain_groups(const config::Settings& s, std::optional<std::string_view> slug,
                                                const std::vector<std::string>& session_ids) {
    std::map<std::string, std::string> groups;
    for (const auto& id : session_ids) groups[id] = id;
    if (!slug || *slug != "claude" || session_ids.size() < 2) return groups;
    try {
        util::jsonl::LineParser parser;
        std::vector<std::pair<std::string, std::vector<std::uint64_t>>> placed;  // ascending id order
        // Whether two sorted key lists share one.
        auto meet = [](const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
            for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
                if (*i == *j) return true;
                if (*i < *j) ++i;
                else ++j;
            }
            return false;
        };
        for (auto& [id, key] : groups) {
            auto keys = detail::claude_reply_keys(s, id, parser);
            if (!keys.empty()) {
                for (const auto& [other, other_keys] : placed) {
                    if (meet(keys, other_keys)) {
                        key = groups[other];
                        break;
                    }
                }
            }
            placed.emplace_back(id, std::move(keys));
        }
        read_episode("chains").succeeded();
    } catch (const std::exception& e) {
        read_episode("chains").failed(e.what());
        for (auto& [id, key] : groups) key = id;
    }
    return groups;
}

namespace detail {

std::optional<std::vector<Record>> read_records(const config::Settings& s, std::string_view slug,
                                                std::string_view session_id) {
    const Reader* reader = reader_for(slug);
    if (!reader) return std::nullopt;
    Collected c = reader->read(s, session_id);
    std::vector<Record> out;
    out.reserve(c.items.size());
    for (const auto& item : c.items) out.push_back(Record{date_text(item.day), c.models[item.model], item.tokens, item.at_us});
    return out;
}

std::optional<UsageSlice> build(const std::vector<Record>& records, std::string_view since, std::string_view until,
                                const WeightRow& row) {
    Collected c;
    for (const auto& r : records) {
        auto day = day_number(r.date);
        if (!day) continue;
        c.items.push_back(Item{*day, c.model_index(r.model), r.tokens, r.at_us});
    }
    if (records.empty()) return std::nullopt;
    return fold(c, since, until, row);
}

std::vector<GeminiMessage> gemini_messages(const config::Settings& s, std::string_view session_id) {
    return detail::first_matching_chat(s, session_id);
}

}  // namespace detail

}  // namespace kestrova::usage