#include "usage/usage_slice.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "util/json_lines.h"
#include "usage/log_files.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::usage {
namespace {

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

// A Gemini .json chat is one document and has to be read whole; past this size it is passed over.
constexpr std::int64_t MAX_CHAT_FILE_BYTES = 64LL * 1024 * 1024;

constexpr WeightRow CLAUDE_ROW{1.0, 5.0, 0.1, 2.0, 1.25};
// Output is priced at 8x input across the GPT-5 family Codex runs (measured against ccusage).
constexpr WeightRow CODEX_ROW{1.0, 8.0, 0.1, 2.0, 1.25};
constexpr WeightRow FLAT_ROW{1.0, 1.0, 1.0, 1.0, 1.0};

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// ---- local days -------------------------------------------------------------------------

std::optional<int> day_number(std::string_view date) {
    auto d = util::days_between("1970-01-01", date);
    if (!d) return std::nullopt;
    return *d;
}

std::string date_text(int day) { return *util::add_days("1970-01-01", day); }

// Local dates of timestamps, remembering the last local day's bounds so a log of one day costs
// one time-zone look-up instead of one per line.
class LocalDays {
public:
    std::optional<int> of(std::string_view timestamp) {
        if (timestamp.empty()) return std::nullopt;
        auto parsed = util::parse_iso(timestamp, util::IsoRules{util::NoOffset::Utc, true});
        if (!parsed) return std::nullopt;
        // Without an offset the text is local time already: its date is the local date.
        if (!parsed->has_offset) return day_number(timestamp.substr(0, 10));
        auto secs = std::chrono::floor<std::chrono::seconds>(parsed->instant).time_since_epoch().count();
        if (secs >= lo_ && secs < hi_) return day_;
        std::string date = util::local_date(parsed->instant);
        auto day = day_number(date);
        if (!day) return std::nullopt;
        auto lo = util::local_midnight(date);
        auto next = util::add_days(date, 1);
        auto hi = next ? util::local_midnight(*next) : std::nullopt;
        lo_ = 1;
        hi_ = 0;
        if (lo && hi) {
            auto l = std::chrono::floor<std::chrono::seconds>(*lo).time_since_epoch().count();
            auto h = std::chrono::floor<std::chrono::seconds>(*hi).time_since_epoch().count();
            if (secs >= l && secs < h) {
                lo_ = l;
                hi_ = h;
                day_ = *day;
            }
        }
        return day;
    }

private:
    std::int64_t lo_ = 1, hi_ = 0;
    int day_ = 0;
};

// ---- collected records --------------------------------------------------------------------

struct Item {
    int day;
    std::uint32_t model;
    TokenCounts tokens;
};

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
    jsonl::KeyIndex index_;
    std::uint32_t last_ = 0;
};

// ---- Claude Code ----------------------------------------------------------------------------

struct ClaudeLine {
    jsonl::ScalarRef message_id;  // empty when absent or null
    jsonl::ScalarRef request_id;
    std::string_view timestamp;
    std::string_view model;
    bool usage_nonempty = false;
    Count input, output, cache_read, cache_creation_total, eph_1h, eph_5m;
    bool cache_creation_nonempty = false;
};

bool parse_usage(ondemand::value& v, ClaudeLine& line) {
    Kind k = kind_of(v);
    if (k == Kind::Null) return true;
    if (k != Kind::Object) {
        line.usage_nonempty = false;
        return k != Kind::Bad;
    }
    ondemand::object usage;
    if (v.get_object().get(usage)) return false;
    int fields = 0;
    bool ok = for_each_field(usage, [&](std::string_view key, ondemand::value& f) {
        ++fields;
        if (jsonl::eq(key, "input_tokens"))
            line.input = read_count(f);
        else if (jsonl::eq(key, "output_tokens"))
            line.output = read_count(f);
        else if (jsonl::eq(key, "cache_read_input_tokens"))
            line.cache_read = read_count(f);
        else if (jsonl::eq(key, "cache_creation_input_tokens"))
            line.cache_creation_total = read_count(f);
        else if (jsonl::eq(key, "cache_creation")) {
            line.cache_creation_nonempty = false;
            line.eph_1h = line.eph_5m = Count{};
            if (kind_of(f) != Kind::Object) return true;
            ondemand::object cc;
            if (f.get_object().get(cc)) return false;
            int n = 0;
            bool cc_ok = for_each_field(cc, [&](std::string_view ck, ondemand::value& cv) {
                ++n;
                if (jsonl::eq(ck, "ephemeral_1h_input_tokens"))
                    line.eph_1h = read_count(cv);
                else if (jsonl::eq(ck, "ephemeral_5m_input_tokens"))
                    line.eph_5m = read_count(cv);
                return true;
            });
            line.cache_creation_nonempty = n > 0;
            return cc_ok;
        }
        return true;
    });
    line.usage_nonempty = fields > 0;
    return ok;
}

// Parses a Claude Code log line; false when it is not one whole JSON object or `message` is
// neither an object nor null.
bool parse_claude_line(LineParser& parser, std::string_view text, ClaudeLine& line) {
    ondemand::object obj;
    if (!parser.parse(text, obj)) return false;
    bool ok = for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
        if (jsonl::eq(key, "timestamp")) {
            line.timestamp = read_string(v).value_or(std::string_view{});
        } else if (jsonl::eq(key, "requestId")) {
            line.request_id = jsonl::scalar_ref(v);
        } else if (jsonl::eq(key, "message")) {
            line.message_id = {};
            line.model = {};
            line.usage_nonempty = false;
            Kind k = kind_of(v);
            if (k == Kind::Null) return true;
            if (k != Kind::Object) return false;
            ondemand::object msg;
            if (v.get_object().get(msg)) return false;
            return for_each_field(msg, [&](std::string_view mk, ondemand::value& mv) {
                if (jsonl::eq(mk, "id"))
                    line.message_id = jsonl::scalar_ref(mv);
                else if (jsonl::eq(mk, "model"))
                    line.model = read_string(mv).value_or(std::string_view{});
                else if (jsonl::eq(mk, "usage"))
                    return parse_usage(mv, line);
                return true;
            });
        }
        return true;
    });
    return ok && parser.finished();
}

// The (message id, request id) pair as one text, written into `key`: each part's kind, length
// and bytes, so no two pairs run together into the same text.
void reply_key(const ClaudeLine& line, std::string& key) {
    key.clear();
    for (const auto* part : {&line.message_id, &line.request_id}) {
        key.push_back(part->tag ? part->tag : '-');
        char digits[24];
        char* end = digits + sizeof digits;
        char* p = end;
        std::size_t n = part->text.size();
        do {
            *--p = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n);
        key.append(p, static_cast<std::size_t>(end - p));
        key.push_back(':');
        key.append(part->text);
    }
}


// Reply records of one byte range of one file, repeats folded within the range: for each
// (message id, request id) the first line with the largest token sum, at the place the pair
// was first met.
struct ClaudeChunk {
    struct Pending {
        Item item;
        std::uint32_t key_offset = 0;
        std::uint32_t key_length = 0;
        bool keyed = false;
    };
    std::vector<std::string> models;
    std::vector<Pending> items;
    jsonl::KeyIndex seen;  // keys to places in items
    bool failed = false;
};

// Bytes per reply line in real logs, to size the reply index up front.
constexpr std::uint64_t TYPICAL_REPLY_BYTES = 2048;

void scan_claude(const fs::path& file, std::uint64_t begin, std::uint64_t end, std::uint64_t size,
                 ClaudeChunk& out) noexcept {
    try {
        out.seen.reserve(static_cast<std::size_t>((std::min(end, size) - std::min(begin, size)) / TYPICAL_REPLY_BYTES), 64);
        LineReader reader(file, begin, end);
        LineParser parser;
        LocalDays days;
        std::string key;
        struct LastKey {
            std::uint32_t offset, length, place;
        };
        std::optional<LastKey> last_key;
        Collected names;
        std::string_view text;
        while (reader.next(text)) {
            if (!jsonl::contains(text, "\"usage\"")) continue;
            ClaudeLine line;
            if (!parse_claude_line(parser, text, line) || !line.usage_nonempty) continue;
            auto day = days.of(line.timestamp);
            if (!day) continue;
            if (!line.model.empty() && line.model.front() == '<') continue;
            TokenCounts t;
            if (line.input.bad || line.output.bad || line.cache_read.bad) continue;
            t.input = line.input.value;
            t.output = line.output.value;
            t.cache_read = line.cache_read.value;
            if (line.cache_creation_nonempty) {
                if (line.eph_1h.bad || line.eph_5m.bad) continue;
                t.cache_write_1h = line.eph_1h.value;
                t.cache_write_5m = line.eph_5m.value;
            } else {
                if (line.cache_creation_total.bad) continue;
                t.cache_write_5m = line.cache_creation_total.value;
            }
            ClaudeChunk::Pending p;
            p.item = Item{*day, names.model_index(line.model), t};
            if (line.message_id || line.request_id) {
                reply_key(line, key);
                // A reply's content blocks follow one another: most repeats are of the last key.
                const std::uint32_t* at = nullptr;
                if (last_key && last_key->length == key.size() &&
                    out.seen.stored(last_key->offset, last_key->length) == std::string_view(key))
                    at = &last_key->place;
                else
                    at = out.seen.find(key);
                if (at) {
                    Item& kept = out.items[*at].item;
                    if (total(t) > total(kept.tokens)) kept = p.item;
                    continue;
                }
                p.keyed = true;
                p.key_offset = out.seen.insert(key, static_cast<std::uint32_t>(out.items.size()));
                p.key_length = static_cast<std::uint32_t>(key.size());
                last_key = LastKey{p.key_offset, p.key_length, static_cast<std::uint32_t>(out.items.size())};
            }
            out.items.push_back(p);
        }
        // A read that fails part-way must not pass for the whole conversation.
        if (reader.read_failed()) out.failed = true;
        out.models = std::move(names.models);
    } catch (...) {
        out.failed = true;
    }
}

// Large logs are cut into ranges read on several threads.
constexpr std::uint64_t PARALLEL_MIN_BYTES = 8ULL * 1024 * 1024;
constexpr unsigned MAX_READ_THREADS = 4;

unsigned read_threads(std::uint64_t size) {
    if (size < PARALLEL_MIN_BYTES) return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1U, MAX_READ_THREADS);
}

// One record per billed reply. A reply is written as one line per content block, and early
// lines can carry a partial output count, so of the lines sharing (message id, request id) in
// any file of the conversation the one with the largest token sum is kept, as the usage tool
// does.
Collected claude_records(const config::Settings& s, std::string_view id) {
    Collected out;
    jsonl::KeyIndex seen;
    for (const auto& file : detail::claude_conversation_files(s, id)) {
        std::error_code ec;
        const std::uint64_t size = fs::file_size(file, ec);
        const unsigned n = ec ? 1 : read_threads(size);
        std::vector<ClaudeChunk> chunks(n);
        std::vector<std::thread> threads;
        for (unsigned i = 1; i < n; ++i) {
            const std::uint64_t begin = size * i / n;
            const std::uint64_t end = i + 1 == n ? UINT64_MAX : size * (i + 1) / n;
            try {
                threads.emplace_back(scan_claude, std::cref(file), begin, end, size, std::ref(chunks[i]));
            } catch (const std::system_error&) {
                scan_claude(file, begin, end, size, chunks[i]);
            }
        }
        scan_claude(file, 0, n == 1 ? UINT64_MAX : size / n, size, chunks[0]);
        for (auto& t : threads) t.join();
        for (const auto& chunk : chunks)
            if (chunk.failed) throw std::runtime_error("log read failed");

        std::size_t first = 0;
        if (out.items.empty() && seen.size() == 0 && !chunks.empty()) {
            // The first range of the first file is taken over whole, index and all.
            ClaudeChunk& c = chunks[0];
            out.items.reserve(c.items.size());
            for (const auto& p : c.items) {
                Item item = p.item;
                item.model = out.model_index(c.models[item.model]);
                out.items.push_back(item);
            }
            seen = std::move(c.seen);
            c = ClaudeChunk{};
            first = 1;
        }
        for (std::size_t ci = first; ci < chunks.size(); ++ci) {
            ClaudeChunk& chunk = chunks[ci];
            for (const auto& p : chunk.items) {
                Item item = p.item;
                item.model = out.model_index(chunk.models[item.model]);
                if (p.keyed) {
                    std::string_view key = chunk.seen.stored(p.key_offset, p.key_length);
                    if (const std::uint32_t* at = seen.find(key)) {
                        Item& kept = out.items[*at];
                        if (total(item.tokens) > total(kept.tokens)) kept = item;
                        continue;
                    }
                    seen.insert(key, static_cast<std::uint32_t>(out.items.size()));
                }
                out.items.push_back(item);
            }
            chunk = ClaudeChunk{};
        }
    }
    return out;
}

// ---- Codex ----------------------------------------------------------------------------------

struct CodexLine {
    std::string_view timestamp;
    std::string_view model;
    bool payload_ok = true;  // payload absent, null or an object
    bool has_info = false;   // payload.info and its total_token_usage are objects
    Count input, cached, cache_write, output;
};

bool parse_codex_line(LineParser& parser, std::string_view text, CodexLine& line) {
    ondemand::object obj;
    if (!parser.parse(text, obj)) return false;
    bool ok = for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
        if (jsonl::eq(key, "timestamp")) {
            line.timestamp = read_string(v).value_or(std::string_view{});
            return true;
        }
        if (!jsonl::eq(key, "payload")) return true;
        line.model = {};
        line.has_info = false;
        Kind k = kind_of(v);
        if (k == Kind::Null) return true;
        if (k != Kind::Object) {
            line.payload_ok = false;
            return k != Kind::Bad;
        }
        ondemand::object payload;
        if (v.get_object().get(payload)) return false;
        return for_each_field(payload, [&](std::string_view pk, ondemand::value& pv) {
            if (jsonl::eq(pk, "model")) {
                line.model = read_string(pv).value_or(std::string_view{});
                return true;
            }
            if (!jsonl::eq(pk, "info")) return true;
            line.has_info = false;
            if (kind_of(pv) != Kind::Object) return true;
            ondemand::object info;
            if (pv.get_object().get(info)) return false;
            return for_each_field(info, [&](std::string_view ik, ondemand::value& iv) {
                if (!jsonl::eq(ik, "total_token_usage")) return true;
                line.has_info = false;
                line.input = line.cached = line.cache_write = line.output = Count{};
                if (kind_of(iv) != Kind::Object) return true;
                ondemand::object usage;
                if (iv.get_object().get(usage)) return false;
                line.has_info = true;
                return for_each_field(usage, [&](std::string_view uk, ondemand::value& uv) {
                    if (jsonl::eq(uk, "input_tokens"))
                        line.input = read_count(uv);
                    else if (jsonl::eq(uk, "cached_input_tokens"))
                        line.cached = read_count(uv);
                    else if (jsonl::eq(uk, "cache_write_input_tokens"))
                        line.cache_write = read_count(uv);
                    else if (jsonl::eq(uk, "output_tokens"))
                        line.output = read_count(uv);
                    return true;
                });
            });
        });
    });
    return ok && parser.finished();
}

// One record per turn, from the movement of Codex's running total: differencing drops the
// repeated per-turn figures Codex sometimes writes, and dates every real turn.
Collected codex_records(const config::Settings& s, std::string_view id) {
    Collected out;
    LineParser parser;
    LocalDays days;
    for (const auto& file : detail::codex_rollout_candidates(s, id)) {
        if (!detail::is_file(file)) continue;
        LineReader reader(file);
        std::optional<std::uint32_t> model;
        std::int64_t base[4] = {0, 0, 0, 0};
        std::size_t before = out.items.size();
        std::string_view text;
        while (reader.next(text)) {
            bool tokens = jsonl::contains(text, "\"total_token_usage\"");
            if (!tokens && (model || !jsonl::contains(text, "\"model\""))) continue;
            CodexLine line;
            if (!parse_codex_line(parser, text, line) || !line.payload_ok) continue;
            if (!model && !line.model.empty()) model = out.model_index(line.model);
            if (!line.has_info) continue;
            auto day = days.of(line.timestamp);
            if (!day) continue;
            if (line.input.bad || line.cached.bad || line.cache_write.bad || line.output.bad) continue;
            const std::int64_t cur[4] = {line.input.value, line.cached.value, line.cache_write.value, line.output.value};
            std::int64_t delta[4];
            bool negative = false, moved = false;
            for (int i = 0; i < 4; ++i) {
                delta[i] = cur[i] - base[i];
                negative |= delta[i] < 0;
                moved |= delta[i] != 0;
                base[i] = cur[i];
            }
            if (negative || !moved) continue;
            TokenCounts t;
            t.input = std::max<std::int64_t>(delta[0] - delta[1], 0);
            t.cache_read = delta[1];
            t.cache_write_5m = delta[2];
            t.output = delta[3];
            std::uint32_t m = model ? *model : out.model_index("");
            out.items.push_back(Item{*day, m, t});
        }
        if (reader.read_failed()) throw std::runtime_error("rollout read failed");
        if (out.items.size() > before) break;
    }
    return out;
}

// ---- Gemini ---------------------------------------------------------------------------------

struct Message {
    std::optional<std::string> id;  // scalar key
    detail::GeminiMessage m;
};

// Reads one of a message's own keys into `msg`; false on a JSON error.
bool read_message_key(std::string_view key, ondemand::value& v, Message& msg, bool& timestamp_nonnull) {
    if (jsonl::eq(key, "id")) {
        msg.id = jsonl::scalar_key(v);
    } else if (jsonl::eq(key, "timestamp")) {
        Kind k = kind_of(v);
        if (k == Kind::Bad) return false;
        timestamp_nonnull = k != Kind::Null;
        auto t = read_string(v);
        msg.m.timestamp = t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
    } else if (jsonl::eq(key, "model")) {
        msg.m.model = std::string(read_string(v).value_or(std::string_view{}));
    } else if (jsonl::eq(key, "tokens")) {
        msg.m.has_tokens = false;
        if (kind_of(v) != Kind::Object) return true;
        ondemand::object tokens;
        if (v.get_object().get(tokens)) return false;
        Count in, out, cached, thoughts;
        bool ok = for_each_field(tokens, [&](std::string_view tk, ondemand::value& tv) {
            if (jsonl::eq(tk, "input"))
                in = read_count(tv);
            else if (jsonl::eq(tk, "output"))
                out = read_count(tv);
            else if (jsonl::eq(tk, "cached"))
                cached = read_count(tv);
            else if (jsonl::eq(tk, "thoughts"))
                thoughts = read_count(tv);
            return true;
        });
        if (!ok) return false;
        // A count of the wrong kind leaves the message without usable tokens.
        if (in.bad || out.bad || cached.bad || thoughts.bad) return true;
        msg.m.has_tokens = true;
        msg.m.input = in.value;
        msg.m.output = out.value;
        msg.m.cached = cached.value;
        msg.m.thoughts = thoughts.value;
    }
    return true;
}

bool is_message_key(std::string_view key) {
    return jsonl::eq(key, "id") || jsonl::eq(key, "timestamp") || jsonl::eq(key, "model") || jsonl::eq(key, "tokens");
}

bool parse_message(ondemand::object& obj, Message& msg) {
    bool timestamp_nonnull = false;
    return for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
        return !is_message_key(key) || read_message_key(key, v, msg, timestamp_nonnull);
    });
}

// Appends the object elements of a JSON array; other elements are dropped.
bool parse_message_list(ondemand::value& v, std::vector<Message>& out) {
    ondemand::array arr;
    if (v.get_array().get(arr)) return false;
    for (auto element_result : arr) {
        ondemand::value element;
        if (std::move(element_result).get(element)) return false;
        Kind k = kind_of(element);
        if (k == Kind::Bad) return false;
        if (k != Kind::Object) continue;
        ondemand::object obj;
        if (element.get_object().get(obj)) return false;
        Message msg;
        if (!parse_message(obj, msg)) return false;
        out.push_back(std::move(msg));
    }
    return true;
}

// What one line of a .jsonl chat says.
struct ChatLine {
    bool header = false;  // non-null sessionId
    bool header_matches = false;
    bool set_messages = false;  // $set holds a messages list
    std::vector<Message> listed;  // from $set.messages
    bool timestamp_nonnull = false;
    Message self;
    bool has_messages_field = false;  // a top-level messages list (the whole-file shape)
    std::vector<Message> messages_field;
};

bool parse_chat_line(LineParser& parser, std::string_view text, std::string_view session_id, ChatLine& line,
                     bool want_messages_field) {
    ondemand::object obj;
    if (!parser.parse(text, obj)) return false;
    bool ok = for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
        if (jsonl::eq(key, "sessionId")) {
            Kind k = kind_of(v);
            if (k == Kind::Bad) return false;
            line.header = k != Kind::Null;
            auto sid = read_string(v);
            line.header_matches = sid && *sid == session_id;
        } else if (jsonl::eq(key, "$set")) {
            line.set_messages = false;
            line.listed.clear();
            if (kind_of(v) != Kind::Object) return true;
            ondemand::object set;
            if (v.get_object().get(set)) return false;
            return for_each_field(set, [&](std::string_view sk, ondemand::value& sv) {
                if (!jsonl::eq(sk, "messages")) return true;
                line.listed.clear();
                line.set_messages = kind_of(sv) == Kind::Array;
                return !line.set_messages || parse_message_list(sv, line.listed);
            });
        } else if (jsonl::eq(key, "messages") && want_messages_field) {
            line.messages_field.clear();
            line.has_messages_field = kind_of(v) == Kind::Array;
            return !line.has_messages_field || parse_message_list(v, line.messages_field);
        } else if (is_message_key(key)) {
            // The line may itself be a message.
            return read_message_key(key, v, line.self, line.timestamp_nonnull);
        }
        return true;
    });
    return ok && parser.finished();
}

// Line-shaped chat: a matching header opens it; after that, a $set of messages re-lists them
// and any other line with a timestamp is one message. nullopt when no header matches.
template <class Lines>
std::optional<std::vector<Message>> chat_from_lines(Lines& lines, std::string_view session_id, LineParser& parser,
                                                    std::optional<std::vector<Message>>* single_doc = nullptr) {
    bool matched = false;
    std::vector<Message> messages;
    int non_blank = 0;
    std::optional<std::vector<Message>> whole;  // the first line read as a whole document
    bool first_is_object = false;
    std::string_view text;
    while (lines.next(text)) {
        if (jsonl::is_blank(text)) continue;
        ++non_blank;
        ChatLine line;
        bool ok = parse_chat_line(parser, text, session_id, line, single_doc && non_blank == 1);
        if (non_blank == 1 && ok) {
            first_is_object = true;
            if (line.header_matches) whole = line.has_messages_field ? std::move(line.messages_field) : std::vector<Message>{};
        }
        if (!ok) continue;
        if (line.header) {
            if (!line.header_matches) {
                if (!single_doc) return std::nullopt;
                matched = false;
                break;
            }
            matched = true;
            continue;
        }
        if (!matched) continue;
        if (line.set_messages) {
            for (auto& m : line.listed) messages.push_back(std::move(m));
        } else if (line.timestamp_nonnull) {
            messages.push_back(std::move(line.self));
        }
    }
    if (single_doc) {
        // Exactly one JSON object in the file: it is read as a whole document instead.
        if (non_blank == 1 && first_is_object) {
            *single_doc = std::move(whole);
            return std::nullopt;
        }
        single_doc->reset();
    }
    if (!matched) return std::nullopt;
    return messages;
}

bool plain_id(std::string_view id) {
    if (id.empty()) return false;
    for (unsigned char c : id)
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':')) return false;
    return true;
}

// The messages of one chat file, or nullopt when the file is not that conversation's.
std::optional<std::vector<Message>> chat_file_messages(const fs::path& file, std::string_view session_id,
                                                       LineParser& parser) {
    if (file.extension() == ".jsonl") {
        LineReader reader(file);
        if (!reader.is_open()) return std::nullopt;
        std::optional<std::vector<Message>> single;
        auto lined = chat_from_lines(reader, session_id, parser, &single);
        // An unreadable chat is passed over, not read in part.
        if (reader.read_failed()) return std::nullopt;
        if (single) return single;
        return lined;
    }
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || st.st_size > MAX_CHAT_FILE_BYTES) return std::nullopt;
    simdjson::padded_string content;
    if (simdjson::padded_string::load(file.string()).get(content)) return std::nullopt;
    // One stray byte must not cost a whole chat: read it with such bytes replaced.
    if (!simdjson::validate_utf8(content.data(), content.size()))
        content = simdjson::padded_string(util::sanitize_utf8(std::string_view(content.data(), content.size())));
    std::string_view text(content.data(), content.size());
    if (plain_id(session_id) && !jsonl::contains(text, session_id)) return std::nullopt;

    // Whole-file shape: one JSON object naming its conversation, with a messages list.
    {
        ondemand::parser whole_parser;
        ondemand::document doc;
        ondemand::object obj;
        if (!whole_parser.iterate(content).get(doc) && !doc.get_object().get(obj)) {
            bool matches = false;
            std::vector<Message> messages;
            bool ok = for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
                if (jsonl::eq(key, "sessionId")) {
                    auto sid = read_string(v);
                    matches = sid && *sid == session_id;
                } else if (jsonl::eq(key, "messages")) {
                    messages.clear();
                    if (kind_of(v) == Kind::Array) return parse_message_list(v, messages);
                }
                return true;
            });
            const char* at = nullptr;
            if (ok && doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS) {
                if (!matches) return std::nullopt;
                return messages;
            }
        }
    }
    jsonl::MemoryLines lines(text);
    return chat_from_lines(lines, session_id, parser);
}

std::vector<detail::GeminiMessage> first_matching_chat(const config::Settings& s, std::string_view session_id) {
    if (session_id.empty()) return {};
    LineParser parser;
    for (const auto& file : detail::gemini_chat_files(s)) {
        auto messages = chat_file_messages(file, session_id, parser);
        if (!messages) continue;
        std::vector<detail::GeminiMessage> out;
        std::set<std::string> ids;
        for (auto& msg : *messages) {
            if (msg.id && !ids.insert(*msg.id).second) continue;
            out.push_back(std::move(msg.m));
        }
        return out;
    }
    return {};
}

Collected gemini_records(const config::Settings& s, std::string_view id) {
    Collected out;
    LocalDays days;
    for (const auto& m : first_matching_chat(s, id)) {
        if (!m.has_tokens || !m.timestamp) continue;
        auto day = days.of(*m.timestamp);
        if (!day) continue;
        TokenCounts t;
        t.input = std::max<std::int64_t>(m.input - m.cached, 0);
        t.cache_read = m.cached;
        t.output = sat_add(m.output, m.thoughts);
        out.items.push_back(Item{*day, out.model_index(m.model), t});
    }
    return out;
}

// ---- Copilot --------------------------------------------------------------------------------

struct CopilotLine {
    std::string_view type;
    std::string_view timestamp;
    std::optional<std::string_view> line_model;  // the line's own selectedModel, when text
    bool line_model_nontext = false;
    std::optional<std::string_view> data_model;
    bool data_model_present = false;
    bool data_model_nontext = false;
    std::optional<std::int64_t> output_tokens;  // when a whole number in range
    std::optional<std::string> request_id;      // when text
};

bool parse_copilot_line(LineParser& parser, std::string_view text, CopilotLine& line) {
    ondemand::object obj;
    if (!parser.parse(text, obj)) return false;
    bool ok = for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
        if (jsonl::eq(key, "type")) {
            line.type = read_string(v).value_or(std::string_view{});
        } else if (jsonl::eq(key, "timestamp")) {
            line.timestamp = read_string(v).value_or(std::string_view{});
        } else if (jsonl::eq(key, "selectedModel")) {
            Kind k = kind_of(v);
            line.line_model = read_string(v);
            line.line_model_nontext = k != Kind::String && k != Kind::Null;
        } else if (jsonl::eq(key, "data")) {
            line.data_model.reset();
            line.data_model_present = line.data_model_nontext = false;
            line.output_tokens.reset();
            line.request_id.reset();
            if (kind_of(v) != Kind::Object) return true;
            ondemand::object data;
            if (v.get_object().get(data)) return false;
            return for_each_field(data, [&](std::string_view dk, ondemand::value& dv) {
                if (jsonl::eq(dk, "selectedModel")) {
                    Kind k = kind_of(dv);
                    line.data_model = read_string(dv);
                    line.data_model_present = k != Kind::Null;
                    line.data_model_nontext = k != Kind::String && k != Kind::Null;
                } else if (jsonl::eq(dk, "outputTokens")) {
                    line.output_tokens.reset();
                    if (kind_of(dv) != Kind::Number) return true;
                    Count c = read_count(dv);
                    if (!c.bad) line.output_tokens = c.value;
                } else if (jsonl::eq(dk, "requestId")) {
                    auto r = read_string(dv);
                    line.request_id = r ? std::optional<std::string>(std::string(*r)) : std::nullopt;
                }
                return true;
            });
        }
        return true;
    });
    return ok && parser.finished();
}

// Output tokens only: Copilot logs no input, cache or cost figures.
Collected copilot_records(const config::Settings& s, std::string_view id) {
    Collected out;
    LineParser parser;
    LocalDays days;
    std::optional<std::uint32_t> model;
    std::set<std::string> requests;
    for (const auto& file : detail::copilot_events_file(s, id)) {
        if (!detail::is_file(file)) continue;
        LineReader reader(file);
        std::string_view text;
        while (reader.next(text)) {
            bool message = jsonl::contains(text, "assistant.message");
            if (!message && (model || !jsonl::contains(text, "session.start"))) continue;
            CopilotLine line;
            if (!parse_copilot_line(parser, text, line)) continue;
            if (!model && line.type == "session.start") {
                std::string_view chosen;
                if (line.data_model && !line.data_model->empty())
                    chosen = *line.data_model;
                else if (!line.data_model_nontext && line.line_model)
                    chosen = *line.line_model;
                // A start that names no model leaves it unset for a later start to name.
                if (!chosen.empty()) model = out.model_index(chosen);
            }
            if (line.type != "assistant.message") continue;
            auto day = days.of(line.timestamp);
            if (!day || !line.output_tokens) continue;
            if (line.request_id && !requests.insert(*line.request_id).second) continue;
            TokenCounts t;
            t.output = *line.output_tokens;
            out.items.push_back(Item{*day, model ? *model : out.model_index(""), t});
        }
        if (reader.read_failed()) throw std::runtime_error("events read failed");
    }
    return out;
}

// ---- folding --------------------------------------------------------------------------------

struct Reader {
    std::string_view slug;
    Collected (*read)(const config::Settings&, std::string_view);
    const WeightRow* row;
};

const Reader READERS[] = {
    {"claude", claude_records, &CLAUDE_ROW},
    {"codex", codex_records, &CODEX_ROW},
    {"gemini", gemini_records, &FLAT_ROW},
    {"copilot-local", copilot_records, &FLAT_ROW},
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
    std::vector<TokenCounts> model_window(c.models.size()), model_life(c.models.size());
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
    std::int64_t writes = sat_add(slice.lifetime.cache_write_1h, slice.lifetime.cache_write_5m);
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
    slice.fields.tokens_input = slice.window.input;
    slice.fields.tokens_output = slice.window.output;
    slice.fields.tokens_cache_read = slice.window.cache_read;
    slice.fields.tokens_cache_creation = sat_add(slice.window.cache_write_1h, slice.window.cache_write_5m);
    slice.fields.tokens_total = slice.window_total;
    return slice;
}

std::optional<double> number_of(const util::Json& obj, const char* key, bool required) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return required ? std::nullopt : std::optional<double>(0.0);
    if (!it->is_number()) return std::nullopt;
    return it->get<double>();
}

// The (message id, request id) pairs of every line with a non-empty usage, for chain grouping.
std::set<std::string> claude_reply_keys(const config::Settings& s, std::string_view id, LineParser& parser) {
    std::set<std::string> keys;
    std::string key;
    for (const auto& file : detail::claude_conversation_files(s, id)) {
        LineReader reader(file);
        std::string_view text;
        while (reader.next(text)) {
            if (!jsonl::contains(text, "\"usage\"")) continue;
            ClaudeLine line;
            if (!parse_claude_line(parser, text, line) || !line.usage_nonempty) continue;
            // A pair with neither part names no reply; it must not join unrelated conversations.
            if (!line.message_id && !line.request_id) continue;
            reply_key(line, key);
            keys.insert(key);
        }
    }
    return keys;
}

}  // namespace

// ---- public -----------------------------------------------------------------------------------

TokenCounts& TokenCounts::operator+=(const TokenCounts& o) {
    input = sat_add(input, o.input);
    output = sat_add(output, o.output);
    cache_read = sat_add(cache_read, o.cache_read);
    cache_write_1h = sat_add(cache_write_1h, o.cache_write_1h);
    cache_write_5m = sat_add(cache_write_5m, o.cache_write_5m);
    return *this;
}

const WeightRow& weight_row(std::string_view slug) {
    if (slug == "codex") return CODEX_ROW;
    if (slug == "gemini" || slug == "copilot") return FLAT_ROW;
    return CLAUDE_ROW;
}

double weight(const TokenCounts& t, const WeightRow& row) {
    return static_cast<double>(t.input) * row.input + static_cast<double>(t.output) * row.output +
           static_cast<double>(t.cache_read) * row.cache_read + static_cast<double>(t.cache_write_1h) * row.cache_write_1h +
           static_cast<double>(t.cache_write_5m) * row.cache_write_5m;
}

double weight(const TokenCounts& t, std::string_view slug) { return weight(t, weight_row(slug)); }

std::int64_t total(const TokenCounts& t) {
    return sat_add(sat_add(sat_add(t.input, t.output), sat_add(t.cache_read, t.cache_write_1h)), t.cache_write_5m);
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

std::optional<UsageSlice> slice_usage(const config::Settings& s, std::string_view slug, std::string_view session_id,
                                      std::string_view since, std::string_view until) {
    const Reader* reader = reader_for(slug);
    if (!reader || session_id.empty()) return std::nullopt;
    try {
        return fold(reader->read(s, session_id), since, until, *reader->row);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::pair<std::string, std::string>> gemini_activity_bounds(const config::Settings& s,
                                                                          std::string_view session_id) {
    try {
        std::optional<std::pair<std::string, std::string>> bounds;
        for (const auto& m : first_matching_chat(s, session_id)) {
            if (!m.timestamp) continue;
            if (!bounds) {
                bounds.emplace(*m.timestamp, *m.timestamp);
                continue;
            }
            if (*m.timestamp < bounds->first) bounds->first = *m.timestamp;
            if (*m.timestamp > bounds->second) bounds->second = *m.timestamp;
        }
        return bounds;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::map<std::string, std::string> chain_groups(const config::Settings& s, std::optional<std::string_view> slug,
                                                const std::vector<std::string>& session_ids) {
    std::map<std::string, std::string> groups;
    for (const auto& id : session_ids) groups[id] = id;
    if (!slug || *slug != "claude" || session_ids.size() < 2) return groups;
    try {
        LineParser parser;
        std::vector<std::pair<std::string, std::set<std::string>>> placed;  // ascending id order
        for (auto& [id, key] : groups) {
            auto keys = claude_reply_keys(s, id, parser);
            if (!keys.empty()) {
                for (const auto& [other, other_keys] : placed) {
                    const auto& small = keys.size() <= other_keys.size() ? keys : other_keys;
                    const auto& large = keys.size() <= other_keys.size() ? other_keys : keys;
                    bool shared = std::any_of(small.begin(), small.end(), [&](const std::string& k) { return large.count(k) > 0; });
                    if (shared) {
                        key = groups[other];
                        break;
                    }
                }
            }
            placed.emplace_back(id, std::move(keys));
        }
    } catch (const std::exception&) {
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
    for (const auto& item : c.items) out.push_back(Record{date_text(item.day), c.models[item.model], item.tokens});
    return out;
}

std::optional<UsageSlice> build(const std::vector<Record>& records, std::string_view since, std::string_view until,
                                const WeightRow& row) {
    Collected c;
    for (const auto& r : records) {
        auto day = day_number(r.date);
        if (!day) continue;
        c.items.push_back(Item{*day, c.model_index(r.model), r.tokens});
    }
    if (records.empty()) return std::nullopt;
    return fold(c, since, until, row);
}

std::vector<GeminiMessage> gemini_messages(const config::Settings& s, std::string_view session_id) {
    return first_matching_chat(s, session_id);
}

}  // namespace detail

}  // namespace kestrova::usage
