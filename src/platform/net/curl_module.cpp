// The network module: libcurl behind the small interface of module.h. It uses nothing of the
// program that loads it, so any of our executables (tests included) can load it.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/net/module.h"

namespace {

using kestrova::platform::net::Answer;
using kestrova::platform::net::Request;

struct Sink {
    std::string* body;
    std::size_t cap;
    bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
    auto* sink = static_cast<Sink*>(out);
    if (sink->body->size() + size * count > sink->cap) {
        sink->too_large = true;
        return 0;  // curl stops with a write error
    }
    sink->body->append(data, size * count);
    return size * count;
}

Answer perform(const Request& request) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Answer answer;
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        answer.error = "cannot start an HTTP request";
        return answer;
    }
    curl_slist* list = nullptr;
    for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(list, curl_slist_free_all);
    Sink sink{&answer.body, request.max_answer_bytes};
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (request.post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_seconds * 1000));
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(h);
    answer.too_large = sink.too_large;
    if (rc != CURLE_OK) {
        answer.error = error[0] ? error : curl_easy_strerror(rc);
        return answer;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.ok = true;
    return answer;
}

bool url_parts(const std::string& url, std::string& scheme, std::string& host) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    auto part = [&](CURLUPart which, std::string& out) {
        char* text = nullptr;
        if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK || !text) return false;
        out = text;
        curl_free(text);
        return true;
    };
    return part(CURLUPART_SCHEME, scheme) && part(CURLUPART_HOST, host);
}

const kestrova::platform::net::Module MODULE{kestrova::platform::net::MODULE_VERSION, perform, url_parts};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kestrova::platform::net::Module* kestrova_net_module() {
    return &MODULE;
}
