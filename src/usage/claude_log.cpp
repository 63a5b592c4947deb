// Claude Code's conversation logs: one record per billed reply.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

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
        if (out.items.empty())
            out.seen.reserve(static_cast<std::size_t>((std::min(end, size) - std::min(begin, size)) / TYPICAL_REPLY_BYTES), 64);
        LineReader reader(file, begin, end);
        LineParser parser;
        LocalDays days;
        std::string key;
        struct LastKey {
            std::uint32_t offset, length, place;
        };
        std::optional<LastKey> last_key;
        // A chunk read on from where it stopped keeps its model numbers.
        Collected names;
        for (const auto& m : out.models) names.model_index(m);
        std::string_view text;
        while (reader.next(text)) {
            if (!jsonl::contains(text, "\"usage\"")) continue;
            ClaudeLine line;
            if (!parse_claude_line(parser, text, line) || !line.usage_nonempty) continue;
            auto day = days.of(line.timestamp);
            if (!day) continue;
            if (!line.model.empty() && line.model.front() == '<') continue;
            BilledTokens t;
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

namespace {

// Folds `src`'s records into `dst` as one more range read after it: of the records sharing a
// key the one with the largest token sum is kept, at the place the key was first met.
void merge_chunk(ClaudeChunk& dst, const ClaudeChunk& src) {
    Collected names;
    for (const auto& m : dst.models) names.model_index(m);
    for (const auto& p : src.items) {
        ClaudeChunk::Pending q = p;
        q.item.model = names.model_index(src.models[p.item.model]);
        if (p.keyed) {
            std::string_view key = src.seen.stored(p.key_offset, p.key_length);
            if (const std::uint32_t* at = dst.seen.find(key)) {
                Item& kept = dst.items[*at].item;
                if (total(q.item.tokens) > total(kept.tokens)) kept = q.item;
                continue;
            }
            q.key_offset = dst.seen.insert(key, static_cast<std::uint32_t>(dst.items.size()));
        }
        dst.items.push_back(q);
    }
    dst.models = std::move(names.models);
}

// One whole read of [begin, end) of a file, on several threads when it is large.
ClaudeChunk scan_range(const fs::path& file, std::uint64_t begin, std::uint64_t end, std::uint64_t size,
                       ClaudeChunk base) {
    const unsigned n = read_threads(end - begin);
    if (n == 1) {
        scan_claude(file, begin, end, size, base);
        if (base.failed) throw std::runtime_error("log read failed");
        return base;
    }
    std::vector<ClaudeChunk> chunks(n);
    chunks[0] = std::move(base);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i) {
        const std::uint64_t b = begin + (end - begin) * i / n;
        const std::uint64_t e = i + 1 == n ? end : begin + (end - begin) * (i + 1) / n;
        try {
            threads.emplace_back(scan_claude, std::cref(file), b, e, size, std::ref(chunks[i]));
        } catch (const std::system_error&) {
            scan_claude(file, b, e, size, chunks[i]);
        }
    }
    scan_claude(file, begin, begin + (end - begin) / n, size, chunks[0]);
    for (auto& t : threads) t.join();
    for (const auto& chunk : chunks)
        if (chunk.failed) throw std::runtime_error("log read failed");
    for (unsigned i = 1; i < n; ++i) {
        merge_chunk(chunks[0], chunks[i]);
        chunks[i] = ClaudeChunk{};
    }
    return std::move(chunks[0]);
}

// What was read of one log file, kept so the next read starts where this one stopped: a running
// conversation's log only grows, and reading it whole on every report is what made a live page
// cost a share of a core.
struct ReadState {
    std::mutex mutex;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t read_to = 0;  // every whole line before this offset is in `chunk`
    std::string tail;           // the bytes just before read_to, to tell a file written over
    std::string zone;           // the TZ the days were taken in
    ClaudeChunk chunk;
};

// Files kept, least recently used dropped: the day's running conversations and a few more.
constexpr std::size_t MAX_READ_STATES = 16;
// A state is kept for files of up to this many records (about 40 MB of log).
constexpr std::size_t MAX_KEPT_ITEMS = 20'000;
constexpr std::size_t TAIL_BYTES = 64;

// Per-file states, least recently used dropped past `Max`.
template <class State, std::size_t Max>
class FileStates {
public:
    std::shared_ptr<State> get(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = states_.find(path);
        if (it != states_.end()) {
            order_.splice(order_.begin(), order_, it->second.second);
            return it->second.first;
        }
        order_.push_front(path);
        auto state = std::make_shared<State>();
        states_.emplace(path, std::make_pair(state, order_.begin()));
        while (states_.size() > Max) {
            states_.erase(order_.back());
            order_.pop_back();
        }
        return state;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::pair<std::shared_ptr<State>, std::list<std::string>::iterator>> states_;
    std::list<std::string> order_;  // most recently used first
};

using ReadStates = FileStates<ReadState, MAX_READ_STATES>;

ReadStates& read_states() {
    // Process-wide like the page cache it stands in for: readers on every thread share it, and
    // it holds only what the files hold.
    static ReadStates states;
    return states;
}

bool read_at(int fd, std::uint64_t at, std::size_t n, std::string& out) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t k = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(at + got));
        if (k <= 0) return false;
        got += static_cast<std::size_t>(k);
    }
    return true;
}

// The offset just past the last "\n" at or before `size`: a line still being written is left
// for the next read. 0 when there is none; nullopt when the file cannot be read.
std::optional<std::uint64_t> whole_lines_end(int fd, std::uint64_t size) {
    std::string block;
    // Small blocks first: a log's last line is a few kilobytes at most, and this runs for every
    // file of the day each time it is asked.
    std::uint64_t step = 4096;
    for (std::uint64_t end = size; end > 0; step = std::min<std::uint64_t>(step * 2, 1 << 20)) {
        const std::uint64_t begin = end > step ? end - step : 0;
        if (!read_at(fd, begin, static_cast<std::size_t>(end - begin), block)) return std::nullopt;
        auto nl = block.rfind('\n');
        if (nl != std::string::npos) return begin + nl + 1;
        end = begin;
    }
    return 0;
}

// The records of one log file, read on from where the last read of it stopped. The file is read
// whole again when it shrank, was replaced (another inode) or was written over before that point.
ClaudeChunk read_claude_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};  // gone since it was listed: no records
    struct Fd {
        int fd;
        ~Fd() { ::close(fd); }
    } guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::runtime_error("log read failed");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Not a plain file, or one that says it is empty (a pseudo-file may yet hold bytes, or an
    // error): read as it comes, nothing kept.
    if (!S_ISREG(st.st_mode) || size == 0) return scan_range(file, 0, UINT64_MAX, size, {});
    const auto lines_end = whole_lines_end(fd, size);
    if (!lines_end) throw std::runtime_error("log read failed");
    const std::uint64_t end = *lines_end;
    const char* tz = std::getenv("TZ");
    const std::string zone = tz ? tz : "";

    auto state = read_states().get(file.string());
    std::lock_guard lock(state->mutex);
    bool resume = state->dev == st.st_dev && state->ino == st.st_ino && state->read_to <= end && state->read_to > 0 &&
                  state->zone == zone;
    if (resume && !state->tail.empty()) {
        std::string now;
        resume = read_at(fd, state->read_to - state->tail.size(), state->tail.size(), now) && now == state->tail;
    }
    if (!resume) {
        state->chunk = ClaudeChunk{};
        state->read_to = 0;
        state->tail.clear();
    }
    if (end > state->read_to) {
        try {
            state->chunk = scan_range(file, state->read_to, end, size, std::move(state->chunk));
        } catch (...) {
            state->chunk = ClaudeChunk{};
            state->read_to = 0;
            state->tail.clear();
            throw;
        }
        state->read_to = end;
        state->zone = zone;
        state->dev = st.st_dev;
        state->ino = st.st_ino;
        const std::uint64_t t = std::min<std::uint64_t>(TAIL_BYTES, end);
        if (!read_at(fd, end - t, static_cast<std::size_t>(t), state->tail)) state->tail.clear();
    }
    ClaudeChunk out = state->chunk;
    // A file whose records are too many to keep is read whole each time, as before.
    if (state->chunk.items.size() > MAX_KEPT_ITEMS) {
        state->chunk = ClaudeChunk{};
        state->read_to = 0;
        state->tail.clear();
    }
    // A last line without its "\n" yet: read now, not kept, so it is read once it is whole.
    if (end < size) {
        scan_claude(file, end, UINT64_MAX, size, out);
        if (out.failed) throw std::runtime_error("log read failed");
    }
    return out;
}

}  // namespace

// One record per billed reply. A reply is written as one line per content block, and early
// lines can carry a partial output count, so of the lines sharing (message id, request id) in
// any file of the conversation the one with the largest token sum is kept, as the usage tool
// does.
Collected claude_records(const config::Settings& s, std::string_view id) {
    ClaudeChunk all;
    for (const auto& file : claude_conversation_files(s, id)) {
        ClaudeChunk chunk = read_claude_file(file);
        if (all.items.empty() && all.seen.size() == 0)
            all = std::move(chunk);
        else
            merge_chunk(all, chunk);
    }
    Collected out;
    out.items.reserve(all.items.size());
    for (const auto& p : all.items) {
        Item item = p.item;
        item.model = out.model_index(all.models[item.model]);
        out.items.push_back(item);
    }
    return out;
}

namespace {

// What was read of one log for its reply keys, kept so a log that grew is read on from where the
// last read stopped: the day's continuation groups are asked for on every report, and reading the
// whole day's logs again each time one of them grew was most of what a running session cost.
struct KeyState {
    std::mutex mutex;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t read_to = 0;
    std::string tail;
    std::vector<std::uint64_t> hashes;  // of the keys of every whole line before read_to
};

// A day's conversations and a few more; each file costs eight bytes a reply.
constexpr std::size_t MAX_KEY_STATES = 4096;

using KeyStates = FileStates<KeyState, MAX_KEY_STATES>;

KeyStates& key_states() {
    static KeyStates states;  // process-wide, as the page cache it stands in for
    return states;
}

std::uint64_t key_hash(std::string_view key) {
    // FNV-1a: stable, and two replies colliding in 64 bits only joins two rows for display.
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

void scan_keys(const fs::path& file, std::uint64_t begin, std::uint64_t end, LineParser& parser,
               std::vector<std::uint64_t>& out) {
    LineReader reader(file, begin, end);
    std::string key;
    std::string_view text;
    while (reader.next(text)) {
        if (!jsonl::contains(text, "\"usage\"")) continue;
        ClaudeLine line;
        if (!parse_claude_line(parser, text, line) || !line.usage_nonempty) continue;
        // A pair with neither part names no reply; it must not join unrelated conversations.
        if (!line.message_id && !line.request_id) continue;
        reply_key(line, key);
        out.push_back(key_hash(key));
    }
    if (reader.read_failed()) throw std::runtime_error("log read failed");
}

void file_key_hashes(const fs::path& file, LineParser& parser, std::vector<std::uint64_t>& out) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct Fd {
        int fd;
        ~Fd() { ::close(fd); }
    } guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::runtime_error("log read failed");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || size == 0) {
        scan_keys(file, 0, UINT64_MAX, parser, out);
        return;
    }
    const auto lines_end = whole_lines_end(fd, size);
    if (!lines_end) throw std::runtime_error("log read failed");
    const std::uint64_t end = *lines_end;
    auto state = key_states().get(file.string());
    std::lock_guard lock(state->mutex);
    bool resume = state->dev == st.st_dev && state->ino == st.st_ino && state->read_to > 0 && state->read_to <= end;
    if (resume && !state->tail.empty()) {
        std::string now;
        resume = read_at(fd, state->read_to - state->tail.size(), state->tail.size(), now) && now == state->tail;
    }
    if (!resume) {
        state->hashes.clear();
        state->read_to = 0;
        state->tail.clear();
    }
    if (end > state->read_to) {
        try {
            scan_keys(file, state->read_to, end, parser, state->hashes);
        } catch (...) {
            state->hashes.clear();
            state->read_to = 0;
            state->tail.clear();
            throw;
        }
        state->read_to = end;
        state->dev = st.st_dev;
        state->ino = st.st_ino;
        const std::uint64_t t = std::min<std::uint64_t>(TAIL_BYTES, end);
        if (!read_at(fd, end - t, static_cast<std::size_t>(t), state->tail)) state->tail.clear();
    }
    out.insert(out.end(), state->hashes.begin(), state->hashes.end());
    if (end < size) scan_keys(file, end, UINT64_MAX, parser, out);
}

}  // namespace

std::vector<std::uint64_t> claude_reply_keys(const config::Settings& s, std::string_view id, LineParser& parser) {
    std::vector<std::uint64_t> keys;
    for (const auto& file : claude_conversation_files(s, id)) file_key_hashes(file, parser, keys);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

}  // namespace kestrova::usage::detail
