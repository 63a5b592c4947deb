#include "platform/http_client.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "config/build_config.h"
#include "config/version.h"
#include "platform/http_status.h"
#include "platform/net/module.h"
#include "util/files.h"
#include "util/text.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

// The account service can tell agent versions apart in its access log.
const std::string USER_AGENT = std::string("kestrova/") + build_config::VERSION;

// No answer of the account service comes near this; a bigger one is cut off, not kept in memory.
constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;

std::string reason(long status) {
    const std::string text = status_text(static_cast<int>(status));
    return text == "Unknown" ? "error" : text;
}

// Beside the executable (a build tree's kestrova), the installed library folder, then where this
// build made it (the tests' executables live elsewhere in the tree).
std::vector<fs::path> module_candidates() {
    std::vector<fs::path> out;
    if (const fs::path exe = util::executable_path(); !exe.empty()) {
        out.push_back(exe.parent_path() / net::MODULE_FILE);
        out.push_back(exe.parent_path().parent_path() / build_config::LIB_SUBDIR / net::MODULE_FILE);
    }
#ifdef KESTROVA_NET_MODULE_BUILD_PATH
    out.emplace_back(KESTROVA_NET_MODULE_BUILD_PATH);
#endif
    return out;
}

// The module, loaded once on first use and never unloaded; throws HttpError when it cannot be.
const net::Module& module() {
    static std::once_flag once;
    static const net::Module* loaded = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        std::error_code ec;
        for (const auto& path : module_candidates()) {
            if (!fs::is_regular_file(path, ec)) continue;
            void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char* why = ::dlerror();
                failure = why ? why : "unknown error";
                return;
            }
            using Entry = const net::Module* (*)();
            auto entry = reinterpret_cast<Entry>(::dlsym(handle, net::MODULE_ENTRY));
            const net::Module* m = entry ? entry() : nullptr;
            if (!m || m->version != net::MODULE_VERSION) {
                failure = path.string() + " is not this version's network module";
                return;
            }
            loaded = m;
            return;
        }
        failure = std::string(net::MODULE_FILE) + " was not found beside the program or in its library folder";
    });
    if (!loaded) throw HttpError("cannot load the network module: " + failure);
    return *loaded;
}

HttpResponse perform(net::Request request) {
    request.user_agent = USER_AGENT;
    request.max_answer_bytes = MAX_ANSWER_BYTES;
    auto answer = module().perform(request);
    if (answer.too_large) throw HttpError("the answer is larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes");
    if (!answer.ok) throw HttpError(answer.error);
    return {answer.status, std::move(answer.body)};
}

// Scheme (lower case) and host of an absolute URL, read by curl's own URL parser, the one that
// then connects; empty when it is no such URL or the module cannot be loaded.
std::pair<std::string, std::string> scheme_and_host(const std::string& url) {
    std::string scheme, host;
    try {
        if (!module().url_parts(url, scheme, host)) return {};
    } catch (const HttpError&) {
        return {};
    }
    return {util::ascii_lower(scheme), util::ascii_lower(host)};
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

HttpResponse post_json(const std::string& url, const std::string& body, const Headers& headers,
                       double timeout_seconds) {
    net::Request r;
    r.post = true;
    r.url = url;
    r.body = body;
    r.headers.push_back("Content-Type: application/json");
    for (const auto& [k, v] : headers) r.headers.push_back(k + ": " + v);
    r.timeout_seconds = timeout_seconds;
    return perform(std::move(r));
}

HttpResponse get(const std::string& url, double timeout_seconds) {
    net::Request r;
    r.url = url;
    r.timeout_seconds = timeout_seconds;
    return perform(std::move(r));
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
