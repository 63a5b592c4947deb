// `kestrova account pair | status | sync | unpair`: the account link for people without a menu.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "app/context.h"

namespace kestrova::app {

struct AccountOptions {
    std::string action;                 // "pair", "status", "sync" or "unpair"
    std::optional<double> wait_seconds;  // pair: how long to wait for the sign-in
    bool open_browser = true;            // pair: hand the address to the desktop's opener
};

// Exit status: 0 done, 1 failed (the reason in one line on `err`), 2 not configured.
int run_account(const AppContext& ctx, const AccountOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kestrova::app
