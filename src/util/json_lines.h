// Streaming reads of the assistants' JSON-lines logs: one line at a time, each parsed on its own
// with simdjson's on-demand API, so a bad line costs that line only.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bounds.h"

namespace kestrova::util::jsonl {

namespace ondemand = simdjson::ondemand;

// Longer lines are passed over without being held in memory.
inline constexpr std::size_t MAX_LINE_BYTES = 16 * 1024 * 1024;
// A token count above this is not a real figure; the line carrying it is passed over.
inline constexpr std::int64_t MAX_TOKEN_COUNT = MAX_TOKENS;

// Reads a file line by line in fixed chunks. Every line handed out is followed in memory by at
// least SIMDJSON_PADDING readable bytes, so it can be parsed in place. Memory stays at one chunk
// whatever the file holds: a line longer than the chunk is measured as it streams past and read
// again whole only if it is within MAX_LINE_BYTES; a longer one is never held.
class LineReader {
public:
    explicit LineReader(const std::filesystem::path& path);
    // Only the lines that start in [begin, end) of the file: a line running across `begin`
    // belongs to the range before it, one running across `end` is read whole.
    LineReader(const std::filesystem::path& path, std::uint64_t begin, std::uint64_t end);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // The next line without its "\n", valid until the next call; false at the end of the file
    // or on a read error.
    bool next(std::string_view& line);
    // How many over-long lines were passed over so far.
    std::size_t passed_over() const { return passed_over_; }
    // After next() returned false: whether it stopped on a read error rather than the end.
    bool read_failed() const { return fd_ >= 0 && !eof_; }
    // The most memory the reader's buffers held at once, in bytes.
    std::size_t peak_buffer_bytes() const { return peak_bytes_; }

private:
    bool fill();
    bool emit(std::size_t start, std::size_t length, std::string_view& line);
    // Hands out a line that outgrew the chunk: [start, start + length) of the file.
    bool emit_long(std::uint64_t start, std::uint64_t length, std::string_view& line);
    void note_memory();

    int fd_ = -1;
    std::vector<char> buf_;        // one chunk plus padding; never grows
    std::vector<char> long_line_;  // the last line handed out that outgrew buf_; freed on the next call
    std::uint64_t pos_ = 0;    // file offset of buf_[0]
    std::uint64_t limit_ = UINT64_MAX;  // lines starting at or after this are not ours
    std::size_t begin_ = 0;    // start of unread data
    std::size_t end_ = 0;      // end of data read so far
    std::size_t scanned_ = 0;  // bytes after begin_ already known to hold no "\n"
    std::optional<std::uint64_t> long_start_;  // file offset of the current line once it outgrew buf_
    bool eof_ = false;
    bool failed_ = false;
    bool skip_partial_ = false;  // the first line belongs to the range before
    std::size_t passed_over_ = 0;
    std::size_t peak_bytes_ = 0;
};

// Lines of a text already in memory (which must be followed by SIMDJSON_PADDING readable bytes).
class MemoryLines {
public:
    explicit MemoryLines(std::string_view text) : text_(text) {}
    bool next(std::string_view& line);

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// simdjson's kernel for this CPU: the byte-wide work of every parse (finding the structure,
// checking UTF-8, unescaping strings) is done by the implementation libsimdjson picks at run time
// ("haswell" on AVX2 machines, "fallback" on the oldest), or the one SIMDJSON_FORCE_IMPLEMENTATION
// names. The On Demand walk compiled into our code is scalar whatever the flags, so building it
// for AVX2 gains nothing and the package stays generic x86-64.
std::string_view kernel();
// Names of the kernels this CPU can run, best first.
std::vector<std::string> runnable_kernels();
// Parsers that have not parsed yet use the kernel of that name from now on; false, changing
// nothing, when there is none or this CPU cannot run it. For comparing kernels in tests and benches.
bool use_kernel(std::string_view name);

// A JSON line as an object: parse(), then walk the object's fields once, in order, then ask
// finished() whether the line held exactly that one object.
class LineParser {
public:
    // False when the line is not valid JSON, not valid UTF-8, or not an object.
    bool parse(std::string_view padded_line, ondemand::object& out);
    // Call after the object was walked to its end: false when anything follows it.
    bool finished();

private:
    ondemand::parser parser_;
    ondemand::document doc_;
};

// A key as written when it holds no escape (the usual case), without copying it.
inline bool plain_key(ondemand::field& field, std::string_view& key) {
    const char* start = field.key().raw();
    const char* p = start;
    // The key was validated as a closed string, so its closing quote is there.
    while (*p != '"') {
        if (*p == '\\') return false;
        ++p;
    }
    key = std::string_view(start, static_cast<std::size_t>(p - start));
    return true;
}

// Calls f(key, value) for every field; f returns false to stop with failure. False on any
// JSON error, including a line cut short.
template <class F>
bool for_each_field(ondemand::object& obj, F&& f) {
    for (auto field_result : obj) {
        ondemand::field field;
        if (std::move(field_result).get(field)) return false;
        std::string_view key;
        if (!plain_key(field, key) && field.unescaped_key().get(key)) return false;
        ondemand::value value = field.value();
        if (!f(key, value)) return false;
    }
    return true;
}

// A token count: absent or null is 0; a whole number 0..MAX_TOKEN_COUNT; anything else is bad.
struct Count {
    std::int64_t value = 0;
    bool bad = false;
};
Count read_count(ondemand::value& v);

enum class Kind { Null, String, Number, Bool, Object, Array, Bad };
Kind kind_of(ondemand::value& v);

// The value if it is a string; nullopt for any other kind (or on error).
std::optional<std::string_view> read_string(ondemand::value& v);

// A scalar id of any kind, not copied: 's' with the unescaped text for strings, 'n' or 'b' with
// the literal for numbers and booleans; tag 0 for null, containers and errors. The text lives
// until the next parse.
struct ScalarRef {
    char tag = 0;
    std::string_view text;
    explicit operator bool() const { return tag != 0; }
};
ScalarRef scalar_ref(ondemand::value& v);

// A key for comparing scalar ids of any kind; nullopt for null, containers and errors.
std::optional<std::string> scalar_key(ondemand::value& v);

// Key comparison that the compiler can inline for a literal.
inline bool eq(std::string_view key, std::string_view literal) {
    return key.size() == literal.size() && std::memcmp(key.data(), literal.data(), key.size()) == 0;
}

// Text keys to small numbers, for the reply keys of a long log: open addressing over a
// power-of-two table, the keys' bytes in one arena.
class KeyIndex {
public:
    // The value stored for `key`, or nullptr.
    std::uint32_t* find(std::string_view key);
    // Stores `value` for a key that is not there yet; returns where its bytes are kept.
    std::uint32_t insert(std::string_view key, std::uint32_t value);
    // A key's bytes, from the offset insert() returned.
    std::string_view stored(std::uint32_t offset, std::uint32_t length) const {
        return std::string_view(arena_.data() + offset, length);
    }
    std::size_t size() const { return count_; }
    // Room for about `keys` keys of about `key_bytes` bytes each without regrowing.
    void reserve(std::size_t keys, std::size_t key_bytes);

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        std::uint32_t value = 0;
        bool used = false;
    };
    std::size_t probe(std::string_view key, std::uint64_t hash) const;
    void grow();
    void rehash(std::size_t size);

    std::vector<Slot> slots_;
    std::string arena_;
    std::size_t count_ = 0;
};

// Whether `haystack` holds `needle` (a cheap test before parsing).
bool contains(std::string_view haystack, std::string_view needle);

// Whole-line blank test (spaces, tabs, CR).
bool is_blank(std::string_view line);

}  // namespace kestrova::util::jsonl
