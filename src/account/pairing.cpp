#include "account/pairing.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "platform/http_client.h"
#include "platform/subprocess.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/json_text.h"
#include "util/lifecycle.h"
#include "util/text.h"

namespace kestrova::account {
namespace {

// Not a secret: it only makes our id differ from the raw machine id and from every other
// application's id derived from it.
constexpr std::string_view MACHINE_ID_APP_KEY = "ai.kestrova.agent/machine-id/v1";

util::Json post(const AccountContext& ctx, const std::string& path, const util::Json& body) {
    auto r = platform::post_json_checked(ctx.api_base_url + path, util::json_text(body), {}, REQUEST_TIMEOUT_SECONDS);
    auto j = util::parse_json(r.body).value_or(util::Json::value_t::discarded);
    if (j.is_discarded()) throw platform::HttpError("the answer is not JSON");
    return j;
}

bool truthy(const util::Json& j) {
    if (j.is_null()) return false;
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number()) return j.get<double>() != 0;
    if (j.is_string()) return !j.get_ref<const std::string&>().empty();
    return !j.empty();
}

}  // namespace

namespace detail {

std::optional<std::string> parse_ioreg_uuid(std::string_view text) {
    static const std::regex re("\"IOPlatformUUID\"\\s*=\\s*\"([^\"]+)\"");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(text.begin(), text.end(), m, re)) return std::nullopt;
    return m[1].str();
}

std::optional<std::string> machine_guid(const std::optional<std::string>& registry_value) {
    if (!registry_value) return std::nullopt;
    std::string v(util::trim(*registry_value));
    if (v.empty()) return std::nullopt;
    return v;
}

std::optional<std::string> app_specific_machine_id(std::string_view machine_id_text) {
    auto id = util::trim(machine_id_text);
    if (id.empty()) return std::nullopt;
    auto mac = util::hmac_sha256(MACHINE_ID_APP_KEY, id);
    // A version-4, RFC 4122 variant UUID made of the first 16 bytes.
    mac[6] = (mac[6] & 0x0F) | 0x40;
    mac[8] = (mac[8] & 0x3F) | 0x80;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[mac[i] >> 4];
        out += hex[mac[i] & 0x0F];
    }
    return out;
}

std::optional<std::string> unsafe_base_reason(const std::string& url, const std::string& setting) {
    if (platform::is_safe_base_url(url)) return std::nullopt;
    return setting + " must be an https:// address (plain http:// is accepted only for this machine): " + url;
}

}  // namespace detail

AccountContext account_context(const config::Settings& s, platform::Os os) {
    AccountContext ctx;
    ctx.api_base_url = s.API_BASE_URL;
    ctx.web_base_url = s.WEB_BASE_URL;
    ctx.credentials = credential_store(s, os);
    ctx.os = os;
    ctx.upload_interval_seconds = s.SYNC_INTERVAL_SECONDS;
    ctx.history_days = s.SYNC_HISTORY_DAYS;
    return ctx;
}

std::optional<std::string> machine_name(const AccountContext& ctx) {
    if (ctx.hostname) return ctx.hostname->empty() ? std::nullopt : ctx.hostname;
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

bool is_configured(const config::Settings& s) { return !s.API_BASE_URL.empty() && !s.WEB_BASE_URL.empty(); }
bool is_configured(const AccountContext& ctx) { return !ctx.api_base_url.empty() && !ctx.web_base_url.empty(); }

std::string platform_slug(platform::Os os) {
    switch (os) {
        case platform::Os::Windows: return "windows";
        case platform::Os::Linux: return "linux";
        default: return "macos";
    }
}

std::string sign_in_url(const AccountContext& ctx, const std::string& nonce) {
    return ctx.web_base_url + "/dashboard?pair=" + nonce + "&platform=" + platform_slug(ctx.os);
}

std::optional<std::string> machine_id(const AccountContext& ctx) {
    switch (ctx.os) {
        case platform::Os::MacOS: {
            auto program = platform::find_executable("ioreg", ctx.search_path);
            if (!program) return std::nullopt;
            platform::SubprocessOptions o;
            o.timeout_seconds = IOREG_TIMEOUT_SECONDS;
            try {
                auto r = platform::run_subprocess({*program, "-rd1", "-c", "IOPlatformExpertDevice"}, o);
                return detail::parse_ioreg_uuid(r.stdout_text);
            } catch (const platform::SubprocessError&) {
                return std::nullopt;
            }
        }
        case platform::Os::Windows:
            return detail::machine_guid(std::nullopt);  // no registry on this build
        case platform::Os::Linux: {
            std::ifstream in(ctx.machine_id_path);
            if (!in) return std::nullopt;
            std::string text;
            std::getline(in, text);
            return detail::app_specific_machine_id(text);
        }
    }
    return std::nullopt;
}

std::string make_nonce() {
    unsigned char bytes[NONCE_BYTES];
    if (!util::random_bytes(bytes, NONCE_BYTES)) throw PairingError("no secure random source");
    return util::base64url(bytes, NONCE_BYTES);
}

std::string make_user_code() {
    static constexpr std::string_view ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // no I, O, 0, 1
    static_assert(ALPHABET.size() == 32);
    unsigned char bytes[8];
    if (!util::random_bytes(bytes, sizeof bytes)) throw PairingError("no secure random source");
    std::string code;
    for (int i = 0; i < 8; ++i) {
        if (i == 4) code += '-';
        code += ALPHABET[bytes[i] & 31];
    }
    return code;
}

std::string user_code_hash(const std::string& user_code) { return verifier_challenge(util::pairing_code_key(user_code)); }

Begun begin(const AccountContext& ctx) {
    if (!is_configured(ctx)) throw PairingError("pairing needs KESTROVA_API_URL and KESTROVA_WEB_URL to be set");
    if (auto why = detail::unsafe_base_reason(ctx.api_base_url, "KESTROVA_API_URL")) throw PairingError(*why);
    std::string nonce = make_nonce();
    std::string verifier = make_nonce();
    std::string code = make_user_code();
    // A service that does not know the code ignores it and pairs as before.
    util::Json body{{"nonce", nonce}, {"challenge", verifier_challenge(verifier)}, {"code_hash", user_code_hash(code)}};
    if (auto id = machine_id(ctx); id && !id->empty()) body["machine_id"] = *id;
    // For the site only: it names the machine and says how often it uploads. (A service that
    // does not know them ignores both.)
    if (auto name = machine_name(ctx)) body["hostname"] = util::sanitize_utf8(*name);
    body["upload_interval"] = ctx.upload_interval_seconds;
    try {
        post(ctx, "/v1/pairing/open", body);
    } catch (const platform::HttpError& e) {
        throw PairingError(std::string("could not reach the Kestrova API: ") + e.what());
    }
    return {nonce, sign_in_url(ctx, nonce), verifier, code};
}

std::string verifier_challenge(const std::string& verifier) {
    const auto digest = util::sha256(verifier);
    return util::base64url(digest.data(), digest.size());
}

bool wait_for_token(const AccountContext& ctx, const Begun& begun, double timeout_seconds, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    const auto pause = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(ctx.poll_interval_seconds));
    while (Clock::now() < deadline) {
        if (stop.stop_requested()) return false;
        util::Json reply = util::Json::object();
        // The base is checked here too: a pairing must never hand its nonce to plain HTTP.
        if (!detail::unsafe_base_reason(ctx.api_base_url, "KESTROVA_API_URL")) {
            try {
                util::Json ask{{"nonce", begun.nonce}};
                if (!begun.verifier.empty()) ask["verifier"] = begun.verifier;
                reply = post(ctx, "/v1/pairing/collect", ask);
            } catch (const platform::HttpError&) {
            }
        }
        if (reply.is_object() && truthy(util::member(reply, "ready")) &&
            truthy(util::member(reply, "token")) && reply["token"].is_string()) {
            std::optional<std::string> id;
            if (reply.contains("device_id") && reply["device_id"].is_string())
                id = reply["device_id"].get<std::string>();
            // The account joined, as the service names it (an older one names none).
            std::optional<std::string> account;
            if (const auto& a = util::member(reply, "account"); a.is_string() && !a.get_ref<const std::string&>().empty() &&
                                                                a.get_ref<const std::string&>().size() <= 254)
                account = a.get<std::string>();
            save(ctx.credentials, reply["token"].get<std::string>(), id, account);
            mark_history(ctx.credentials, History::Pending);  // the uploads after it send what the agent has
            return true;
        }
        // Ends at once when asked to stop.
        const auto wake = std::min(Clock::now() + pause, deadline);
        if (wake > Clock::now()) util::wait_for(stop, wake - Clock::now());
    }
    return false;
}

}  // namespace kestrova::account
