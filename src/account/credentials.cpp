#include "account/credentials.h"

#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "util/json_text.h"
#include "util/text.h"

namespace kestrova::account {
namespace fs = std::filesystem;

namespace detail {

bool plain_token(const std::string& token) {
    if (token.empty()) return false;
    for (unsigned char c : token)
        if (!(std::isalnum(c) || std::strchr("-_.~+/=", c))) return false;
    return true;
}

KeychainCall keychain_write(platform::Os os, const std::string& token) {
    if (os == platform::Os::Linux)
        return {{"secret-tool", "store", "--label=Kestrova device token", "service", KEYCHAIN_SERVICE, "account",
                 KEYCHAIN_ACCOUNT},
                token};
    // `security -i` reads its command from standard input, so the token never shows in the
    // process table the way an argument to add-generic-password would.
    return {{"security", "-i"},
            std::string("add-generic-password -s ") + KEYCHAIN_SERVICE + " -a " + KEYCHAIN_ACCOUNT + " -w " + token +
                " -U\n"};
}

KeychainCall keychain_read(platform::Os os) {
    if (os == platform::Os::Linux)
        return {{"secret-tool", "lookup", "service", KEYCHAIN_SERVICE, "account", KEYCHAIN_ACCOUNT}, std::nullopt};
    return {{"security", "find-generic-password", "-s", KEYCHAIN_SERVICE, "-a", KEYCHAIN_ACCOUNT, "-w"}, std::nullopt};
}

KeychainCall keychain_delete(platform::Os os) {
    if (os == platform::Os::Linux)
        return {{"secret-tool", "clear", "service", KEYCHAIN_SERVICE, "account", KEYCHAIN_ACCOUNT}, std::nullopt};
    return {{"security", "delete-generic-password", "-s", KEYCHAIN_SERVICE, "-a", KEYCHAIN_ACCOUNT}, std::nullopt};
}

}  // namespace detail

namespace {

const char* tool_name(platform::Os os) { return os == platform::Os::Linux ? "secret-tool" : "security"; }

// The tool's standard output when it started, finished in time and exited 0.
std::optional<std::string> run_keychain(const CredentialStore& c, const detail::KeychainCall& call) {
    auto program = platform::find_executable(call.argv[0], c.search_path);
    if (!program) return std::nullopt;
    auto argv = call.argv;
    argv[0] = *program;
    platform::SubprocessOptions options;
    options.timeout_seconds = KEYCHAIN_TIMEOUT_SECONDS;
    options.input = call.input;
    options.max_output_bytes = 64 * 1024;
    if (c.os == platform::Os::Linux) options.extra_environment["DBUS_SESSION_BUS_ADDRESS"] = c.session_bus;
    try {
        auto r = platform::run_subprocess(argv, options);
        if (r.exit_code != 0) return std::nullopt;
        return r.stdout_text;
    } catch (const platform::SubprocessError&) {
        return std::nullopt;
    }
}

std::optional<std::string> keychain_token(const CredentialStore& c) {
    if (!keychain_available(c)) return std::nullopt;
    auto out = run_keychain(c, detail::keychain_read(c.os));
    if (!out) return std::nullopt;
    auto token = std::string(util::trim(*out));
    if (token.empty()) return std::nullopt;
    return token;
}

// The file's object, or nullopt when it is missing, unreadable, not JSON or not an object.
std::optional<util::Json> read_file(const CredentialStore& c) {
    std::ifstream in(c.file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto j = util::parse_json(text).value_or(util::Json::value_t::discarded);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

std::optional<std::string> file_token(const CredentialStore& c) {
    auto j = read_file(c);
    if (!j || !j->contains("token") || !(*j)["token"].is_string()) return std::nullopt;
    auto token = (*j)["token"].get<std::string>();
    if (token.empty()) return std::nullopt;
    return token;
}

// Replaces the file whole: a new owner-only file renamed over the old one.
void write_file(const CredentialStore& c, const util::Json& content) {
    util::replace_file(c.file, util::json_text(content), 0600);
}

util::Json id_value(const std::optional<std::string>& device_id) {
    return device_id ? util::Json(*device_id) : util::Json(nullptr);
}

}  // namespace

CredentialStore credential_store(const config::Settings& s, platform::Os os) {
    CredentialStore c;
    c.file = (fs::path(s.DB_PATH).parent_path() / CREDENTIALS_FILE_NAME).string();
    c.os = os;
    c.keyring_enabled = s.KEYRING_ENABLED;
    c.session_bus = s.SESSION_BUS_ADDRESS;
    return c;
}

bool keychain_available(const CredentialStore& c) {
    if (!c.keyring_enabled || c.os == platform::Os::Windows) return false;
    if (c.os == platform::Os::Linux && c.session_bus.empty()) return false;
    return platform::find_executable(tool_name(c.os), c.search_path).has_value();
}

void save(const CredentialStore& c, const std::string& token, const std::optional<std::string>& device_id,
          const std::optional<std::string>& account) {
    bool in_keychain = false;
    if (keychain_available(c) && (c.os == platform::Os::Linux || detail::plain_token(token))) {
        in_keychain = run_keychain(c, detail::keychain_write(c.os, token)).has_value();
        // The macOS command reader does not report a failed command in its exit status, so
        // the write counts only once the keychain gives the token back.
        if (in_keychain && c.os == platform::Os::MacOS) in_keychain = keychain_token(c) == token;
    }
    util::Json content = util::Json::object();
    if (!in_keychain) content["token"] = token;
    content["device_id"] = id_value(device_id);
    if (account) content["account"] = *account;
    write_file(c, content);
}

void mark_history(const CredentialStore& c, History state) {
    auto j = read_file(c);
    if (!j) return;
    if (state == History::None) {
        if (!j->contains("history_pending")) return;
        j->erase("history_pending");
    } else {
        (*j)["history_pending"] = state == History::Pending ? "first" : "next";
    }
    write_file(c, *j);
}

History history_state(const CredentialStore& c) {
    auto j = read_file(c);
    if (!j || !j->contains("history_pending")) return History::None;
    const auto& v = (*j)["history_pending"];
    return v == "first" ? History::Pending : v == "next" ? History::Next : History::None;
}

std::optional<std::string> load(const CredentialStore& c) {
    if (auto t = keychain_token(c)) return t;
    return file_token(c);
}

std::optional<TokenPlace> token_place(const CredentialStore& c) {
    if (keychain_token(c)) return TokenPlace::Keyring;
    if (file_token(c)) return TokenPlace::File;
    return std::nullopt;
}

std::optional<std::string> device_id(const CredentialStore& c) {
    auto j = read_file(c);
    if (!j || !j->contains("device_id") || !(*j)["device_id"].is_string()) return std::nullopt;
    return (*j)["device_id"].get<std::string>();
}

std::optional<std::string> account_name(const CredentialStore& c) {
    auto j = read_file(c);
    if (!j || !j->contains("account") || !(*j)["account"].is_string()) return std::nullopt;
    auto name = (*j)["account"].get<std::string>();
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> connected_text(const CredentialStore& c) {
    if (!is_paired(c)) return std::nullopt;
    auto name = account_name(c);
    return name ? "Connected to " + *name : std::string("Connected");
}

void clear(const CredentialStore& c) {
    if (keychain_available(c)) run_keychain(c, detail::keychain_delete(c.os));
    std::error_code ec;
    fs::remove(c.file, ec);
}

bool is_paired(const CredentialStore& c) { return load(c).has_value(); }

}  // namespace kestrova::account
