/*
 * Starts the account service and creates or claims its administrator from the command line. Both
 * paths migrate the database before they use an account. The constructor then settles the
 * administrator, the limits, TLS and the routes, and builds the HTTP server last from that
 * finished configuration. After that, callers bind, then run, which serves until stop.
 */
#include "server/account_server.h"

#include <ostream>

#include "server/account_server_parts.h"

namespace kestrova::server {

using namespace detail;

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
            // The inner block gives the connection back before Storage needs one; this pool holds
            // just one.
            auto c = pool.acquire();
            migrate(*c);
        }
        Storage store(pool);
        // True means a new account was made, false that an existing one was taken over.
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

// Members are initialised in the order the class declares them: the pool reads `opt`, and the
// store needs the pool. Use `opt` here, as `o` has been moved from.
AccountServer::Impl::Impl(ServerOptions o)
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
    // is_admin compares a session's email with this value exactly, so it has to be in normalised
    // form. Left empty, nobody is administrator.
    opt.admin_email = normalise_email(opt.admin_email);
    if (!opt.admin_email.empty()) {
        const auto admin = store.find_account(opt.admin_email);
        if (!admin) {
            // The password matters only while the account is missing. Once the administrator
            // exists, a restart neither needs it nor changes the stored one.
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
    // Requests (and the TLS handshake) are read for every connection at once, so clients that
    // trickle theirs hold no worker; each client holds a bounded number of connections.
    http::ServerConfig served;
    // A thread setting of 0 or less still gives one worker.
    served.limits.workers = static_cast<std::size_t>(std::max(1, opt.threads));
    served.limits.header_deadline = std::chrono::seconds(10);
    served.limits.request_deadline = std::chrono::seconds(60);
    served.limits.body_idle = std::chrono::seconds(10);
    served.limits.max_pending = 1024;
    served.limits.max_per_address = 64;
    served.limits.max_body = opt.max_body;
    served.accept.peer_allowed = [](const platform::Endpoint&, const platform::Endpoint&) { return true; };
    served.accept.trusted_proxy = opt.trusted_proxy;
    // Either setting alone turns TLS on, so a forgotten key or certificate stops the start instead
    // of quietly serving plain HTTP.
    tls = !opt.tls_cert.empty() || !opt.tls_key.empty();
    if (tls) {
        if (opt.tls_cert.empty() || opt.tls_key.empty()) throw SettingsError("TLS needs both a certificate and a key");
        tls_context = std::make_unique<TlsContext>(opt.tls_cert, opt.tls_key);
        // Holds a plain pointer to the context. Impl declares `tls_context` before `http`, so the
        // server is destroyed first and the pointer stays valid for as long as it runs.
        served.accept.open = [ctx = tls_context.get()](platform::Fd fd) { return ctx->open(std::move(fd)); };
        // Overrides whatever the options said about secure cookies.
        opt.secure_cookies = true;
        // Browsers that once saw the site over TLS never try it in the clear again.
        served.routes.finish = [](const http::Request&, http::Answer& res) {
            res.set_header("Strict-Transport-Security", "max-age=31536000");
        };
    }
    listen = parse_listen(opt.listen);
    // Captures `this`, so the Impl must not move; AccountServer keeps it on the heap.
    served.routes.refusal = [this](const http::Request&, http::Answer& res, int status) {
        // A refused body may not have been read to its end, so the connection can't be reused for
        // another request.
        res.set_header("Connection", "close");
        send_error(res, status,
                   status == 413   ? "body larger than " + std::to_string(opt.max_body) + " bytes"
                   : status == 415 ? "unsupported content encoding"
                                   : "body could not be read");
    };
    routes(served.routes);
    // Moves the configuration away, so every limit, hook and route has to be set above this line.
    http = std::make_unique<http::Server>(std::move(served));
}

AccountServer::AccountServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here because the header only declares Impl, and destroying it needs the full type.
AccountServer::~AccountServer() = default;

int AccountServer::bind() {
    // A true result from the server's bind means failure.
    if (impl_->http->bind(impl_->listen.host, impl_->listen.port)) throw SettingsError("cannot listen on " + impl_->opt.listen);
    // Stores the real port, so that after asking for port 0 base_url names the one chosen. Call
    // base_url after bind for that reason.
    impl_->listen.port = impl_->http->port();
    return impl_->listen.port;
}

void AccountServer::run() { impl_->http->serve(); }

void AccountServer::stop() { impl_->http->stop(); }

std::string AccountServer::base_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://" + http::host_port(impl_->listen.host, impl_->listen.port);
}

}  // namespace kestrova::server
