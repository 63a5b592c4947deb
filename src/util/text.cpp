/*
 * Text helpers for UTF-8, log and CSV output, numbers and host names. decode_utf8() is the core of
 * the UTF-8 part: is_valid_utf8() and sanitize_utf8() step through a string with it, relying on
 * `pos` moving forward whether or not decoding succeeds. The other functions stand alone and keep
 * no state between calls.
 */
#include "util/text.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>

namespace kestrova::util {

// `pos` must be below s.size(), as the first byte is read unchecked. On failure `cp` is left
// unset, so callers must look at the result first.
bool decode_utf8(std::string_view s, size_t& pos, char32_t& cp) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        cp = b0;
        ++pos;
        return true;
    }
    int len;
    char32_t v;
    // The narrowed ranges refuse longer spellings than needed (after 0xE0 and 0xF0), surrogates
    // (after 0xED) and values above U+10FFFF (after 0xF4). Lead bytes 0xC0 and 0xC1 could only
    // start such longer spellings and match no branch.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        v = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        v = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        v = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return false;
    }
    size_t i = pos + 1;
    for (int k = 1; k < len; ++k, ++i) {
        if (i >= s.size()) {
            pos = i;
            return false;
        }
        unsigned char b = byte(i);
        unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            // Stops at the offending byte without consuming it, since it may start a character: E2
            // 82 41 fails once, and the next call reads "A".
            pos = i;
            return false;
        }
        // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        v = (v << 6) | (b & 0x3F);
    }
    pos = i;
    cp = v;
    return true;
}

bool is_valid_utf8(std::string_view s) {
    size_t pos = 0;
    char32_t cp;
    while (pos < s.size()) {
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!decode_utf8(s, pos, cp)) return false;
    }
    return true;
}

// Does not check `cp`; surrogates and values above U+10FFFF must be kept out by the caller.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string sanitize_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    size_t pos = 0;
    while (pos < s.size()) {
        size_t start = pos;
        char32_t cp;
        if (decode_utf8(s, pos, cp))
            out.append(s.substr(start, pos - start));
        else
            out += "\xEF\xBF\xBD";
    }
    return out;
}

std::string escape_controls(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Unsigned, because as a negative char a UTF-8 byte would pass for a control character and
    // index `hex` out of range. Bytes from 0x80 up are copied, which keeps multi-byte characters
    // whole.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Returns a view into `s`, so the text behind it must outlive the result.
std::string_view trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Makes typed variants compare equal: "ab-12 c" and "AB12C" both give "AB12C".
std::string pairing_code_key(std::string_view typed) {
    std::string out;
    for (unsigned char c : typed)
        if (std::isalnum(c)) out += static_cast<char>(std::toupper(c));
    return out;
}

std::string csv_field(std::string_view s) {
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
    std::string out = "\"";
    for (char c : s) {
        // A quote inside a quoted field is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string plain_number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    // A tiny negative such as -0.0000001 rounds to "-0.000000" and is trimmed to "-0"; the sign is
    // dropped here.
    return s == "-0" ? "0" : s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_loopback_host(std::string_view host) {
    const std::string h = ascii_lower(host);
    if (h == "localhost" || h == "::1" || h == "[::1]") return true;
    in_addr v4{};
    return ::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string first_line(std::string text, std::size_t max) {
    if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(nl);
    // The dots count towards `max`: with 10, a line of 12 bytes keeps 7 and gains three dots.
    if (text.size() > max) text = text.substr(0, max - 3) + "...";
    return text;
}

}  // namespace kestrova::util
