#include "app/account_command.h"

#include <cmath>
#include <ostream>

#include "account/pairing.h"
#include "account/sync.h"
#include "platform/open_url.h"
#include "recording/store.h"

namespace kestrova::app {
namespace {

// Which settings an action lacks, as one text; empty when it has them all.
std::string missing(const config::Settings& s, bool needs_web) {
    const bool api = s.API_BASE_URL.empty(), web = needs_web && s.WEB_BASE_URL.empty();
    if (api && web) return "KESTROVA_API_URL and KESTROVA_WEB_URL are not set";
    if (api) return "KESTROVA_API_URL is not set";
    if (web) return "KESTROVA_WEB_URL is not set";
    return "";
}

int pair(const AppContext& ctx, const AccountOptions& options, std::ostream& out, std::ostream& err) {
    if (auto why = missing(ctx.settings, true); !why.empty()) {
        err << "kestrova: pairing is not configured: " << why << "\n";
        return 2;
    }
    const auto account = account::account_context(ctx.settings);
    account::Begun begun;
    try {
        begun = account::begin(account);
    } catch (const account::PairingError& e) {
        err << "kestrova: " << e.what() << "\n";
        return 1;
    }
    const double wait = options.wait_seconds.value_or(account::POLL_TIMEOUT_SECONDS);
    out << "Sign in to pair this machine: " << begun.url << "\n"
        << "Your code: " << begun.user_code << "\n"
        << "When the website asks, type this code there. It is shown only here: if the website does not ask\n"
        << "for it, or asks for another, do not connect.\n";
    if (options.open_browser && platform::open_url(begun.url)) out << "Opened in your browser.\n";
    out << "Waiting for the sign-in (up to " << static_cast<long long>(std::ceil(wait / 60)) << " minutes)...\n"
        << std::flush;
    bool paired = false;
    try {
        paired = account::wait_for_token(account, begun, wait);
    } catch (const std::exception& e) {
        err << "kestrova: the device token could not be stored: " << e.what() << "\n";
        return 1;
    }
    if (!paired) {
        out << "Not paired: the sign-in was not completed in time.\n";
        return 1;
    }
    if (auto name = account::account_name(account.credentials))
        out << "Paired: this machine now uploads its usage to " << *name << ".\n";
    else
        out << "Paired: this machine now uploads its usage to your account.\n";
    return 0;
}

int status(const AppContext& ctx, std::ostream& out) {
    const auto account = account::account_context(ctx.settings);
    const auto why = missing(ctx.settings, true);
    out << "Pairing: " << (why.empty() ? "configured" : "not configured (" + why + ")") << "\n";
    const auto place = account::token_place(account.credentials);
    out << "Paired: " << (place ? "yes" : "no") << "\n";
    if (place) out << "Account: " << account::account_name(account.credentials).value_or("(not named by the service)") << "\n";
    if (place == account::TokenPlace::Keyring)
        out << "Token kept in: keyring\n";
    else if (place == account::TokenPlace::File)
        out << "Token kept in: file " << account.credentials.file << "\n";
    else
        out << "Token kept in: -\n";
    const auto accepted = place ? account::device_token_accepted(account) : std::nullopt;
    out << "Service: " << (accepted ? (*accepted ? "accepted" : "refused") : "unknown") << "\n";
    return 0;
}

int sync(const AppContext& ctx, std::ostream& out, std::ostream& err) {
    if (auto why = missing(ctx.settings, false); !why.empty()) {
        err << "kestrova: upload is not configured: " << why << "\n";
        return 2;
    }
    const auto account = account::account_context(ctx.settings);
    try {
        recording::Store store(ctx.settings.DB_PATH);
        const reporting::ReportContext rctx{ctx.settings, ctx.catalogue.by_tool(), std::nullopt, &ctx.usage};
        auto written = account::sync_once(account, rctx, store);
        store.close();
        out << "Uploaded: " << written << " records written\n";
        return 0;
    } catch (const std::exception& e) {
        err << "kestrova: upload failed: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

int run_account(const AppContext& ctx, const AccountOptions& options, std::ostream& out, std::ostream& err) {
    if (options.action == "pair") return pair(ctx, options, out, err);
    if (options.action == "status") return status(ctx, out);
    if (options.action == "sync") return sync(ctx, out, err);
    if (options.action == "unpair") {
        account::clear(account::account_context(ctx.settings).credentials);
        out << "Unpaired: the device token was removed from this machine.\n";
        return 0;
    }
    err << "kestrova: unknown account action " << options.action << "\n";
    return 2;
}

}  // namespace kestrova::app
