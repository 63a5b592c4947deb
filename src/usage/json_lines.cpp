/*
 * Splits JSON-lines text into lines and reads single JSON values from them with simdjson, without
 * exceptions. A line comes either from a file through a growing buffer or from text already in
 * memory, goes to LineParser, and its fields are then sorted by kind_of, on which the typed
 * readers build. Views lead back to shared buffers: a line from LineReader lasts until the next
 * call of next(), and parsed values last until the parser takes another line.
 */
#include "usage/json_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrova::usage::detail {
namespace {

constexpr std::size_t CHUNK = 1024 * 1024;

}  // namespace

LineReader::LineReader(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The padding past the chunk lets simdjson read beyond the last line in place. After a failed
    // open the buffer stays empty, so next() must test fd_ before fill() subtracts the padding
    // from its size.
    if (fd_ >= 0) buf_.resize(CHUNK + simdjson::SIMDJSON_PADDING);
}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() {
    const std::size_t capacity = buf_.size() - simdjson::SIMDJSON_PADDING;
    // Moves the unread tail to the front, which invalidates the line handed out before. With
    // begin_ 700 and end_ 1000, 300 bytes move and end_ becomes 300; scanned_ counts from begin_
    // and stays right.
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity) {
        // One line larger than the buffer: grow, up to the line cap plus one chunk.
        std::size_t grown = std::min(capacity * 2, MAX_LINE_BYTES + CHUNK);
        if (grown <= capacity) return false;
        buf_.resize(grown + simdjson::SIMDJSON_PADDING);
    }
    // Growing comes first because a read into zero room would return 0 and pass for the end of the
    // file.
    const std::size_t room = buf_.size() - simdjson::SIMDJSON_PADDING - end_;
    for (;;) {
        ssize_t n = ::read(fd_, buf_.data() + end_, room);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            eof_ = true;
            // End of file counts as success, so next() loops once more and can hand out a last
            // line that has no newline.
            return true;
        }
        if (errno == EINTR) continue;
        return false;
    }
}

bool LineReader::next(std::string_view& line) {
    if (fd_ < 0) return false;
    for (;;) {
        const char* base = buf_.data();
        // The search resumes after the bytes already scanned, so a line spanning several reads is
        // not searched again from its start.
        const void* nl = end_ > begin_ + scanned_
                             ? std::memchr(base + begin_ + scanned_, '\n', end_ - begin_ - scanned_)
                             : nullptr;
        if (nl) {
            std::size_t at = static_cast<const char*>(nl) - base;
            std::size_t start = begin_;
            // This newline may end a line whose beginning was already dropped; that line was
            // counted then, so only a newly found one raises passed_over_.
            bool skip = discarding_ || at - start > MAX_LINE_BYTES;
            if (skip && !discarding_) ++passed_over_;
            begin_ = at + 1;
            scanned_ = 0;
            discarding_ = false;
            if (skip) continue;
            line = std::string_view(base + start, at - start);
            return true;
        }
        scanned_ = end_ - begin_;
        if (discarding_ || scanned_ > MAX_LINE_BYTES) {
            // Drop the over-long line's bytes as they come.
            if (!discarding_) ++passed_over_;
            discarding_ = true;
            // Emptying the buffer keeps it from growing further, while discarding_ remembers
            // across reads that the next newline still belongs to the dropped line.
            begin_ = end_ = scanned_ = 0;
        }
        if (eof_) {
            if (discarding_ || end_ == begin_) return false;
            if (end_ - begin_ > MAX_LINE_BYTES) {
                ++passed_over_;
                begin_ = end_;
                return false;
            }
            line = std::string_view(base + begin_, end_ - begin_);
            begin_ = end_;
            scanned_ = 0;
            return true;
        }
        if (!fill()) return false;
    }
}

bool MemoryLines::next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    std::size_t nl = text_.find('\n', pos_);
    if (nl == std::string_view::npos) nl = text_.size();
    line = text_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    // An over-long line comes back empty instead of being skipped, so callers see a blank line and
    // go on.
    if (line.size() > MAX_LINE_BYTES) line = {};
    return true;
}

bool LineParser::parse(std::string_view padded_line, ondemand::object& out) {
    // Promises simdjson that SIMDJSON_PADDING readable bytes follow the line; the caller's buffer
    // must really have them.
    simdjson::padded_string_view view(padded_line.data(), padded_line.size(),
                                      padded_line.size() + simdjson::SIMDJSON_PADDING);
    if (parser_.iterate(view).get(doc_)) return false;
    return !doc_.get_object().get(out);
}

bool LineParser::finished() {
    const char* at = nullptr;
    // Parsing is lazy, so text after the object, as in `{"a":1} x`, shows up only here, once the
    // fields have been walked.
    return doc_.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
}

Kind kind_of(ondemand::value& v) {
    ondemand::json_type t;
    if (v.type().get(t)) return Kind::Bad;
    switch (t) {
        case ondemand::json_type::null: {
            // The type is judged from the first character alone, so a misspelt null is caught by
            // reading it.
            bool is_null = false;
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
    switch (kind_of(v)) {
        case Kind::Null:
            return c;
        case Kind::Number: {
            ondemand::number_type nt;
            std::int64_t n = 0;
            // Rejects 2.0 and -1, as well as integers too big for int64, which simdjson reports as
            // another number type. A null is not bad and leaves the Count as constructed.
            if (v.get_number_type().get(nt) || nt != ondemand::number_type::signed_integer || v.get_int64().get(n) ||
                n < 0 || n > MAX_TOKEN_COUNT) {
                c.bad = true;
                return c;
            }
            c.value = n;
            return c;
        }
        default:
            c.bad = true;
            return c;
    }
}

std::optional<std::string_view> read_string(ondemand::value& v) {
    if (kind_of(v) != Kind::String) return std::nullopt;
    std::string_view s;
    if (v.get_string().get(s)) return std::nullopt;
    return s;
}

std::optional<std::string> scalar_key(ondemand::value& v) {
    switch (kind_of(v)) {
        case Kind::String: {
            std::string_view s;
            if (v.get_string().get(s)) return std::nullopt;
            // The prefix keeps kinds apart: the string "1" gives s1 and the number 1 gives n1.
            // Numbers keep their spelling, so 1 and 1.0 are different keys.
            std::string key = "s";
            key.append(s);
            return key;
        }
        case Kind::Number: {
            std::string_view raw = v.raw_json_token();
            while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r' || raw.back() == '\n'))
                raw.remove_suffix(1);
            double check = 0;
            // Read only to prove the token is a valid number; the key uses the raw text.
            if (v.get_double().get(check)) return std::nullopt;
            std::string key = "n";
            key.append(raw);
            return key;
        }
        case Kind::Bool: {
            bool b = false;
            if (v.get_bool().get(b)) return std::nullopt;
            return std::string(b ? "btrue" : "bfalse");
        }
        default:
            return std::nullopt;
    }
}

bool contains(std::string_view haystack, std::string_view needle) {
    return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

bool is_blank(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
    return true;
}

}  // namespace kestrova::usage::detail
