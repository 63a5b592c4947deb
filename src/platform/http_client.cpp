#include "platform/http_client.h"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "config/version.h"
#include "util/text.h"

namespace kestrova::platform {
namespace {

// Scheme (lower case) and host of an absolute URL, read by curl's own URL parser, the one that
// then connects; empty when it is no such URL.
std::pair<std::string, std::string> scheme_and_host(const std::string& url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    auto part = [&](CURLUPart which) {
        char* text = nullptr;
        if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK || !text) return std::string();
        std::string out(text);
        curl_free(text);
        return out;
    };
    return {util::ascii_lower(part(CURLUPART_SCHEME)), util::ascii_lower(part(CURLUPART_HOST))};
}

// The account service can tell agent versions apart in its access log.
const std::string USER_AGENT = std::string("kestrova/") + build_config::VERSION;

// No answer of the account service comes near this; a bigger one is cut off, not kept in memory.
constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;

size_t collect(char* data, size_t size, size_t count, void* out) {
    auto* body = static_cast<std::string*>(out);
    if (body->size() + size * count > MAX_ANSWER_BYTES) return 0;  // curl stops with a write error
    body->append(data, size * count);
    return size * count;
}

std::string reason(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "error";
    }
}

}  // namespace

bool is_loopback_url(const std::string& url) {
    const auto host = scheme_and_host(url).second;
    return !host.empty() && util::is_loopback_host(host);
}

bool is_safe_base_url(const std::string& url) {
    auto [scheme, host] = scheme_and_host(url);
    if (host.empty()) return false;
    return scheme == "https" || (scheme == "http" && is_loopback_url(url));
}

namespace {

// One request on `h`, whose method, body and headers are set; the rest is the same for all.
HttpResponse perform(CURL* h, const std::string& url, double timeout_seconds) {
    HttpResponse response;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_seconds * 1000));
    curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_WRITE_ERROR) throw HttpError("the answer is larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes");
    if (rc != CURLE_OK) throw HttpError(error[0] ? error : curl_easy_strerror(rc));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

std::unique_ptr<CURL, void (*)(CURL*)> new_request() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw HttpError("cannot start an HTTP request");
    return curl;
}

}  // namespace

HttpResponse post_json(const std::string& url, const std::string& body, const Headers& headers,
                       double timeout_seconds) {
    auto curl = new_request();
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(list, curl_slist_free_all);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    return perform(h, url, timeout_seconds);
}

HttpResponse get(const std::string& url, double timeout_seconds) {
    auto curl = new_request();
    return perform(curl.get(), url, timeout_seconds);
}

HttpResponse post_json_checked(const std::string& url, const std::string& body, const Headers& headers,
                               double timeout_seconds) {
    auto r = post_json(url, body, headers, timeout_seconds);
    if (r.status < 200 || r.status >= 300) throw status_error(r.status);
    return r;
}

HttpError status_error(long status) {
    return HttpError("HTTP Error " + std::to_string(status) + ": " + reason(status), status);
}

}  // namespace kestrova::platform
