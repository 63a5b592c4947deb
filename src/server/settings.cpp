/*
 * Turns text into checked server settings, from environment variables and from a host:port string.
 * Both functions start from a struct holding its defaults, overwrite what the input gives and
 * throw SettingsError for text that does not read.
 */
#include "server/settings.h"

#include <cstdlib>
#include <optional>
#include <type_traits>

namespace kestrova::server {

ListenAddress parse_listen(const std::string& text) {
    // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:8080"
    // gives "[::1]" and 8080.
    const auto colon = text.rfind(':');
    const auto bad = [&] { return SettingsError("--listen must be host:port, not \"" + text + "\""); };
    if (colon == std::string::npos || colon + 1 == text.size()) throw bad();
    ListenAddress out;
    out.host = text.substr(0, colon);
    // Brackets go only when something stands between them: "[::1]" becomes "::1", while "[]" stays
    // as typed.
    if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') out.host = out.host.substr(1, out.host.size() - 2);
    char* end = nullptr;
    const long p = std::strtol(text.c_str() + colon + 1, &end, 10);
    // A number too large for long comes back from strtol as LONG_MAX, so the upper bound refuses
    // it too.
    if (*end != '\0' || p < 0 || p > 65535) throw bad();
    out.port = static_cast<int>(p);
    return out;
}

ServerOptions options_from_environment() {
    ServerOptions o;
    // nullopt means unset. A variable set to nothing gives an empty string, which clears a text
    // setting but is refused by number and flag.
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    auto number = [&](const char* name, auto& into) {
        if (auto v = env(name)) {
            char* end = nullptr;
            const long long n = std::strtoll(v->c_str(), &end, 10);
            if (v->empty() || *end != '\0' || n <= 0) throw SettingsError(std::string(name) + " must be a positive whole number, not \"" + *v + "\"");
            into = static_cast<std::remove_reference_t<decltype(into)>>(n);
        }
    };
    auto flag = [&](const char* name, bool& into) {
        if (auto v = env(name)) {
            if (*v == "1" || *v == "true" || *v == "yes") into = true;
            else if (*v == "0" || *v == "false" || *v == "no") into = false;
            else throw SettingsError(std::string(name) + " must be 1 or 0, not \"" + *v + "\"");
        }
    };
    if (auto v = env("KESTROVA_SERVER_LISTEN")) o.listen = *v;
    if (auto v = env("KESTROVA_SERVER_DB")) o.db = *v;
    if (auto v = env("KESTROVA_SERVER_ADMIN")) o.admin_email = *v;
    if (auto v = env("KESTROVA_SERVER_ADMIN_PASSWORD")) o.admin_password = *v;
    if (auto v = env("KESTROVA_SERVER_TLS_CERT")) o.tls_cert = *v;
    if (auto v = env("KESTROVA_SERVER_TLS_KEY")) o.tls_key = *v;
    flag("KESTROVA_SERVER_SIGNUP", o.signup);
    flag("KESTROVA_SERVER_SECURE_COOKIES", o.secure_cookies);
    number("KESTROVA_SERVER_MAX_BODY", o.max_body);
    number("KESTROVA_SERVER_MAX_RECORDS", o.max_records);
    number("KESTROVA_SERVER_THREADS", o.threads);
    number("KESTROVA_SERVER_DB_CONNECTIONS", o.connections);
    number("KESTROVA_SERVER_SIGNUPS_PER_HOUR", o.signups_per_hour);
    number("KESTROVA_SERVER_COLLECTS_PER_MINUTE", o.collects_per_minute);
    number("KESTROVA_SERVER_CODE_TRIES_PER_MINUTE", o.code_tries_per_minute);
    if (auto v = env("KESTROVA_SERVER_TRUSTED_PROXY")) o.trusted_proxy = *v;
    return o;
}

}  // namespace kestrova::server
