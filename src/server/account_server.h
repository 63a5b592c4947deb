// The account service: the agent's programming interface (pairing and upload) and the website
// (sign-in, pairing claim, dashboard, devices, team view) on one HTTP server.
#pragma once

#include <iosfwd>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "server/settings.h"

namespace kestrova::server {

// `kestrova-server admin add EMAIL`: creates the administrator's account with `password`, or
// claims an existing account of that address (password replaced, sign-ins ended, machines
// unpaired). 0, or 1 with one line on `err`.
int add_administrator(const ServerOptions& opt, const std::string& email, const std::string& password,
                      std::ostream& out, std::ostream& err);

class AccountServer {
public:
    explicit AccountServer(ServerOptions options);  // opens and migrates the database
    ~AccountServer();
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
