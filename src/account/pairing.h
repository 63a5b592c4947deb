// Pairing this machine with an account: the person signs in on the website, which claims a
// random nonce the agent registered; the agent polls until the service hands it a device token.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>

#include "account/credentials.h"
#include "config/settings.h"
#include "platform/os.h"

namespace kestrova::account {

inline constexpr int NONCE_BYTES = 32;
inline constexpr double POLL_TIMEOUT_SECONDS = 630.0;
inline constexpr double POLL_INTERVAL_SECONDS = 2.0;
inline constexpr double REQUEST_TIMEOUT_SECONDS = 15.0;
inline constexpr double IOREG_TIMEOUT_SECONDS = 5.0;

// Everything pairing and upload need, copied out of the settings so a pairing thread owns its
// own copy.
struct AccountContext {
    std::string api_base_url;
    std::string web_base_url;
    CredentialStore credentials;
    platform::Os os = platform::current_os();
    std::string machine_id_path = "/etc/machine-id";  // Linux
    std::optional<std::string> search_path;           // PATH for ioreg; nullopt: ours
    double poll_interval_seconds = POLL_INTERVAL_SECONDS;
    // Told to the service at pairing, so its site names the machine and says how often it
    // uploads. hostname: nullopt reads the machine's own name.
    std::optional<std::string> hostname;
    int upload_interval_seconds = 120;
    // Days of history the uploads after a pairing send (KESTROVA_SYNC_HISTORY_DAYS), in
    // requests of at most this many records.
    int history_days = 30;
    std::size_t history_records_per_request = 2000;
};

AccountContext account_context(const config::Settings& s, platform::Os os = platform::current_os());

class PairingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool is_configured(const config::Settings& s);
bool is_configured(const AccountContext& ctx);
// "windows", "linux" or "macos": the machine's own system, as the service lists machines.
std::string platform_slug(platform::Os os = platform::current_os());
std::string sign_in_url(const AccountContext& ctx, const std::string& nonce);
// The name this machine gives itself (the hostname), or nullopt.
std::optional<std::string> machine_name(const AccountContext& ctx);
// A stable id of this machine, or nullopt; read anew on every call and never stored.
std::optional<std::string> machine_id(const AccountContext& ctx);

// 32 secure random bytes, URL-safe Base64 without padding (43 characters).
std::string make_nonce();

struct Begun {
    std::string nonce;
    std::string url;
    // Known only to this process: its SHA-256 went to the service with the nonce, and only the
    // holder of the verifier can collect the token (the nonce itself travels in a URL that the
    // process list shows to every user).
    std::string verifier;
    // The code shown to this machine's user, who types it on the website to confirm the
    // pairing is theirs ("ABCD-EFGH"); only its hash is sent, and it is in no URL or argument.
    std::string user_code;
};

// Eight characters from 32 that cannot be mistaken for each other, as "ABCD-EFGH".
std::string make_user_code();
// What the service is told of a code: URL-safe Base64 of the SHA-256 of its key
// (util::pairing_code_key), as a verifier's challenge is made.
std::string user_code_hash(const std::string& user_code);

// The challenge sent for a verifier: URL-safe Base64, unpadded, of its SHA-256.
std::string verifier_challenge(const std::string& verifier);
// Registers a new nonce with the service; throws PairingError when pairing is not configured,
// the API base is unsafe, or the service cannot be reached.
Begun begin(const AccountContext& ctx);

// Polls until the token arrives (stored, true), `timeout_seconds` pass or `stop` is requested
// (false). Failed polls never end the wait.
bool wait_for_token(const AccountContext& ctx, const Begun& begun, double timeout_seconds = POLL_TIMEOUT_SECONDS,
                    std::stop_token stop = {});

namespace detail {
// The IOPlatformUUID value in `ioreg -rd1 -c IOPlatformExpertDevice` output.
std::optional<std::string> parse_ioreg_uuid(std::string_view text);
// The MachineGuid registry value as read (nullopt: unreadable), stripped; empty is absent.
std::optional<std::string> machine_guid(const std::optional<std::string>& registry_value);
// An application-specific id derived from /etc/machine-id's text, shown as a UUID; nullopt
// for an empty id.
std::optional<std::string> app_specific_machine_id(std::string_view machine_id_text);
// Why a base URL may not carry a secret, naming `setting`; nullopt when it may.
std::optional<std::string> unsafe_base_reason(const std::string& url, const std::string& setting);
}  // namespace detail

}  // namespace kestrova::account
