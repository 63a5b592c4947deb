// kestrova-server's settings: the defaults, then KESTROVA_SERVER_* from the environment, read
// once at start; the command line may override them after.
#pragma once

#include <cstddef>
#include <stdexcept>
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
    int code_tries_per_minute = 20;          // pairing codes typed per address
    std::string trusted_proxy;               // the reverse proxy whose X-Forwarded-For names the client
};

class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where to listen: "HOST:PORT", the host in brackets when it is an IPv6 address ("[::1]:8080").
struct ListenAddress {
    std::string host;  // without brackets
    int port = 0;      // 0: the system chooses
};

// Reads a --listen value; a SettingsError when it is not HOST:PORT with a port of 0 to 65535.
ListenAddress parse_listen(const std::string& text);

// Reads KESTROVA_SERVER_* from the environment over the defaults; a value that does not read
// is a SettingsError naming its variable.
ServerOptions options_from_environment();

}  // namespace kestrova::server
