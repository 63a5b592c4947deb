// The account service's parts, shared by the files that make it up: account_server.cpp (start, the
// server's set-up), api.cpp (the agent's programming interface), site.cpp (the website) and
// tls.cpp. Not for use outside the service.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http/server.h"
#include "server/account_server.h"
#include "server/auth.h"
#include "server/db.h"
#include "server/pages.h"
#include "server/records.h"
#include "server/settings.h"
#include "server/storage.h"
#include "server/tls.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::server {
namespace detail {

constexpr std::int64_t PAIRING_TTL_SECONDS = 15 * 60;          // the agent waits 10.5 minutes
constexpr int MAX_CODE_FAILURES = 5;                            // wrong codes before a pairing is void
constexpr std::int64_t WEB_SESSION_SECONDS = WEB_SESSION_LIFETIME;
constexpr const char* SESSION_COOKIE = "kestrova_session";
constexpr const char* FORM_COOKIE = "kestrova_form";          // ties a signed-out form to its browser
inline const std::set<std::string> PLATFORMS = {"macos", "windows", "linux"};

inline std::int64_t epoch_now() {
    return static_cast<std::int64_t>(util::to_epoch_seconds(util::now()));
}

inline bool url_safe_base64(const std::string& s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

inline bool valid_challenge(const std::string& c) { return url_safe_base64(c, 43, 43); }
inline bool valid_nonce(const std::string& n) { return url_safe_base64(n, 16, 128); }

inline std::optional<std::string> cookie(const http::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < header.size()) {
        auto end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string_view part = util::trim(std::string_view(header).substr(pos, end - pos));
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        pos = end + 1;
    }
    return std::nullopt;
}

inline std::string normalise_email(std::string_view e) {
    return util::ascii_lower(util::trim(e));
}

inline bool plausible_email(const std::string& e) {
    const auto at = e.find('@');
    return e.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < e.size() &&
           std::none_of(e.begin(), e.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

inline void send_json(http::Answer& res, int status, const util::Json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(util::json_text(body), "application/json");
}

inline void send_error(http::Answer& res, int status, const std::string& reason) {
    send_json(res, status, util::Json{{"error", reason}});
}

inline void send_page(http::Answer& res, int status, const std::string& html) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'self'; " + pages::script_source() +
                   "; "
                   "frame-ancestors 'none'; base-uri 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    // The pairing nonce sits in the address; it must not leak to another site. (Not
    // "no-referrer": browsers then send "Origin: null" on the site's own forms.)
    res.set_header("Referrer-Policy", "same-origin");
    res.set_content(html, "text/html; charset=utf-8");
}

inline void redirect(http::Answer& res, const std::string& to) {
    res.status = 303;
    res.set_header("Location", to);
}

// A form's field on a post, the query's parameter otherwise: a query never stands in for a form.
inline std::string param(const http::Request& req, const char* name) {
    return req.method == "POST" ? req.form_value(name) : req.query_value(name);
}

inline bool has_param(const http::Request& req, const char* name) {
    return req.method == "POST" ? req.has_form(name) : req.has_query(name);
}

}  // namespace detail

struct AccountServer::Impl {
    ServerOptions opt;
    Pool pool;
    Storage store;
    // An agent polls every couple of seconds; a stranger guessing at nonces is held to that pace.
    WindowLimiter collects;
    WindowLimiter signups;
    WindowLimiter code_tries;
    std::unique_ptr<TlsContext> tls_context;
    std::unique_ptr<http::Server> http;
    ListenAddress listen;
    bool tls = false;

    explicit Impl(ServerOptions o);  // opens and migrates the database, then puts the server together

    // ---- web sign-in state

    std::string cookie_attrs(std::int64_t max_age) const;

    std::optional<WebSession> signed_in(const http::Request& req);

    // Behind the configured proxy, the client it names (the server works it out).
    static std::string client_address(const http::Request& req) { return req.client_addr; }

    pages::Nav nav(const WebSession& s) const { return pages::Nav{s.email, s.csrf, is_admin(s)}; }
    bool is_admin(const WebSession& s) const { return !opt.admin_email.empty() && s.email == opt.admin_email; }

    WebSession start_web_session(http::Answer& res, std::int64_t account_id, const std::string& email);

    // The value a signed-out form must echo; made and set as a cookie when the browser has none.
    std::string form_token(const http::Request& req, http::Answer& res);

    // A post from another site: refused whatever it carries.
    bool cross_site(const http::Request& req) const;

    bool form_ok_signed_out(const http::Request& req) const;

    bool form_ok_signed_in(const http::Request& req, const WebSession& s) const;

    std::string platform_of(const std::string& p) const { return detail::PLATFORMS.count(p) ? p : std::string(); }

    void show_sign_in(const http::Request& req, http::Answer& res, bool signup, int status,
                      const std::string& error, const std::string& email = "", const std::string& notice = "");

    // How a pairing is confirmed on its page: by its code, or (opened without one) not at all.
    pages::PairCheck pair_check(const std::string& pair);

    // Claims the nonce of a pairing form for the signed-in account and answers with the result.
    // A pairing opened with a code is claimed only with that code (`typed`); a few wrong ones
    // and it is void, so the person whose computer shows the code is the only one who can.
    void claim(http::Answer& res, const WebSession& s, const std::string& pair, const std::string& platform_in,
               const std::optional<std::string>& typed, const std::string& address);

    void sign_in_or_up(const http::Request& req, http::Answer& res, bool signup);

    // "page=N" from 1; page 0 (the first) when absent or not a number.
    static std::size_t page_param(const http::Request& req);

    std::string day_param(const http::Request& req) const;

    // ---- the agent's interface

    void pairing_open(const http::Request& req, http::Answer& res);

    void pairing_collect(const http::Request& req, http::Answer& res);

    std::optional<Storage::TokenOwner> token_owner(const http::Request& req);

    static void unknown_device(http::Answer& res);

    void upload(const http::Request& req, http::Answer& res);
    // The team's devices near a plan limit, for the team page.
    std::vector<pages::NearLimitRow> near_limit_rows();

    // ---- routes

    template <typename F>
    http::Handler guarded(F f) {
        return [f](const http::Request& req, http::Answer& res) {
            try {
                f(req, res);
            } catch (const std::exception& e) {
                util::log::error("server", std::string(req.method) + " " + req.path + " failed: " + e.what());
                detail::send_error(res, 500, "internal error");
            }
        };
    }

    void routes(http::Routes& s) {
        api_routes(s);
        site_routes(s);
    }
    // The agent's programming interface: pairing and upload (api.cpp).
    void api_routes(http::Routes& s);
    // The website: sign-in, the pairing claim, the dashboard, devices and the team view (site.cpp).
    void site_routes(http::Routes& s);
};

}  // namespace kestrova::server
