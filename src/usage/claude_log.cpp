// Claude Code's conversation logs: one record per billed reply.
#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "usage/log_files.h"
#include "usage/log_records.h"

namespace kestrova::usage::detail {
namespace {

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
            p.item = Item{*day, names.model_index(line.model), t, days.last_us()};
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


}  // namespace

// One record per billed reply. A reply is written as one line per content block, and early
// lines can carry a partial output count, so of the lines sharing (message id, request id) in
// any file of the conversation the one with the largest token sum is kept, as the usage tool
// does.
Collected claude_records(const config::Settings& s, std::string_view id) {
    Collected out;
    jsonl::KeyIndex seen;
    for (const auto& file : claude_conversation_files(s, id)) {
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

std::set<std::string> claude_reply_keys(const config::Settings& s, std::string_view id, LineParser& parser) {
    std::set<std::string> keys;
    std::string key;
    for (const auto& file : claude_conversation_files(s, id)) {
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

}  // namespace kestrova::usage::detail
