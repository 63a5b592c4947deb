/*
 * Starts the account server, or creates its administrator, from settings given by environment and
 * command line. Environment values are loaded into one options struct first, and the command line
 * then overwrites them in place, so a flag wins over its variable. The admin subcommand reads a
 * password from standard input and ends the process with its own result; otherwise the service is
 * bound, announced and run until a stop signal. Exit code 2 means bad settings, 1 a failure while
 * serving.
 */
#include <CLI/CLI.hpp>

#include <cctype>
#include <csignal>

#include "platform/stop_signals.h"
#include <iostream>


#include "config/version.h"
#include "server/account_server.h"
#include "server/auth.h"
#include "util/text.h"

namespace {

// A password in the --db address is in every user's process list; libpq reads it from
// PGPASSWORD or a password file instead.
bool address_holds_password(const std::string& db) {
    if (!db.starts_with("postgresql://") && !db.starts_with("postgres://")) return false;
    const std::string rest = db.substr(db.find("://") + 3);
    const std::string authority = rest.substr(0, rest.find_first_of("/?"));
    const auto at = authority.rfind('@');
    if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos) return true;
    // The other spelling is a query parameter, as in ?password=pw; lowercasing first also catches
    // PASSWORD=.
    return kestrova::util::ascii_lower(db).find("password=") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrova::server;
    ServerOptions opt;
    try {
        // This must come before the options are declared: capture_default_str copies the current
        // values into the help text, so --help shows what the environment set.
        opt = options_from_environment();
    } catch (const SettingsError& e) {
        std::cerr << "kestrova-server: " << e.what() << "\n";
        return 2;
    }
    CLI::App app{"kestrova-server: the account service that Kestrova agents pair with and upload to"};
    app.set_version_flag("--version", std::string("kestrova-server ") + kestrova::build_config::VERSION);
    app.add_option("--listen", opt.listen, "host:port to listen on (KESTROVA_SERVER_LISTEN)")->capture_default_str();
    app.add_option("--db", opt.db, "SQLite file or postgresql:// URL (KESTROVA_SERVER_DB)")->capture_default_str();
    app.add_option("--admin", opt.admin_email, "email of the account that sees the team view (KESTROVA_SERVER_ADMIN)");
    // A flag can only switch its variable on, while opt.signup has the opposite sense. Without the
    // flag the environment's choice stands.
    bool no_signup = false;
    app.add_flag("--no-signup", no_signup, "refuse new accounts on the website (KESTROVA_SERVER_SIGNUP=0)");
    app.add_option("--tls-cert", opt.tls_cert, "PEM certificate: serve HTTPS itself (KESTROVA_SERVER_TLS_CERT)");
    app.add_option("--tls-key", opt.tls_key, "PEM private key of the certificate (KESTROVA_SERVER_TLS_KEY)");
    app.add_flag("--secure-cookies", opt.secure_cookies,
                 "mark cookies Secure: set behind a TLS reverse proxy (KESTROVA_SERVER_SECURE_COOKIES)");
    app.add_option("--threads", opt.threads, "request threads (KESTROVA_SERVER_THREADS)")->capture_default_str();
    app.add_option("--trusted-proxy", opt.trusted_proxy,
                   "address of the reverse proxy whose X-Forwarded-For names the client (KESTROVA_SERVER_TRUSTED_PROXY)");
    auto* admin = app.add_subcommand("admin", "Manage the administrator");
    auto* admin_add = admin->add_subcommand(
        "add", "Create the administrator's account, or claim an existing account of that address (password on standard input)");
    std::string admin_add_email;
    admin_add->add_option("email", admin_add_email, "the administrator's email")->required();
    admin->require_subcommand(1);
    CLI11_PARSE(app, argc, argv);
    if (no_signup) opt.signup = false;
    // Checked only when --db was typed: an address that came from the environment is not in the
    // argument list.
    if (app.count("--db") && address_holds_password(opt.db)) {
        std::cerr << "kestrova-server: --db must not hold the password (every user can read the process list): "
                     "give it in PGPASSWORD, a PGPASSFILE, or the whole address in KESTROVA_SERVER_DB\n";
        return 2;
    }

    if (admin_add->parsed()) {
        std::string password;
        std::getline(std::cin, password);
        // getline drops the "\n" but keeps the "\r" of a CRLF line, which would become part of the
        // password.
        if (!password.empty() && password.back() == '\r') password.pop_back();
        init_crypto();
        return add_administrator(opt, admin_add_email, password, std::cout, std::cerr);
    }

    // A TLS write to a peer that went away must fail, not end the server.
    std::signal(SIGPIPE, SIG_IGN);

    // Stop signals are taken by one thread, so a request thread is never interrupted; a stop
    // ends within 10 s (a second signal: at once).
    kestrova::platform::block_stop_signals();

    try {
        init_crypto();
        AccountServer service(opt);
        service.bind();
        // Declared after service, so it is destroyed first and its callback never refers to a dead
        // service.
        kestrova::platform::StopSignals stops([&service] { service.stop(); }, std::chrono::seconds(10), "server");
        std::cout << "kestrova-server listening on " << service.base_url() << std::endl;
        service.run();
        stops.shutting_down();
    } catch (const std::exception& e) {
        std::cerr << "kestrova-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
