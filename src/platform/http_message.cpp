/*
 * Turns the raw text of an HTTP/1.x request into a structured request, undoes compression of a
 * body under a size limit, and writes an answer back out as one string. The head parser splits the
 * request line, decodes the path and the query through the same percent decoder, then collects
 * headers until a blank line; anything malformed gives nullopt rather than a partial request.
 * Header names are compared without regard to case throughout. Answer headers are stripped of line
 * breaks when set, and the serializer relies on that, since it writes them out unchanged.
 */
#include "platform/http_message.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "util/text.h"

namespace kestrova::platform {
namespace {

// The size test must come first: this form of std::equal reads as many characters from `b` as `a`
// has. The lambda takes unsigned char because std::tolower is undefined for negative values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// RFC 9110's token characters: what a method and a header name may be made of.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Gives -1 for a character that is no hex digit, which url_decode takes as a sign to leave the
// escape as it stands.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Drops CR, LF and NUL, so a name or value cannot end its header line and begin another.
std::string without_line_breaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\r' && c != '\n' && c != '\0') out += c;
    return out;
}

}  // namespace

bool HttpRequest::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

// The first match wins when a header is repeated. An absent header and an empty one both give an
// empty string; has_header tells them apart.
std::string HttpRequest::get_header_value(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return {};
}

std::string HttpRequest::get_param_value(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// Appends without replacing, so setting the same name twice sends two lines.
void HttpAnswer::set_header(std::string_view name, std::string_view value) {
    headers.emplace_back(without_line_breaks(name), without_line_breaks(value));
}

void HttpAnswer::set_content(std::string content, std::string_view content_type) {
    body = std::move(content);
    // set_header only appends, so the earlier type has to go first or the answer would carry two.
    std::erase_if(headers, [](const auto& h) { return same_name(h.first, "Content-Type"); });
    set_header("Content-Type", content_type);
}

bool HttpAnswer::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

// The fallback word matters: the HTTP client compares it with "Unknown" and says "error" in its
// place.
const char* status_text(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 417: return "Expectation Failed";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Unknown";
    }
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A cut-off or non-hex escape such
// as "%4" or "%zz" is kept literally. `plus_is_space` is true for query text and false for paths,
// where a plus is an ordinary character.
std::string url_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For "%2F" this is 2 * 16 + 15 = 47, a slash.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += plus_is_space && c == '+' ? ' ' : c;
    }
    return out;
}

// Splits on '&' and '=' before decoding, so an escaped "%26" or "%3D" stays inside its name or
// value. "a=1&&b" yields a with "1" and b with an empty value; "a=b=c" splits at the first '=' and
// gives a the value "b=c". Repeated names are all kept.
void parse_query(std::string_view query, std::multimap<std::string, std::string>& out) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        const auto eq = part.find('=');
        out.emplace(url_decode(part.substr(0, eq), true),
                    eq == std::string_view::npos ? std::string() : url_decode(part.substr(eq + 1), true));
    }
}

std::optional<HttpRequest> parse_request_head(std::string_view head) {
    HttpRequest req;
    auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);

    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed: "GET /a b HTTP/1.1" has a third and is refused.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                           version = line.substr(sp2 + 1);
    if (!is_token(method) || (version != "HTTP/1.1" && version != "HTTP/1.0")) return std::nullopt;
    // Origin form only: a path, then maybe a query; no control characters.
    if (target.empty() || target.front() != '/' ||
        std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; }))
        return std::nullopt;
    req.method = std::string(method);
    req.target = std::string(target);
    const auto q = target.find('?');
    // The query is cut off before decoding, so "%3F" in a path becomes a question mark within the
    // path. `target` keeps the undecoded text.
    req.path = url_decode(target.substr(0, q), false);
    if (q != std::string_view::npos) parse_query(target.substr(q + 1), req.params);

    while (!head.empty()) {
        line_end = head.find("\r\n");
        const std::string_view h = head.substr(0, line_end);
        head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        // The blank line ends the headers; whatever follows it in `head` is ignored.
        if (h.empty()) break;
        const auto colon = h.find(':');
        // No folded lines, no space before the colon, no bare CR or NUL in a value.
        if (colon == std::string_view::npos || !is_token(h.substr(0, colon))) return std::nullopt;
        const std::string_view value = util::trim(h.substr(colon + 1));
        if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos ||
            value.find('\0') != std::string_view::npos)
            return std::nullopt;
        req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
    }
    return req;
}

// `too_big` separates the two failures: true when the output would pass `max_size`, false when the
// data is damaged, cut short or empty. Output of exactly `max_size` bytes is accepted.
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
        // Checked before appending, so `out` never grows past the limit however far the input
        // expands. With a limit of 20000, a first full buffer of 16384 is kept, and a second full
        // one would make 32768 and stops the loop.
        if (out.size() + n > max_size) {
            too_big = true;
            break;
        }
        out.append(buf, n);
        if (rc == Z_OK && n == 0 && z.avail_in == 0) break;  // cut short
    }
    inflateEnd(&z);
    // Both tests are needed: the last chunk can end the stream and still go over the limit.
    if (rc != Z_STREAM_END || too_big) return std::nullopt;
    return out;
}

std::string serialize_response(const HttpAnswer& res, bool head_only) {
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + status_text(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers) {
        // These two are written below from the body itself, so a caller's own values cannot
        // contradict what is sent.
        if (same_name(name, "Content-Length") || same_name(name, "Connection")) continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    // The length is the full body's even when `head_only` leaves the body out, as an answer to
    // HEAD describes what GET would send.
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!head_only) out += res.body;
    return out;
}

}  // namespace kestrova::platform
