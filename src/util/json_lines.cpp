/*
 * Reads JSON-lines logs and gives the helpers to pick values out of them. LineReader slides a
 * fixed buffer over the file: next() looks for a line end and calls fill() when it has none, and a
 * line too big for the buffer is tracked by file offset and read again by emit_long(). LineParser
 * opens one such line as an object whose values kind_of() and the read functions check as they
 * take them. KeyIndex maps text keys to numbers, and contains() is a quick filter to run before
 * parsing.
 */
#include "util/json_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova::util::jsonl {
namespace {

constexpr std::size_t CHUNK = 1024 * 1024;

}  // namespace

// When the open fails the buffer stays empty and next() returns false at once; read_failed() is
// false then too, so only is_open() tells.
LineReader::LineReader(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) buf_.resize(CHUNK + simdjson::SIMDJSON_PADDING);
    note_memory();
}

// For "ab\ncd\n" and begin 3, reading starts at the "\n" in byte 2, the skipped part is empty and
// "cd" is handed out. For begin 4 it starts at the "c", and "cd" is skipped as the earlier range's
// line.
LineReader::LineReader(const std::filesystem::path& path, std::uint64_t begin, std::uint64_t end) : LineReader(path) {
    limit_ = end;
    if (fd_ < 0 || begin == 0) return;
    // Start one byte early: if that byte ends a line, the range starts on a line of its own.
    pos_ = begin - 1;
    skip_partial_ = true;
}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

void LineReader::note_memory() { peak_bytes_ = std::max(peak_bytes_, buf_.capacity() + long_line_.capacity()); }

// Called only when the unread bytes hold no "\n". Returns true at the end of the file as well,
// with eof_ set, so that next() can hand out a last line without a line break.
bool LineReader::fill() {
    const std::size_t capacity = buf_.size() - simdjson::SIMDJSON_PADDING;
    if (long_start_) {
        // Everything held belongs to the long line, whose start is remembered: drop it.
        pos_ += end_;
        begin_ = end_ = scanned_ = 0;
    } else {
        if (begin_ > 0) {
            // Moves the unfinished line to the front to make room. scanned_ counts from begin_, so
            // it stays right.
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            pos_ += begin_;
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == capacity) {
            // One line fills the buffer: note where it started and measure the rest as it passes.
            long_start_ = pos_;
            pos_ += end_;
            end_ = scanned_ = 0;
        }
    }
    for (;;) {
        // Reads at an explicit offset and stops short of the padding, which must stay readable
        // behind the last line.
        ssize_t n = ::pread(fd_, buf_.data() + end_, capacity - end_, static_cast<off_t>(pos_ + end_));
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            eof_ = true;
            return true;
        }
        if (errno == EINTR) continue;
        failed_ = true;
        return false;
    }
}

// Hands out the line at [start, start + length) of the buffer unless it is past the range.
bool LineReader::emit(std::size_t start, std::size_t length, std::string_view& line) {
    if (pos_ + start >= limit_) {
        // Counts as a normal end: eof_ keeps read_failed() false, and emptying the buffer makes
        // later calls return false.
        eof_ = true;
        begin_ = end_;
        return false;
    }
    line = std::string_view(buf_.data() + start, length);
    return true;
}

bool LineReader::emit_long(std::uint64_t start, std::uint64_t length, std::string_view& line) {
    if (start >= limit_) {
        eof_ = true;
        begin_ = end_;
        return false;
    }
    long_line_.resize(static_cast<std::size_t>(length) + simdjson::SIMDJSON_PADDING);
    note_memory();
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd_, long_line_.data() + got, static_cast<std::size_t>(length) - got,
                            static_cast<off_t>(start + got));
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // The file changed under us (cut short) or cannot be read: stop as on a read error.
            failed_ = true;
            // The last line of a file arrives here with eof_ set, and read_failed() reports an
            // error only while it is clear.
            eof_ = false;
            return false;
        }
    }
    line = std::string_view(long_line_.data(), static_cast<std::size_t>(length));
    return true;
}

bool LineReader::next(std::string_view& line) {
    if (fd_ < 0 || failed_) return false;
    // Swapping with an empty vector gives the memory back, which clear() would not. This ends the
    // life of the previous long line's view.
    if (!long_line_.empty()) std::vector<char>().swap(long_line_);
    for (;;) {
        const char* base = buf_.data();
        const void* nl = end_ > begin_ + scanned_
                             ? std::memchr(base + begin_ + scanned_, '\n', end_ - begin_ - scanned_)
                             : nullptr;
        if (nl || eof_) {
            // A line ends here: at the "\n", or at the end of the file.
            const std::size_t at = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : end_;
            // Nothing is left after the last "\n", so a file that ends in one yields no extra
            // empty line.
            if (!nl && end_ == begin_ && !long_start_) return false;
            const std::uint64_t start = long_start_ ? *long_start_ : pos_ + begin_;
            // Both ends are file offsets, so this holds for long lines too. A line from offset 0
            // to a "\n" at 1500000 fills the 1048576-byte buffer once; if the next read reaches
            // the "\n", at is 451424 and length is 1500000.
            const std::uint64_t length = pos_ + at - start;
            const bool outgrew = long_start_.has_value();
            const std::size_t in_buffer = begin_;
            const bool partial = skip_partial_;
            long_start_.reset();
            skip_partial_ = false;
            begin_ = nl ? at + 1 : end_;
            scanned_ = 0;
            // Comes before the size check, so an over-long line of the earlier range is not
            // counted here.
            if (partial) {
                if (nl) continue;
                return false;
            }
            if (length > MAX_LINE_BYTES) {
                ++passed_over_;
                if (nl) continue;
                return false;
            }
            // The start of such a line has already been dropped from buf_.
            if (outgrew) return emit_long(start, length, line);
            return emit(in_buffer, static_cast<std::size_t>(length), line);
        }
        // Keeps the next pass from searching these bytes again.
        scanned_ = end_ - begin_;
        if (!fill()) return false;
    }
}

bool MemoryLines::next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    std::size_t nl = text_.find('\n', pos_);
    if (nl == std::string_view::npos) nl = text_.size();
    line = text_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    // An over-long line comes back as an empty one, where LineReader leaves it out.
    if (line.size() > MAX_LINE_BYTES) line = {};
    return true;
}

std::string_view kernel() {
    const simdjson::implementation* impl = simdjson::get_active_implementation();
    return impl->name();
}

std::vector<std::string> runnable_kernels() {
    std::vector<std::string> names;
    for (const simdjson::implementation* impl : simdjson::get_available_implementations())
        if (impl->supported_by_runtime_system()) names.push_back(impl->name());
    return names;
}

bool use_kernel(std::string_view name) {
    const simdjson::implementation* impl = simdjson::get_available_implementations()[name];
    if (!impl || !impl->supported_by_runtime_system()) return false;
    simdjson::get_active_implementation() = impl;
    return true;
}

// The view promises simdjson the padding, so the caller must really have it behind the line. The
// simdjson calls return an error code, where nonzero means failure. Errors deeper in the line only
// show while the fields are walked.
bool LineParser::parse(std::string_view padded_line, ondemand::object& out) {
    simdjson::padded_string_view view(padded_line.data(), padded_line.size(),
                                      padded_line.size() + simdjson::SIMDJSON_PADDING);
    if (parser_.iterate(view).get(doc_)) return false;
    return !doc_.get_object().get(out);
}

bool LineParser::finished() {
    const char* at = nullptr;
    return doc_.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
}

Kind kind_of(ondemand::value& v) {
    ondemand::json_type t;
    if (v.type().get(t)) return Kind::Bad;
    switch (t) {
        case ondemand::json_type::null: {
            bool is_null = false;
            // The type is told from the first letter alone, so the full spelling is checked here.
            if (v.is_null().get(is_null) || !is_null) return Kind::Bad;
            return Kind::Null;
        }
        case ondemand::json_type::string:
            return Kind::String;
        case ondemand::json_type::number:
            return Kind::Number;
        case ondemand::json_type::boolean:
            return Kind::Bool;
        case ondemand::json_type::object:
            return Kind::Object;
        case ondemand::json_type::array:
            return Kind::Array;
    }
    return Kind::Bad;
}

Count read_count(ondemand::value& v) {
    Count c;
    std::int64_t n = 0;
    if (!v.get_int64().get(n)) {
        if (!tokens_in_bounds(n))
            c.bad = true;
        else
            c.value = n;
        return c;
    }
    // Not a whole number that fits: only null is allowed (as 0).
    c.bad = kind_of(v) != Kind::Null;
    return c;
}

std::optional<std::string_view> read_string(ondemand::value& v) {
    if (kind_of(v) != Kind::String) return std::nullopt;
    std::string_view s;
    if (v.get_string().get(s)) return std::nullopt;
    return s;
}

ScalarRef scalar_ref(ondemand::value& v) {
    switch (kind_of(v)) {
        case Kind::String: {
            std::string_view s;
            if (v.get_string().get(s)) return {};
            return {'s', s};
        }
        case Kind::Number: {
            double check = 0;
            // The literal is taken before get_double() consumes the value. The double only proves
            // the number valid: keeping the text saves long ids from rounding, and 1 and 1.0 stay
            // different.
            std::string_view raw = v.raw_json_token();
            if (v.get_double().get(check)) return {};
            while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r' || raw.back() == '\n'))
                raw.remove_suffix(1);
            return {'n', raw};
        }
        case Kind::Bool: {
            bool b = false;
            if (v.get_bool().get(b)) return {};
            return {'b', b ? std::string_view("true") : std::string_view("false")};
        }
        default:
            return {};
    }
}

std::optional<std::string> scalar_key(ondemand::value& v) {
    ScalarRef r = scalar_ref(v);
    if (!r) return std::nullopt;
    // The tag keeps kinds apart: the string "1" becomes s1 and the number 1 becomes n1.
    std::string key(1, r.tag);
    key.append(r.text);
    return key;
}

// Returns the slot that holds the key, or the free one where it belongs. The table must not be
// empty, its size must be a power of two for the mask, and the search ends only because insert()
// keeps half the slots free.
std::size_t KeyIndex::probe(std::string_view key, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    for (;;) {
        const Slot& slot = slots_[i];
        if (!slot.used) return i;
        if (slot.hash == hash && slot.length == key.size() &&
            std::memcmp(arena_.data() + slot.offset, key.data(), key.size()) == 0)
            return i;
        i = (i + 1) & mask;
    }
}

void KeyIndex::reserve(std::size_t keys, std::size_t key_bytes) {
    arena_.reserve(keys * key_bytes);
    // For 3000 keys the size doubles from 1024 to 8192, the first that is at least 6000. A table
    // is never shrunk.
    std::size_t want = 1024;
    while (want < keys * 2) want *= 2;
    if (want > slots_.size()) rehash(want);
}

void KeyIndex::grow() { rehash(slots_.empty() ? 1024 : slots_.size() * 2); }

void KeyIndex::rehash(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    const std::size_t mask = slots_.size() - 1;
    // The keys are distinct, so the first free slot will do without comparing. The arena is
    // untouched: offsets from insert() stay valid, but pointers from find() do not.
    for (const Slot& slot : old) {
        if (!slot.used) continue;
        std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
        while (slots_[i].used) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

std::uint32_t* KeyIndex::find(std::string_view key) {
    if (slots_.empty()) return nullptr;
    Slot& slot = slots_[probe(key, std::hash<std::string_view>{}(key))];
    return slot.used ? &slot.value : nullptr;
}

std::uint32_t KeyIndex::insert(std::string_view key, std::uint32_t value) {
    // Grows before probing, since growing moves the slots. 1024 slots take 512 keys; the next
    // insert doubles them.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = std::hash<std::string_view>{}(key);
    Slot& slot = slots_[probe(key, hash)];
    // A known key gets the new value and keeps its first copy in the arena.
    if (slot.used) {
        slot.value = value;
        return slot.offset;
    }
    slot = Slot{hash, static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(key.size()), value, true};
    arena_.append(key);
    ++count_;
    return slot.offset;
}

bool contains(std::string_view haystack, std::string_view needle) {
    const std::size_t n = needle.size();
#if defined(__SSE2__)
    // Test two inner bytes of the needle at sixteen positions at once; only where both match
    // is the whole needle compared. Quotes are too common in JSON to be the bytes tested.
    if (n >= 4 && haystack.size() >= n + 16) {
        const std::size_t a = 1, b = n - 2;
        const __m128i first = _mm_set1_epi8(needle[a]);
        const __m128i last = _mm_set1_epi8(needle[b]);
        const char* d = haystack.data();
        std::size_t i = 0;
        // The bound covers a full compare at the last of the sixteen positions, which ends at i +
        // 15 + n.
        for (; i + n + 15 <= haystack.size(); i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + a));
            __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + b));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, first), _mm_cmpeq_epi8(y, last))));
            while (mask) {
                unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
                if (std::memcmp(d + i + bit, needle.data(), n) == 0) return true;
                // Clears the lowest set bit, moving on to the next candidate.
                mask &= mask - 1;
            }
        }
        // Fewer than sixteen start positions are left, too few for another block.
        return ::memmem(d + i, haystack.size() - i, needle.data(), n) != nullptr;
    }
#endif
    return ::memmem(haystack.data(), haystack.size(), needle.data(), n) != nullptr;
}

// An empty line counts as blank.
bool is_blank(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
    return true;
}

}  // namespace kestrova::util::jsonl
