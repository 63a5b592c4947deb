#include "server/service.h"

#include "platform/local_http.h"

#include <ostream>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <set>

#include "server/auth.h"
#include "server/db.h"
#include "server/pages.h"
#include "server/records.h"
#include "server/storage.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::server {

namespace {

constexpr std::int64_t PAIRING_TTL_SECONDS = 15 * 60;          // the agent waits 10.5 minutes
constexpr int MAX_CODE_FAILURES = 5;                            // wrong codes before a pairing is void
constexpr std::int64_t WEB_SESSION_SECONDS = WEB_SESSION_LIFETIME;
constexpr const char* SESSION_COOKIE = "kestrova_session";
constexpr const char* FORM_COOKIE = "kestrova_form";          // ties a signed-out form to its browser
const std::set<std::string> PLATFORMS = {"macos", "windows", "linux"};

std::int64_t epoch_now() {
    return static_cast<std::int64_t>(util::to_epoch_seconds(util::now()));
}

bool url_safe_base64(const std::string& s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

bool valid_challenge(const std::string& c) { return url_safe_base64(c, 43, 43); }
bool valid_nonce(const std::string& n) { return url_safe_base64(n, 16, 128); }

std::optional<std::string> cookie(const platform::HttpRequest& req, const std::string& name) {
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

std::string normalise_email(std::string_view e) {
    return util::ascii_lower(util::trim(e));
}

bool plausible_email(const std::string& e) {
    const auto at = e.find('@');
    return e.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < e.size() &&
           std::none_of(e.begin(), e.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

void send_json(platform::HttpAnswer& res, int status, const util::Json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(util::json_text(body), "application/json");
}

void send_error(platform::HttpAnswer& res, int status, const std::string& reason) {
    send_json(res, status, util::Json{{"error", reason}});
}

void send_page(platform::HttpAnswer& res, int status, const std::string& html) {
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

void redirect(platform::HttpAnswer& res, const std::string& to) {
    res.status = 303;
    res.set_header("Location", to);
}

std::string param(const platform::HttpRequest& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// A range: its totals, and each breakdown as a list, largest first (days in date order).
util::Json range_json(const RangeView& v) {
    auto list = [](const std::vector<std::pair<std::string, Bucket>>& buckets) {
        util::Json out = util::Json::array();
        for (const auto& [name, b] : buckets)
            out.push_back(util::Json{{"name", name}, {"count", b.count}, {"cost", b.cost}, {"tokens", b.tokens}});
        return out;
    };
    return util::Json{{"from", v.from},
                      {"to", v.to},
                      {"totals",
                       {{"session_count", v.totals.session_count},
                        {"total_cost", v.totals.total_cost},
                        {"live_cost_total", v.totals.live_cost_total},
                        {"total_tokens", v.totals.total_tokens},
                        {"active_tools", v.totals.active_tools}}},
                      {"per_day", list(v.per_day)},
                      {"per_account", list(v.per_account)},
                      {"per_tool", list(v.per_tool)},
                      {"per_repo", list(v.per_repo)},
                      {"per_model", list(v.per_model)}};
}

util::Json totals_json(const DayView& v) {
    util::Json per_tool = util::Json::object(), per_device = util::Json::object(), per_account = util::Json::object();
    auto bucket = [](const Bucket& b) { return util::Json{{"count", b.count}, {"cost", b.cost}, {"tokens", b.tokens}}; };
    for (const auto& [k, b] : v.per_tool) per_tool[k] = bucket(b);
    for (const auto& [k, b] : v.per_device) per_device[k] = bucket(b);
    for (const auto& [k, b] : v.per_account) per_account[k] = bucket(b);
    return util::Json{{"totals",
                       {{"session_count", v.totals.session_count},
                        {"total_cost", v.totals.total_cost},
                        {"live_cost_total", v.totals.live_cost_total},
                        {"total_tokens", v.totals.total_tokens},
                        {"active_tools", v.totals.active_tools}}},
                      {"per_tool", per_tool},
                      {"per_device", per_device},
                      {"per_account", per_account}};
}

}  // namespace

int add_administrator(const ServerOptions& opt, const std::string& email_in, const std::string& password,
                      std::ostream& out, std::ostream& err) {
    const std::string email = normalise_email(email_in);
    if (!plausible_email(email)) {
        err << "kestrova-server: \"" << email_in << "\" is not an email address\n";
        return 1;
    }
    if (password.size() < 8 || password.size() > 1024) {
        err << "kestrova-server: give a password of 8 to 1024 characters on standard input\n";
        return 1;
    }
    try {
        Pool pool(opt.db, 1);
        {
            auto c = pool.acquire();
            migrate(*c);
        }
        Storage store(pool);
        if (store.make_admin(email, hash_password(password)))
            out << "kestrova-server: administrator " << email << " created\n";
        else
            out << "kestrova-server: " << email << " is now the administrator; its password was replaced, its "
                << "sign-ins ended and its machines must pair again\n";
    } catch (const std::exception& e) {
        err << "kestrova-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

namespace {

// Open to every address: an account service, not a private loopback one.
class OpenHttp : public platform::LocalHttpServer {
public:
    using LocalHttpServer::LocalHttpServer;

protected:
    bool peer_allowed(const std::string&, int, const std::string&, int) const override { return true; }
};

class TlsConnection final : public platform::Connection {
public:
    TlsConnection(int fd, SSL* ssl) : Connection(fd), ssl_(ssl) {}
    ~TlsConnection() override { SSL_free(ssl_); }
    Want handshake() override {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        return r == 1 ? Want::Nothing : want_of(r);
    }
    ssize_t read(char* data, std::size_t size, Want& want) override {
        ERR_clear_error();
        const int r = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (r > 0) return r;
        if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return 0;
        want = want_of(r);
        return -1;
    }
    ssize_t write(const char* data, std::size_t size, Want& want) override {
        if (size == 0) return 0;
        ERR_clear_error();
        const int r = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (r > 0) return r;
        want = want_of(r);
        return -1;
    }
    bool buffered() const override { return SSL_pending(ssl_) > 0; }
    void finish() override {
        if (!SSL_is_init_finished(ssl_)) return;
        ERR_clear_error();
        SSL_shutdown(ssl_);
    }

private:
    Want want_of(int r) const {
        switch (SSL_get_error(ssl_, r)) {
            case SSL_ERROR_WANT_READ: return Want::Read;
            case SSL_ERROR_WANT_WRITE: return Want::Write;
            default: return Want::Closed;
        }
    }
    SSL* ssl_;
};

// The same server behind TLS: the handshake, like the headers, is waited for on the one
// thread that waits for every connection, so a client that stalls it holds no worker.
class TlsHttp final : public OpenHttp {
public:
    TlsHttp(const platform::LocalHttpOptions& o, const std::string& cert, const std::string& key)
        : OpenHttp(o), ctx_(SSL_CTX_new(TLS_server_method())) {
        if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx_) != 1) {
            SSL_CTX_free(ctx_);
            throw SettingsError("cannot load the TLS certificate or key");
        }
        SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    ~TlsHttp() override { SSL_CTX_free(ctx_); }

protected:
    std::unique_ptr<platform::Connection> open_connection(int fd) override {
        SSL* ssl = SSL_new(ctx_);
        if (!ssl || SSL_set_fd(ssl, fd) != 1) {
            SSL_free(ssl);
            return nullptr;
        }
        SSL_set_accept_state(ssl);
        return std::make_unique<TlsConnection>(fd, ssl);
    }

private:
    SSL_CTX* ctx_;
};

}  // namespace


struct Service::Impl {
    ServerOptions opt;
    Pool pool;
    Storage store;
    // An agent polls every couple of seconds; a stranger guessing at nonces is held to that pace.
    WindowLimiter collects;
    WindowLimiter signups;
    WindowLimiter code_tries;
    std::unique_ptr<platform::LocalHttpServer> http;
    std::string host;
    int port = 0;
    bool tls = false;

    explicit Impl(ServerOptions o)
        : opt(std::move(o)),
          pool(opt.db, opt.connections),
          store(pool),
          collects(opt.collects_per_minute, std::chrono::seconds(60)),
          signups(opt.signups_per_hour, std::chrono::hours(1)),
          code_tries(opt.code_tries_per_minute, std::chrono::seconds(60)) {
        {
            auto c = pool.acquire();
            migrate(*c);
        }
        opt.admin_email = normalise_email(opt.admin_email);
        if (!opt.admin_email.empty()) {
            const auto admin = store.find_account(opt.admin_email);
            if (!admin) {
                if (opt.admin_password.size() < 8)
                    throw SettingsError("the administrator " + opt.admin_email +
                                        " has no account yet: set KESTROVA_SERVER_ADMIN_PASSWORD (8 characters or more) to create it");
                store.make_admin(opt.admin_email, hash_password(opt.admin_password));
            } else if (!admin->admin) {
                // Whoever signed up with the address first must not become the administrator.
                throw SettingsError("the administrator " + opt.admin_email +
                                    " has an account that was not made as the administrator: claim it with "
                                    "`kestrova-server admin add " + opt.admin_email + "` (password on standard input)");
            }
        }
        // Requests' headers (and the TLS handshake) are read for every connection at once, so
        // clients that trickle theirs hold no worker; each address holds a bounded number of
        // connections.
        platform::LocalHttpOptions served;
        served.workers = static_cast<std::size_t>(std::max(1, opt.threads));
        served.header_deadline = std::chrono::seconds(10);
        served.request_deadline = std::chrono::seconds(60);
        served.max_pending = 1024;
        served.max_per_address = 64;
        tls = !opt.tls_cert.empty() || !opt.tls_key.empty();
        if (tls) {
            if (opt.tls_cert.empty() || opt.tls_key.empty()) throw SettingsError("TLS needs both a certificate and a key");
            http = std::make_unique<TlsHttp>(served, opt.tls_cert, opt.tls_key);
            opt.secure_cookies = true;
            // Browsers that once saw the site over TLS never try it in the clear again.
            http->set_finish([](const platform::HttpRequest&, platform::HttpAnswer& res) {
                res.set_header("Strict-Transport-Security", "max-age=31536000");
            });
        } else {
            http = std::make_unique<OpenHttp>(served);
        }
        const auto colon = opt.listen.rfind(':');
        if (colon == std::string::npos) throw SettingsError("--listen must be host:port, not \"" + opt.listen + "\"");
        host = opt.listen.substr(0, colon);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        char* end = nullptr;
        const long p = std::strtol(opt.listen.c_str() + colon + 1, &end, 10);
        if (*end != '\0' || p < 0 || p > 65535 || colon + 1 == opt.listen.size())
            throw SettingsError("--listen must be host:port, not \"" + opt.listen + "\"");
        port = static_cast<int>(p);
        http->set_max_body(opt.max_body);
        http->set_body_refusal([this](const platform::HttpRequest&, platform::HttpAnswer& res, int status) {
            res.set_header("Connection", "close");
            send_error(res, status,
                       status == 413   ? "body larger than " + std::to_string(opt.max_body) + " bytes"
                       : status == 415 ? "unsupported content encoding"
                                       : "body could not be read");
        });
        routes();
    }

    // ---- web sign-in state

    std::string cookie_attrs(std::int64_t max_age) const {
        return "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(max_age) + (opt.secure_cookies ? "; Secure" : "");
    }

    std::optional<WebSession> signed_in(const platform::HttpRequest& req) {
        auto token = cookie(req, SESSION_COOKIE);
        if (!token || token->empty()) return std::nullopt;
        return store.find_web_session(token_hash(*token), epoch_now());
    }

    // Behind the configured proxy the client is the last address it added to X-Forwarded-For;
    // from anyone else that header is the client's own word and is ignored.
    std::string client_address(const platform::HttpRequest& req) const {
        if (opt.trusted_proxy.empty() || req.remote_addr != opt.trusted_proxy) return req.remote_addr;
        const std::string chain = req.get_header_value("X-Forwarded-For");
        const auto comma = chain.rfind(',');
        const std::string last(util::trim(comma == std::string::npos ? chain : chain.substr(comma + 1)));
        return last.empty() ? req.remote_addr : last;
    }

    pages::Nav nav(const WebSession& s) const { return pages::Nav{s.email, s.csrf, is_admin(s)}; }
    bool is_admin(const WebSession& s) const { return !opt.admin_email.empty() && s.email == opt.admin_email; }

    WebSession start_web_session(platform::HttpAnswer& res, std::int64_t account_id, const std::string& email) {
        const std::string token = random_token();
        WebSession s{account_id, email, random_token()};
        store.create_web_session(token_hash(token), account_id, s.csrf, epoch_now() + WEB_SESSION_SECONDS);
        res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + token + cookie_attrs(WEB_SESSION_SECONDS));
        return s;
    }

    // The value a signed-out form must echo; made and set as a cookie when the browser has none.
    std::string form_token(const platform::HttpRequest& req, platform::HttpAnswer& res) {
        auto have = cookie(req, FORM_COOKIE);
        if (have && have->size() == 43) return *have;
        std::string t = random_token();
        res.set_header("Set-Cookie", std::string(FORM_COOKIE) + "=" + t + cookie_attrs(3600));
        return t;
    }

    // A post from another site: refused whatever it carries.
    bool cross_site(const platform::HttpRequest& req) const {
        const std::string origin = req.get_header_value("Origin");
        if (origin.empty()) return false;
        const std::string host_header = req.get_header_value("Host");
        return origin != "http://" + host_header && origin != "https://" + host_header;
    }

    bool form_ok_signed_out(const platform::HttpRequest& req) const {
        auto have = cookie(req, FORM_COOKIE);
        return !cross_site(req) && have && !have->empty() && constant_time_equal(*have, param(req, "csrf"));
    }

    bool form_ok_signed_in(const platform::HttpRequest& req, const WebSession& s) const {
        return !cross_site(req) && constant_time_equal(s.csrf, param(req, "csrf"));
    }

    std::string platform_of(const std::string& p) const { return PLATFORMS.count(p) ? p : std::string(); }

    void show_sign_in(const platform::HttpRequest& req, platform::HttpAnswer& res, bool signup, int status,
                      const std::string& error, const std::string& email = "", const std::string& notice = "") {
        pages::SignInForm f;
        f.signup = signup;
        f.signup_enabled = opt.signup;
        f.csrf = form_token(req, res);
        f.pair = valid_nonce(param(req, "pair")) ? param(req, "pair") : "";
        if (!f.pair.empty()) {
            const auto code = store.pairing_code(token_hash(f.pair), epoch_now() - PAIRING_TTL_SECONDS);
            f.pair_unconfirmed = code && !code->code_hash;
        }
        f.platform = platform_of(param(req, "platform"));
        if (f.platform.empty()) f.platform = "macos";
        f.error = error;
        f.notice = notice;
        f.email = email;
        send_page(res, status, pages::sign_in_page(f));
    }

    // How a pairing is confirmed on its page: by its code, or (opened without one) not at all.
    pages::PairCheck pair_check(const std::string& pair) {
        const auto code = store.pairing_code(token_hash(pair), epoch_now() - PAIRING_TTL_SECONDS);
        return code && code->code_hash ? pages::PairCheck::Code : pages::PairCheck::Nothing;
    }

    // Claims the nonce of a pairing form for the signed-in account and answers with the result.
    // A pairing opened with a code is claimed only with that code (`typed`); a few wrong ones
    // and it is void, so the person whose computer shows the code is the only one who can.
    void claim(platform::HttpAnswer& res, const WebSession& s, const std::string& pair, const std::string& platform_in,
               const std::optional<std::string>& typed, const std::string& address) {
        const std::string platform = platform_of(platform_in).empty() ? "macos" : platform_of(platform_in);
        const std::string nonce_hash = token_hash(pair);
        if (const auto code = store.pairing_code(nonce_hash, epoch_now() - PAIRING_TTL_SECONDS); code && code->code_hash) {
            if (!typed) return send_page(res, 200, pages::confirm_pair_page(nav(s), pair, platform, pages::PairCheck::Code));
            if (!code_tries.allow(address))
                return send_page(res, 429, pages::confirm_pair_page(nav(s), pair, platform, pages::PairCheck::Code,
                                                                    "Too many codes from this address. Wait a minute and try again."));
            if (!constant_time_equal(challenge_of(util::pairing_code_key(*typed)), *code->code_hash)) {
                const int left = store.pairing_code_failed(nonce_hash, MAX_CODE_FAILURES);
                if (left <= 0)
                    return send_page(res, 403, pages::message_page("Pairing void",
                                                                   "Too many wrong codes: this pairing link no longer works. "
                                                                   "Start the pairing again on your computer."));
                return send_page(res, 403, pages::confirm_pair_page(nav(s), pair, platform, pages::PairCheck::Code,
                                                                    "That is not the code your computer shows. " + std::to_string(left) +
                                                                        (left == 1 ? " try left." : " tries left.")));
            }
        }
        switch (store.claim_pairing(token_hash(pair), s.account_id, platform, epoch_now() - PAIRING_TTL_SECONDS)) {
            case ClaimResult::Claimed:
                send_page(res, 200, pages::connected_page(nav(s), platform, store.pairing_opener(nonce_hash, 0).value_or(Storage::Opener{})));
                return;
            case ClaimResult::Taken:
                send_page(res, 409, pages::message_page("Already used", "This pairing link belongs to another account."));
                return;
            case ClaimResult::Unknown:
                send_page(res, 404, pages::message_page("Link expired",
                                                        "This pairing link is unknown or has expired. Start the pairing again on the machine."));
                return;
        }
    }

    void sign_in_or_up(const platform::HttpRequest& req, platform::HttpAnswer& res, bool signup) {
        if (!form_ok_signed_out(req)) {
            show_sign_in(req, res, signup, 403, "The form expired. Please try again.");
            return;
        }
        const std::string email = normalise_email(param(req, "email"));
        const std::string password = param(req, "password");
        const std::string address = client_address(req);
        std::optional<std::int64_t> account;
        if (signup) {
            if (!opt.signup) {
                send_page(res, 403, pages::message_page("Sign-up is closed", "Ask your administrator for an account."));
                return;
            }
            if (!plausible_email(email)) return show_sign_in(req, res, true, 400, "Enter a valid email address.", email);
            if (!signups.allow(address))
                return show_sign_in(req, res, true, 429, "Too many new accounts from this address. Try again later.", email);
            if (password.size() < 8 || password.size() > 1024)
                return show_sign_in(req, res, true, 400, "Choose a password of 8 to 1024 characters.", email);
            // The answer is the same whether the address had an account or not, so sign-up tells
            // no one who has one; an existing account is left as it was. The new account is
            // signed in like any other, which also runs the sign-in limits.
            store.create_account(email, hash_password(password));
            return show_sign_in(req, res, false, 200, "", email, "If this email is new, its account is ready. Sign in to continue.");
        } else {
            const std::string account_key = "account:" + email, address_key = "address:" + address;
            if (auto wait = store.sign_in_wait({{account_key, 5}, {address_key, 20}}, epoch_now()); wait > 0)
                return show_sign_in(req, res, false, 429,
                                    "Too many failed sign-ins. Try again in " + std::to_string(wait) +
                                        (wait == 1 ? " second." : " seconds."),
                                    email);
            const auto found = password.size() <= 1024 ? store.find_account(email) : std::nullopt;
            if (!found) burn_password_check(password);
            if (!found || !verify_password(found->password_hash, password)) {
                store.sign_in_failed({account_key, address_key}, epoch_now());
                return show_sign_in(req, res, false, 401, "Wrong email or password.", email);
            }
            store.sign_in_succeeded(account_key);
            account = found->id;
        }
        const WebSession session = start_web_session(res, *account, email);
        const std::string pair = param(req, "pair");
        // A pairing with a code goes on to its page, where the code is typed; one without is
        // claimed as before (the sign-in page warned that it cannot be confirmed).
        if (valid_nonce(pair)) return claim(res, session, pair, param(req, "platform"), std::nullopt, address);
        redirect(res, "/dashboard");
    }

    // "page=N" from 1; page 0 (the first) when absent or not a number.
    static std::size_t page_param(const platform::HttpRequest& req) {
        const std::string p = param(req, "page");
        char* end = nullptr;
        const unsigned long n = std::strtoul(p.c_str(), &end, 10);
        return p.empty() || *end || n == 0 ? 0 : std::min<std::size_t>(n - 1, 1000000);
    }

    std::string day_param(const platform::HttpRequest& req) const {
        const std::string d = param(req, "date");
        return util::is_date(d) ? d : util::today_local().text();
    }

    // ---- the agent's interface

    void pairing_open(const platform::HttpRequest& req, platform::HttpAnswer& res) {
        util::Json body;
        try {
            body = parse_body_json(req.body);
        } catch (const BadUpload& e) {
            return send_error(res, 400, e.what());
        }
        if (!body.is_object()) return send_error(res, 400, "body must be a JSON object");
        const util::Json& nonce = util::member(body, "nonce");
        if (!nonce.is_string() || !valid_nonce(nonce.get<std::string>()))
            return send_error(res, 400, "\"nonce\" must be 16 to 128 URL-safe Base64 characters");
        std::optional<std::string> machine;
        if (auto m = body.find("machine_id"); m != body.end() && !m->is_null()) {
            if (!m->is_string() || m->get<std::string>().size() > 256) return send_error(res, 400, "\"machine_id\" must be text of at most 256 characters");
            if (!m->get<std::string>().empty()) machine = m->get<std::string>();
        }
        // An agent that sends a challenge must later prove it holds the verifier behind it;
        // an older agent sends none and pairs as before.
        std::optional<std::string> challenge;
        if (auto c = body.find("challenge"); c != body.end() && !c->is_null()) {
            if (!c->is_string() || !valid_challenge(c->get<std::string>()))
                return send_error(res, 400, "\"challenge\" must be 43 URL-safe Base64 characters");
            challenge = c->get<std::string>();
        }
        // The hash of the code the agent shows its user; the site then asks for that code.
        std::optional<std::string> code_hash;
        if (auto c = body.find("code_hash"); c != body.end() && !c->is_null()) {
            if (!c->is_string() || !valid_challenge(c->get<std::string>()))
                return send_error(res, 400, "\"code_hash\" must be 43 URL-safe Base64 characters");
            code_hash = c->get<std::string>();
        }
        // What the machine says of itself, for the site (older agents send neither).
        Storage::Opener opener;
        if (const auto& h = util::member(body, "hostname"); h.is_string()) opener.hostname = clean_device_name(h.get<std::string>());
        if (const auto& n = util::member(body, "upload_interval"); n.is_number() && n.get<double>() >= 1 && n.get<double>() <= 86400)
            opener.upload_interval = static_cast<std::int64_t>(n.get<double>());
        const auto now = epoch_now();
        if (!store.open_pairing(token_hash(nonce.get<std::string>()), machine, challenge, now, now - PAIRING_TTL_SECONDS, code_hash, opener))
            return send_error(res, 409, "this nonce is already in use");
        send_json(res, 200, util::Json{{"ok", true}, {"expires_in", PAIRING_TTL_SECONDS}});
    }

    void pairing_collect(const platform::HttpRequest& req, platform::HttpAnswer& res) {
        util::Json body;
        try {
            body = parse_body_json(req.body);
        } catch (const BadUpload& e) {
            return send_error(res, 400, e.what());
        }
        if (!body.is_object()) return send_error(res, 400, "body must be a JSON object");
        const util::Json& nonce = util::member(body, "nonce");
        if (!nonce.is_string() || !valid_nonce(nonce.get<std::string>()))
            return send_error(res, 400, "\"nonce\" must be 16 to 128 URL-safe Base64 characters");
        if (!collects.allow(client_address(req)))
            return send_error(res, 429, "too many collects from this address; slow down");
        const std::string hash = token_hash(nonce.get<std::string>());
        if (auto challenge = store.pairing_challenge(hash)) {
            const util::Json& verifier = util::member(body, "verifier");
            if (!verifier.is_string() || !constant_time_equal(challenge_of(verifier.get<std::string>()), *challenge))
                return send_error(res, 403, "the verifier does not match this pairing");
        }
        const std::string token = random_token();
        const auto device = store.collect_pairing(token_hash(nonce.get<std::string>()), token_hash(token),
                                                  epoch_now() - PAIRING_TTL_SECONDS, util::utcnow_iso());
        if (!device) return send_json(res, 200, util::Json{{"ready", false}});
        util::Json answer{{"ready", true}, {"token", token}, {"device_id", std::to_string(*device)}};
        // Which account the machine joined, for the agent to show: a wrong one is seen at once.
        if (const auto owner = store.device_for_token(token_hash(token)))
            if (auto email = store.account_email(owner->account_id)) answer["account"] = *email;
        send_json(res, 200, answer);
    }

    std::optional<Storage::TokenOwner> token_owner(const platform::HttpRequest& req) {
        const std::string auth = req.get_header_value("Authorization");
        if (auth.size() > 7 && auth.compare(0, 7, "Bearer ") == 0) return store.device_for_token(token_hash(auth.substr(7)));
        return std::nullopt;
    }

    static void unknown_device(platform::HttpAnswer& res) {
        res.set_header("WWW-Authenticate", "Bearer");
        send_error(res, 401, "unknown or revoked device token");
    }

    void upload(const platform::HttpRequest& req, platform::HttpAnswer& res) {
        // Looked up again: the device may have been revoked while its body came in.
        const auto owner = token_owner(req);
        if (!owner) return unknown_device(res);
        const std::string& body = req.body;
        std::vector<Record> records;
        try {
            records = parse_upload(body, util::today_local().text(), UploadLimits{opt.max_records, 4096});
        } catch (const BadUpload& e) {
            return send_error(res, 400, e.what());
        }
        const auto written = records.empty() ? 0 : store.upsert_records(owner->device_id, records, util::utcnow_iso());
        send_json(res, 200, util::Json{{"written", written}});
    }

    // ---- routes

    template <typename F>
    platform::HttpHandler guarded(F f) {
        return [f](const platform::HttpRequest& req, platform::HttpAnswer& res) {
            try {
                f(req, res);
            } catch (const std::exception& e) {
                util::log::error("server", std::string(req.method) + " " + req.path + " failed: " + e.what());
                send_error(res, 500, "internal error");
            }
        };
    }

    void routes() {
        auto& s = *http;
        s.route("POST", "/v1/pairing/open", guarded([this](const auto& q, auto& r) { pairing_open(q, r); }));
        s.route("POST", "/v1/pairing/collect", guarded([this](const auto& q, auto& r) { pairing_collect(q, r); }));
        s.route("POST", "/v1/sessions", guarded([this](const auto& q, auto& r) { upload(q, r); }),
                [this](const platform::HttpRequest& q, platform::HttpAnswer& r) {
                    // The token first: nothing of the body is read for a caller we do not know.
                    try {
                        if (token_owner(q)) return false;
                        unknown_device(r);
                        return true;
                    } catch (const std::exception& e) {
                        util::log::error("server", std::string("upload failed: ") + e.what());
                        send_error(r, 500, "internal error");
                        return true;
                    }
                });

        s.route("GET", "/", [](const auto&, auto& r) { redirect(r, "/dashboard"); });
        s.route("GET", "/signin", guarded([this](const auto& q, auto& r) { show_sign_in(q, r, false, 200, ""); }));
        s.route("GET", "/signup", guarded([this](const auto& q, auto& r) {
            if (!opt.signup) return send_page(r, 403, pages::message_page("Sign-up is closed", "Ask your administrator for an account."));
            show_sign_in(q, r, true, 200, "");
        }));
        s.route("POST", "/signin", guarded([this](const auto& q, auto& r) { sign_in_or_up(q, r, false); }));
        s.route("POST", "/signup", guarded([this](const auto& q, auto& r) { sign_in_or_up(q, r, true); }));
        s.route("POST", "/signout", guarded([this](const platform::HttpRequest& q, platform::HttpAnswer& r) {
            auto sess = signed_in(q);
            if (sess && form_ok_signed_in(q, *sess)) {
                store.delete_web_session(token_hash(*cookie(q, SESSION_COOKIE)));
                r.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + cookie_attrs(0));
            }
            redirect(r, "/signin");
        }));

        s.route("GET", "/dashboard", guarded([this](const platform::HttpRequest& q, platform::HttpAnswer& r) {
            const std::string pair = param(q, "pair");
            auto sess = signed_in(q);
            if (!pair.empty()) {
                if (!valid_nonce(pair)) return send_page(r, 400, pages::message_page("Bad link", "This pairing link is malformed."));
                if (!sess) return show_sign_in(q, r, false, 200, "");
                const std::string platform = platform_of(param(q, "platform")).empty() ? "macos" : platform_of(param(q, "platform"));
                return send_page(r, 200, pages::confirm_pair_page(nav(*sess), pair, platform, pair_check(pair)));
            }
            if (!sess) return redirect(r, "/signin");
            const std::string day = day_param(q);
            send_page(r, 200, pages::dashboard_page(nav(*sess), day, fold_day(store.records_for_day(day, sess->account_id)), page_param(q)));
        }));
        s.route("POST", "/pair", guarded([this](const platform::HttpRequest& q, platform::HttpAnswer& r) {
            auto sess = signed_in(q);
            if (!sess) return redirect(r, "/signin");
            if (!form_ok_signed_in(q, *sess)) return send_page(r, 403, pages::message_page("Refused", "The form expired. Please try again."));
            if (!valid_nonce(param(q, "pair"))) return send_page(r, 400, pages::message_page("Bad link", "This pairing link is malformed."));
            claim(r, *sess, param(q, "pair"), param(q, "platform"),
                  q.has_param("code") ? std::optional<std::string>(param(q, "code")) : std::nullopt, client_address(q));
        }));
        s.route("GET", "/devices", guarded([this](const platform::HttpRequest& q, platform::HttpAnswer& r) {
            auto sess = signed_in(q);
            if (!sess) return redirect(r, "/signin");
            send_page(r, 200, pages::devices_page(nav(*sess), store.devices(sess->account_id)));
        }));
        s.route("POST", "/devices/revoke", guarded([this](const platform::HttpRequest& q, platform::HttpAnswer& r) {
            auto sess = signed_in(q);
            if (!sess) return redirect(r, "/signin");
            if (!form_ok_signed_in(q, *sess)) return send_page(r, 403, pages::message_page("Refused", "The form expired. Please try again."));
            const std::string id = param(q, "device");
            char* end = nullptr;
            const long long device = std::strtoll(id.c_str(), &end, 10);
            if (id.empty() || *end != '\0' || !store.revoke_device(sess->account_id, device, util::utcnow_iso()))
                return send_page(r, 404, pages::message_page("Not found", "No such connected device."));
            redirect(r, "/devices");
        }));
        s.route("POST", "/devices/rename", guarded([this](const platform::HttpRequest& q, platform::HttpAnswer& r) {
            auto sess = signed_in(q);
            if (!sess) return redirect(r, "/signin");
            if (!form_ok_signed_in(q, *sess)) return send_page(r, 403, pages::message_page("Refused", "The form expired. Please try again."));
            const std::string id = param(q, "device");
            char* end = nullptr;
            const long long device = std::strtoll(id.c_str(), &end, 10);
            if (id.empty() || *end != '\0' || !store.rename_device(sess->account_id, device, clean_device_name(param(q, "name")).value_or("")))
                return send_page(r, 404, pages::message_page("Not found", "No such device."));
            redirect(r, "/devices");
        }));
        s.route("GET", "/team", guarded([this](const platform::HttpRequest& q, platform::HttpAnswer& r) {
            auto sess = signed_in(q);
            if (!sess) return redirect(r, "/signin");
            if (!is_admin(*sess)) return send_page(r, 403, pages::message_page("Administrators only", "The team view is for the administrator."));
            if (q.has_param("from") || q.has_param("to")) {
                const std::string from = param(q, "from"), to = param(q, "to");
                if (auto error = range_error(from, to)) return send_page(r, 400, pages::message_page("Bad range", *error));
                return send_page(r, 200, pages::team_range_page(nav(*sess), store.team_range(from, to)));
            }
            const std::string day = day_param(q);
            send_page(r, 200, pages::team_page(nav(*sess), day, fold_day(store.records_for_day(day, std::nullopt)), page_param(q)));
        }));
        // The range as CSV, for the administrator's own sums.
        s.route("GET", "/team.csv", guarded([this](const platform::HttpRequest& q, platform::HttpAnswer& r) {
            auto sess = signed_in(q);
            if (!sess) return redirect(r, "/signin");
            if (!is_admin(*sess)) return send_page(r, 403, pages::message_page("Administrators only", "The team view is for the administrator."));
            const std::string from = param(q, "from"), to = param(q, "to");
            if (auto error = range_error(from, to)) return send_page(r, 400, pages::message_page("Bad range", *error));
            r.set_header("Content-Disposition", "attachment; filename=\"kestrova-team-" + from + "-" + to + ".csv\"");
            r.set_content(range_csv(fold_range(from, to, store.records_between(from, to, std::nullopt))), "text/csv; charset=utf-8");
        }));
        // The same figures as JSON, for scripts and checks; read-only, signed-in only.
        s.route("GET", "/api/usage", guarded([this](const platform::HttpRequest& q, platform::HttpAnswer& r) {
            auto sess = signed_in(q);
            if (!sess) return send_error(r, 401, "not signed in");
            const std::string day = day_param(q);
            auto j = totals_json(fold_day(store.records_for_day(day, sess->account_id)));
            j["date"] = day;
            send_json(r, 200, j);
        }));
        s.route("GET", "/api/team", guarded([this](const platform::HttpRequest& q, platform::HttpAnswer& r) {
            auto sess = signed_in(q);
            if (!sess) return send_error(r, 401, "not signed in");
            if (!is_admin(*sess)) return send_error(r, 403, "administrators only");
            if (q.has_param("from") || q.has_param("to")) {
                const std::string from = param(q, "from"), to = param(q, "to");
                if (auto error = range_error(from, to)) return send_error(r, 400, *error);
                return send_json(r, 200, range_json(store.team_range(from, to)));
            }
            const std::string day = day_param(q);
            auto j = totals_json(store.team_day(day));
            j["date"] = day;
            send_json(r, 200, j);
        }));
    }
};

Service::Service(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Service::~Service() = default;

int Service::bind() {
    const int bound = impl_->http->bind_local(impl_->host, impl_->port);
    if (bound <= 0) throw SettingsError("cannot listen on " + impl_->opt.listen);
    impl_->port = bound;
    return bound;
}

void Service::run() { impl_->http->serve(); }

void Service::stop() { impl_->http->halt(); }

std::string Service::base_url() const {
    const bool v6 = impl_->host.find(':') != std::string::npos;
    return std::string(impl_->tls ? "https" : "http") + "://" + (v6 ? "[" + impl_->host + "]" : impl_->host) + ":" +
           std::to_string(impl_->port);
}

}  // namespace kestrova::server
