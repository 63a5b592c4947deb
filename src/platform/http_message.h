// A request and an answer as our servers see them, and the reading of a request's head. Only
// what our handlers use: one request per connection, a body by length or in chunks, a body
// packed with gzip or deflate.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::platform {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: the path and the query
    std::string path;    // decoded
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    // The query's parameters, then a form body's.
    std::multimap<std::string, std::string> params;
    std::string body;  // unpacked
    std::string remote_addr;
    int remote_port = 0;

    // Names are matched without regard to case; the first one given wins.
    bool has_header(std::string_view name) const;
    std::string get_header_value(std::string_view name) const;
    bool has_param(const std::string& name) const { return params.count(name) > 0; }
    std::string get_param_value(const std::string& name) const;
};

struct HttpAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Adds a header (a second Set-Cookie is a second header); CR and LF are cut from both.
    void set_header(std::string_view name, std::string_view value);
    void set_content(std::string content, std::string_view content_type);
    bool has_header(std::string_view name) const;
};

// The reason phrase of a status ("Not Found"); "Unknown" for ones we never send.
const char* status_text(int status);

// The head of a request, up to and without the blank line that ends it: the request line and the
// headers. nullopt when it is not a request we can read (the answer is then 400).
std::optional<HttpRequest> parse_request_head(std::string_view head);

// "%41+b" → "A b" with `plus_is_space`; a malformed escape is kept as it stands.
std::string url_decode(std::string_view text, bool plus_is_space);

// "a=1&b=%20" into `out`, decoded.
void parse_query(std::string_view query, std::multimap<std::string, std::string>& out);

// Unpacks a gzip or zlib ("deflate") body; nullopt when it is not one or would unpack past
// `max_size` (`too_big` then says which).
std::optional<std::string> inflate_body(std::string_view packed, std::size_t max_size, bool& too_big);

// The answer as it goes on the wire, its body included unless `head_only`.
std::string serialize_response(const HttpAnswer& res, bool head_only = false);

}  // namespace kestrova::platform
