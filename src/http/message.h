// A request and an answer as our servers see them. Only what our handlers use: one request per
// connection, a body by length or in chunks, a body packed with gzip or deflate.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_status.h"

namespace kestrova::http {

struct Request {
    std::string method;
    std::string target;  // as sent: the path and the query
    std::string path;    // decoded
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    // The query's parameters, and a form body's: kept apart, so one never stands in for the other.
    std::multimap<std::string, std::string> query;
    std::multimap<std::string, std::string> form;
    std::string body;  // unpacked
    std::string remote_addr;
    int remote_port = 0;
    // Who sent it: the peer, or the client a trusted proxy names.
    std::string client_addr;

    // Names are matched without regard to case; the first one given wins.
    bool has_header(std::string_view name) const;
    std::string get_header_value(std::string_view name) const;
    // The first value given; empty when none.
    bool has_query(const std::string& name) const { return query.count(name) > 0; }
    std::string query_value(const std::string& name) const;
    bool has_form(const std::string& name) const { return form.count(name) > 0; }
    std::string form_value(const std::string& name) const;
};

struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Adds a header (a second Set-Cookie is a second header); CR and LF are cut from both.
    void set_header(std::string_view name, std::string_view value);
    void set_content(std::string content, std::string_view content_type);
    bool has_header(std::string_view name) const;
    // No answer at all: the connection closes without a word.
    void drop() { dropped = true; }
    bool dropped = false;
};

using platform::status_text;

// "%41+b" → "A b" with `plus_is_space`; a malformed escape is kept as it stands.
std::string url_decode(std::string_view text, bool plus_is_space);

// "a=1&b=%20" into `out`, decoded.
void parse_query(std::string_view query, std::multimap<std::string, std::string>& out);

// Unpacks a gzip or zlib ("deflate") body; nullopt when it is not one or would unpack past
// `max_size` (`too_big` then says which).
std::optional<std::string> inflate_body(std::string_view packed, std::size_t max_size, bool& too_big);

// The answer as it goes on the wire, its body included unless `head_only`.
std::string serialize_response(const Answer& res, bool head_only = false);

}  // namespace kestrova::http
