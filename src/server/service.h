// The account service: the agent's programming interface (pairing and upload) and the website
// (sign-in, pairing claim, dashboard, devices, team view) on one HTTP server.
#pragma once

#include <iosfwd>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace kestrova::server {

struct ServerOptions {
    std::string listen = "127.0.0.1:8080";   // host:port; port 0 lets the system choose
    std::string db = "kestrova-server.db";   // a file, or a postgresql:// URL
    std::string admin_email;                 // the account that sees the team view
    std::string admin_password;              // creates that account when it does not exist yet
    bool signup = true;                      // whether new accounts may be created on the website
    std::string tls_cert, tls_key;           // serve HTTPS itself when both are set
    bool secure_cookies = false;             // cookies only over HTTPS (forced on with TLS)
    std::size_t max_body = 8u << 20;         // bytes of one request body
    std::size_t max_records = 20000;         // records in one upload
    int threads = 8;                         // request threads
    std::size_t connections = 8;             // database connections
    int signups_per_hour = 10;               // new accounts per address
    int collects_per_minute = 120;           // pairing polls per address
    std::string trusted_proxy;               // the reverse proxy whose X-Forwarded-For names the client
};

class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `kestrova-server admin add EMAIL`: creates the administrator's account with `password`, or
// claims an existing account of that address (password replaced, sign-ins ended, machines
// unpaired). 0, or 1 with one line on `err`.
int add_administrator(const ServerOptions& opt, const std::string& email, const std::string& password,
                      std::ostream& out, std::ostream& err);

// Reads KESTROVA_SERVER_* from the environment over the defaults.
ServerOptions options_from_environment();

class Service {
public:
    explicit Service(ServerOptions options);  // opens and migrates the database
    ~Service();
    // Binds the address; returns the port (the chosen one for port 0).
    int bind();
    // Serves until stop(); call after bind().
    void run();
    void stop();
    std::string base_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::server
