// Streaming reads of the assistants' JSON-lines logs: one line at a time, each parsed on its own
// with simdjson's on-demand API, so a bad line costs that line only.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::usage::detail {

namespace ondemand = simdjson::ondemand;

// Longer lines are passed over without being held in memory.
inline constexpr std::size_t MAX_LINE_BYTES = 16 * 1024 * 1024;
// A token count above this is not a real figure; the line carrying it is passed over.
inline constexpr std::int64_t MAX_TOKEN_COUNT = 1'000'000'000'000;

// Reads a file line by line in fixed chunks. Every line handed out is followed in memory by at
// least SIMDJSON_PADDING readable bytes, so it can be parsed in place.
class LineReader {
public:
    explicit LineReader(const std::filesystem::path& path);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // The next line without its "\n"; false at the end of the file or on a read error.
    bool next(std::string_view& line);
    // How many over-long lines were passed over so far.
    std::size_t passed_over() const { return passed_over_; }

private:
    bool fill();

    int fd_ = -1;
    std::vector<char> buf_;
    std::size_t begin_ = 0;  // start of unread data
    std::size_t end_ = 0;    // end of data read so far
    std::size_t scanned_ = 0;  // bytes after begin_ already known to hold no "\n"
    bool eof_ = false;
    bool discarding_ = false;  // inside an over-long line
    std::size_t passed_over_ = 0;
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

// Calls f(key, value) for every field; f returns false to stop with failure. False on any
// JSON error, including a line cut short.
template <class F>
bool for_each_field(ondemand::object& obj, F&& f) {
    for (auto field_result : obj) {
        ondemand::field field;
        if (std::move(field_result).get(field)) return false;
        std::string_view key;
        if (field.unescaped_key().get(key)) return false;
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

// A key for comparing scalar ids of any kind: "s" + text for strings, "n"/"b" + the literal for
// numbers and booleans; nullopt for null, containers and errors.
std::optional<std::string> scalar_key(ondemand::value& v);

// Whether `haystack` holds `needle` (a cheap test before parsing).
bool contains(std::string_view haystack, std::string_view needle);

// Whole-line blank test (spaces, tabs, CR).
bool is_blank(std::string_view line);

}  // namespace kestrova::usage::detail
