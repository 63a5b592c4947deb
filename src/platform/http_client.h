// The one HTTP client (libcurl): a GET, or a POST of a JSON body with a time limit, certificates verified,
// no redirects followed, and a rule that keeps bearer tokens off plain HTTP to other machines.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

namespace kestrova::platform {

struct HttpResponse {
    long status = 0;
    std::string body;
};

// The request could not be completed: no connection, the time limit, a TLS failure, or (from
// post_json_checked) an error status. `status` is 0 when no answer came.
class HttpError : public std::runtime_error {
public:
    HttpError(const std::string& what, long status = 0) : std::runtime_error(what), status_(status) {}
    long status() const { return status_; }

private:
    long status_;
};

using Headers = std::map<std::string, std::string>;

// POSTs `body` with Content-Type application/json and `headers`; returns any answer, whatever
// its status. Throws HttpError when no answer arrives within `timeout_seconds`. Header values
// never appear in an error's text.
HttpResponse post_json(const std::string& url, const std::string& body, const Headers& headers,
                       double timeout_seconds);
// As post_json, but a status outside 2xx is an HttpError "HTTP Error <status>: <reason>".
HttpResponse post_json_checked(const std::string& url, const std::string& body, const Headers& headers,
                               double timeout_seconds);

// GETs `url`; returns any answer, whatever its status. Throws HttpError when none arrives within
// `timeout_seconds`.
HttpResponse get(const std::string& url, double timeout_seconds);

// The error a checked request raises for `status`.
HttpError status_error(long status);

// Whether the URL's host is this machine: localhost, 127.0.0.0/8 or ::1.
bool is_loopback_url(const std::string& url);
// https://, or http:// to this machine: the only bases a secret may be sent to.
bool is_safe_base_url(const std::string& url);

}  // namespace kestrova::platform
