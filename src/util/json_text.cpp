/*
 * Writes JSON values to text and reads outside text back into values. json_text() drives the
 * recursive write(), which appends to one string, sending strings and keys through write_string()
 * and finite doubles through float_text(). In the other direction parse_json() has json_too_deep()
 * scan the raw characters before the parser builds anything. json_error_place() parses again with
 * exceptions on, because the exception carries the byte offset that it turns into a line and
 * column.
 */
#include "util/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "util/text.h"

namespace kestrova::util {
namespace {

const char* HEX = "0123456789abcdef";

void append_u(std::string& out, unsigned v) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(v >> shift) & 0xF];
}

void write_string(std::string& out, std::string_view s) {
    out += '"';
    size_t pos = 0;
    while (pos < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
            ++pos;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; ++pos; continue;
            case '\\': out += "\\\\"; ++pos; continue;
            case '\n': out += "\\n"; ++pos; continue;
            case '\r': out += "\\r"; ++pos; continue;
            case '\t': out += "\\t"; ++pos; continue;
            case '\b': out += "\\b"; ++pos; continue;
            case '\f': out += "\\f"; ++pos; continue;
            default: break;
        }
        char32_t cp;
        if (!decode_utf8(s, pos, cp)) cp = 0xFFFD;
        // Four hex digits cannot hold these, so the 20 bits left after the subtraction are split
        // into two halves. U+1F600 leaves 0xF600: the upper ten bits give 0xD83D, the lower ten
        // 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u(out, 0xD800 + static_cast<unsigned>(cp >> 10));
            append_u(out, 0xDC00 + static_cast<unsigned>(cp & 0x3FF));
        } else {
            append_u(out, static_cast<unsigned>(cp));
        }
    }
    out += '"';
}

// Calls itself for nested values, so stack use grows with nesting. A throw from deep inside leaves
// `out` half written; json_text() keeps that string local, so its caller never sees the fragment.
void write(std::string& out, const Json& v, KeyOrder order) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        // Kept apart from the signed case because values above INT64_MAX fit only the unsigned
        // type.
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case Json::value_t::number_float:
            // "Infinity" or "NaN" is no JSON: a reader would refuse the whole text.
            if (!std::isfinite(v.get<double>())) throw NonFiniteNumber("a number that is not finite cannot be written as JSON");
            out += float_text(v.get<double>());
            return;
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                write(out, item, order);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            // Pointers spare a copy of the members and allow sorting without touching `v`. They
            // stay good because nothing changes `v` during the call.
            std::vector<std::pair<const std::string*, const Json*>> items;
            items.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
            // Compares keys byte by byte, so "B" sorts before "a". `order` is passed down, which
            // sorts nested objects as well.
            if (order == KeyOrder::Sorted)
                std::stable_sort(items.begin(), items.end(),
                                 [](const auto& a, const auto& b) { return *a.first < *b.first; });
            out += '{';
            bool first = true;
            for (const auto& [key, value] : items) {
                if (!first) out += ", ";
                first = false;
                write_string(out, *key);
                out += ": ";
                write(out, *value, order);
            }
            out += '}';
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: out += "null"; return;
    }
}

}  // namespace

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    // Shortest digits and exponent first, then lay them out the way Python's repr does:
    // positional for exponents -4..15, scientific otherwise.
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double.
    // 1234.5 gives "1.2345e+03", from which the code takes the digits "12345" and the exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // The sign is taken off so that the first digit sits at index 0, and is put back in front of
    // the result. Negative zero keeps it and becomes "-0.0".
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    size_t e = sci.find('e');
    int exp = std::stoi(sci.substr(e + 1));
    std::string mant = sci.substr(0, e);
    std::string digs;
    for (char c : mant)
        if (c != '.') digs += c;
    std::string out = neg ? "-" : "";
    if (exp < -4 || exp >= 16) {
        out += digs.substr(0, 1);
        if (digs.size() > 1) out += "." + digs.substr(1);
        char eb[16];
        // At least two exponent digits: 1.5e-7 has the digits "15" and becomes "1.5e-07", while
        // 1e100 keeps all three in "1e+100".
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += eb;
    } else if (exp < 0) {
        // An exponent of -4 needs three zeros after the point: 0.00012 has the digits "12" and
        // becomes "0." + "000" + "12".
        out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digs;
    } else {
        // The number of digits before the point. 100.0 has the one digit "1" and exponent 2, so
        // two zeros are added to make "100.0"; 1234.5 has more than four digits and is split after
        // the fourth.
        size_t int_len = static_cast<size_t>(exp) + 1;
        if (digs.size() <= int_len) {
            out += digs + std::string(int_len - digs.size(), '0') + ".0";
        } else {
            out += digs.substr(0, int_len) + "." + digs.substr(int_len);
        }
    }
    return out;
}

std::string json_text(const Json& value, KeyOrder order) {
    std::string out;
    write(out, value, order);
    return out;
}

bool json_too_deep(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash covers just the next character. In "\\" the second backslash is used up
            // by the first, so the quote after it does end the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a `max_depth` of 1, "[[1]]" is refused at its second bracket; the rest is not
            // read.
            if (++depth > max_depth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

const Json& member(const Json& value, std::string_view key) {
    // One shared null that outlives the call, so a reference can be returned when nothing is
    // found. A found member lives inside `value`, and its reference is good only as long as
    // `value` is alive and unchanged.
    static const Json none;
    if (!value.is_object()) return none;
    const auto it = value.find(key);
    return it == value.end() ? none : *it;
}

std::optional<Json> parse_json(std::string_view text, int max_depth) {
    if (json_too_deep(text, max_depth)) return std::nullopt;
    // The last argument turns exceptions off: bad text comes back as a discarded value, which the
    // next line turns into nullopt.
    auto doc = Json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

std::string json_error_place(std::string_view text) {
    try {
        const auto doc = Json::parse(text.begin(), text.end());
        if (doc.is_discarded()) return "";
    } catch (const Json::parse_error& e) {
        // `byte` counts from 1, and at the end of input it lies one past the text. For "[1," it is
        // 4, so `at` is 3 and the result begins "1:4". The checks keep 0 from wrapping round and
        // the loop inside the text.
        const std::size_t at = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < at; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        return std::to_string(line) + ":" + std::to_string(column) + ": " +
               (e.byte > text.size() ? "the file ends before its JSON does" : "not valid JSON here");
    } catch (const std::exception&) {
    }
    return "";
}

}  // namespace kestrova::util
