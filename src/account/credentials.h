// The device token and device id of a paired machine: the token in the desktop's keychain or
// keyring when one answers, otherwise in an owner-only file beside the database, which also
// always holds the device id. Nothing else reads or writes either.
#pragma once

#include <optional>
#include <string>

#include "config/settings.h"
#include "platform/os.h"
#include "platform/subprocess.h"

namespace kestrova::account {

inline constexpr const char* KEYCHAIN_SERVICE = "ai.kestrova.agent";
inline constexpr const char* KEYCHAIN_ACCOUNT = "device-token";
inline constexpr double KEYCHAIN_TIMEOUT_SECONDS = 10.0;
inline constexpr const char* CREDENTIALS_FILE_NAME = "credentials.json";

// Where the credentials live and how the keychain tool is reached.
struct CredentialStore {
    std::string file;  // credentials.json
    platform::Os os = platform::current_os();
    bool keyring_enabled = true;
    // Linux: the session bus the Secret Service answers on; empty: no keyring.
    std::string session_bus;
    // PATH searched for `security` / `secret-tool`; nullopt: this process's PATH.
    std::optional<std::string> search_path;
};

// The file beside DB_PATH, the keyring as the settings allow.
CredentialStore credential_store(const config::Settings& s, platform::Os os = platform::current_os());

enum class TokenPlace { Keyring, File };

// Whether the keychain (macOS) or the Secret Service (Linux) may be asked; looked up anew on
// every call.
bool keychain_available(const CredentialStore& c);

// Stores the token, preferring the keychain; the file then keeps only the device id. File
// errors reach the caller (their text never holds the token).
// `account`: the account the service says the machine joined (kept in the file, shown to the
// user; not a secret).
void save(const CredentialStore& c, const std::string& token,
          const std::optional<std::string>& device_id = std::nullopt,
          const std::optional<std::string>& account = std::nullopt);
// The device token, or nullopt when the machine is not paired.
std::optional<std::string> load(const CredentialStore& c);
// Where load() finds the token, or nullopt when there is none.
std::optional<TokenPlace> token_place(const CredentialStore& c);
// The stored device id (from the file only).
std::optional<std::string> device_id(const CredentialStore& c);
// The account the machine joined, as the service named it at pairing (from the file only);
// nullopt when unpaired or the service named none.
std::optional<std::string> account_name(const CredentialStore& c);
// "Connected to lead@example.com"; "Connected" when the service named no account; nullopt
// when the machine is not paired.
std::optional<std::string> connected_text(const CredentialStore& c);
// Whether the history is still to be sent: marked by a new pairing (Pending), moved on once the
// window after it was sent (Next), cleared once the history was. A file from before the mark
// sends none.
enum class History { None, Pending, Next };
void mark_history(const CredentialStore& c, History state);
History history_state(const CredentialStore& c);
// Forgets the pairing here; never fails, asks nothing of the service.
void clear(const CredentialStore& c);
bool is_paired(const CredentialStore& c);

namespace detail {
// The keychain tool's argument vectors and standard input for one step; exposed so the exact
// command text is tested. The token is only ever on standard input.
struct KeychainCall {
    std::vector<std::string> argv;
    std::optional<std::string> input;
};
KeychainCall keychain_write(platform::Os os, const std::string& token);
KeychainCall keychain_read(platform::Os os);
KeychainCall keychain_delete(platform::Os os);
// Tokens the macOS tool's command reader takes as one word, unquoted.
bool plain_token(const std::string& token);
}  // namespace detail

}  // namespace kestrova::account
