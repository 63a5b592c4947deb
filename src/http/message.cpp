/*
 * Turns the text of an HTTP message into values for handlers, and an Answer back into bytes. Query
 * strings and form bodies take one path: parse_query splits the pairs, url_decode decodes each
 * side, and first_of looks a name up. Headers stay in a vector in the order given, so a lookup is
 * a linear scan with same_name. inflate_body unpacks a body under a size cap, and
 * serialize_response writes the framing headers itself.
 */
#include "http/message.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>


namespace kestrova::http {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as much of b as a is long. The
    // unsigned char parameters matter: std::tolower is undefined for the negative values a plain
    // char may hold.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// NUL is cut as well. "x\r\nB: 1" becomes "xB: 1", so a value cannot start a header line of its
// own.
std::string without_line_breaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\r' && c != '\n' && c != '\0') out += c;
    return out;
}

}  // namespace

bool Request::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

std::string Request::get_header_value(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return {};
}

namespace {
// Unlike header names, these names are matched exactly, case included.
std::string first_of(const std::multimap<std::string, std::string>& m, const std::string& name) {
    auto it = m.lower_bound(name);  // the first of equal keys, as given
    return it == m.end() || it->first != name ? std::string() : it->second;
}
}  // namespace

std::string Request::query_value(const std::string& name) const { return first_of(query, name); }
std::string Request::form_value(const std::string& name) const { return first_of(form, name); }

void Answer::set_header(std::string_view name, std::string_view value) {
    headers.emplace_back(without_line_breaks(name), without_line_breaks(value));
}

void Answer::set_content(std::string content, std::string_view content_type) {
    body = std::move(content);
    // set_header only appends, so the old type has to go first or a second call would send two.
    std::erase_if(headers, [](const auto& h) { return same_name(h.first, "Content-Type"); });
    set_header("Content-Type", content_type);
}

bool Answer::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

std::string url_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text: a "%4" at the very end is copied as it stands.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, 'A'. The output is not scanned again, so "%2541"
                // becomes "%41" and no more.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += plus_is_space && c == '+' ? ' ' : c;
    }
    return out;
}

void parse_query(std::string_view query, std::multimap<std::string, std::string>& out) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        // The text is split before it is decoded, so "%26" stays inside its value. The npos case
        // needs its own branch: npos + 1 wraps to 0 and the loop would never end.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        // Only the first '=' divides: "a=b=c" gives a the value "b=c", while "a" and "a=" both
        // give it an empty one.
        const auto eq = part.find('=');
        out.emplace(url_decode(part.substr(0, eq), true),
                    eq == std::string_view::npos ? std::string() : url_decode(part.substr(eq + 1), true));
    }
}

std::optional<std::string> inflate_body(std::string_view packed, std::size_t max_size, bool& too_big) {
    too_big = false;
    z_stream z{};
    // 15 window bits, +32: gzip or zlib, told by the header.
    if (inflateInit2(&z, 15 + 32) != Z_OK) return std::nullopt;
    std::string out;
    char buf[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        const std::size_t n = sizeof buf - z.avail_out;
        // Checked before appending, so out never grows past max_size; a body of exactly that size
        // passes. With a limit of 20000, a second full buffer makes 32768 and stops the loop.
        if (out.size() + n > max_size) {
            too_big = true;
            break;
        }
        out.append(buf, n);
        if (rc == Z_OK && n == 0 && z.avail_in == 0) break;  // cut short
    }
    inflateEnd(&z);
    // Both tests are needed: the last piece can end the stream and still cross the limit.
    if (rc != Z_STREAM_END || too_big) return std::nullopt;
    return out;
}

std::string serialize_response(const Answer& res, bool head_only) {
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + status_text(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers) {
        // Skipped here because both are written below, from the real body size; a handler's own
        // copy would be a duplicate.
        if (same_name(name, "Content-Length") || same_name(name, "Connection")) continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    // The length is that of the full body even with head_only, as a HEAD answer describes what GET
    // would send.
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!head_only) out += res.body;
    return out;
}

}  // namespace kestrova::http
