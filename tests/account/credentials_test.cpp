/*
 * Checks where the account credentials are kept and how they are found again: all in a JSON file,
 * or the token in the system keychain with the device id in the file. The tests point a
 * CredentialStore at a temporary folder and take it through save, load, token_place, device_id and
 * clear. Where a keychain is wanted, a shell script takes the place of the platform's tool on the
 * store's search path. The script keeps its item and its logs beside itself, so a test can steer
 * it and then read back what it was sent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "account/credentials.h"
#include "support/test_support.h"

namespace kestrova::account {
namespace {

using testing::read_file;
using testing::TempDir;

// A stand-in for the keychain tool: keeps one item in a file, notes every call's arguments and
// standard input; a "mode" file makes it fail ("fail") or answer blank reads ("blank").
const char* STANDIN = R"(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/calls"
in=$(cat)
[ -n "$in" ] && printf '%s\n' "$in" >> "$d/stdin"
mode=$(cat "$d/mode" 2>/dev/null)
[ "$mode" = fail ] && exit 1
case "$1" in
  -i) printf '%s' "$in" | sed -n 's/.* -w \([^ ]*\) -U$/\1/p' | tr -d '\n' > "$d/item" ;;
  store) printf '%s' "$in" > "$d/item" ;;
  find-generic-password|lookup)
    [ "$mode" = blank ] && { echo "   "; exit 0; }
    [ -f "$d/item" ] || exit 44
    cat "$d/item"; echo ;;
  delete-generic-password|clear) rm -f "$d/item" ;;
  *) exit 2 ;;
esac
)";

// The tool name passed in decides which command the script answers for, "security" or
// "secret-tool". The folder is declared before the store, so it is there when the paths are built
// and is removed last.
struct Keychain {
    TempDir dir;
    CredentialStore store;
    Keychain(platform::Os os, const char* tool) {
        dir.write(tool, STANDIN);
        // The script can't be started as a command without its execute bit.
        std::filesystem::permissions(dir.str(tool), std::filesystem::perms::owner_all);
        store.file = dir.str("data/credentials.json");
        store.os = os;
        // Nothing creates a socket at this path. The address only has to be non-empty for the
        // Linux case to reach the script.
        store.session_bus = "unix:path=" + dir.str("bus");
        store.search_path = dir.str();
    }
    std::string calls() const { return read_file(dir.str("calls")); }
    std::string input() const { return read_file(dir.str("stdin")); }
    std::string file() const { return read_file(store.file); }
    void mode(const std::string& m) const { dir.write("mode", m); }
};

// Keeps the nine permission bits and drops the file type. The struct starts zeroed, so a missing
// file shows up as mode 0 and not as 0600.
unsigned mode_bits(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(Credentials, FileWhenNoKeychainAnswers) {
    TempDir empty;
    struct Case {
        const char* name;
        platform::Os os;
        std::string bus;
    };
    // macOS without `security`, Linux without a session bus or without secret-tool, Windows.
    for (const auto& c : {Case{"macos", platform::Os::MacOS, ""}, Case{"linux-no-bus", platform::Os::Linux, ""},
                          Case{"linux-no-tool", platform::Os::Linux, "unix:path=/nonexistent"},
                          Case{"windows", platform::Os::Windows, ""}}) {
        // A new folder for each case, so a file left by one can't satisfy the next. The "sub"
        // folder doesn't exist yet, and save has to create it.
        TempDir dir;
        // The keyring switch is on in each case, so the fall back to the file comes from the
        // platform, the bus address or the empty search path.
        CredentialStore s{dir.str("sub/credentials.json"), c.os, true, c.bus, empty.str()};
        EXPECT_FALSE(keychain_available(s)) << c.name;
        EXPECT_FALSE(is_paired(s)) << c.name;
        save(s, "tok-1", std::string("dev-1"));
        EXPECT_EQ(read_file(s.file), R"({"token": "tok-1", "device_id": "dev-1"})") << c.name;
        EXPECT_EQ(mode_bits(s.file), 0600u) << c.name;
        EXPECT_EQ(load(s), "tok-1") << c.name;
        EXPECT_EQ(token_place(s), TokenPlace::File) << c.name;
        EXPECT_EQ(device_id(s), "dev-1") << c.name;
        clear(s);
        EXPECT_FALSE(std::filesystem::exists(s.file)) << c.name;
        EXPECT_EQ(load(s), std::nullopt) << c.name;
        clear(s);  // never paired: silent
    }
}

TEST(Credentials, RewriteReplacesAWiderFileAndTightensItsMode) {
    TempDir dir;
    CredentialStore s{dir.str("credentials.json"), platform::Os::Linux, true, "", dir.str()};
    // The old content is over 500 bytes, far longer than the new. If save wrote over it without
    // truncating, the tail would remain and the exact comparison below would fail.
    dir.write("credentials.json", std::string(500, ' ') + R"({"token": "old"})");
    // A mode given when a file is created has no effect on one that already exists, so save must
    // tighten the mode itself.
    std::filesystem::permissions(s.file, std::filesystem::perms(0644));
    save(s, "new");
    EXPECT_EQ(read_file(s.file), R"({"token": "new", "device_id": null})");
    EXPECT_EQ(mode_bits(s.file), 0600u);
    EXPECT_EQ(device_id(s), std::nullopt);
}

TEST(Credentials, UnreadableFilesMeanNotPaired) {
    // Covers a missing token, text that isn't JSON, a top level that isn't an object, an empty
    // token, a token of the wrong type and an empty file. Each means "not paired" and none may
    // throw. A device id alone doesn't count as paired.
    for (const char* text : {"{}", "not json", "[\"tok\"]", R"({"device_id": "d"})", R"({"token": ""})",
                             R"({"token": 7})", ""}) {
        TempDir dir;
        CredentialStore s{dir.write("credentials.json", text), platform::Os::Linux, true, "", dir.str()};
        EXPECT_EQ(load(s), std::nullopt) << text;
        EXPECT_FALSE(is_paired(s)) << text;
        EXPECT_EQ(token_place(s), std::nullopt) << text;
    }
    TempDir dir;
    CredentialStore s{dir.write("credentials.json", "[1]"), platform::Os::Linux, true, "", dir.str()};
    EXPECT_EQ(device_id(s), std::nullopt);
}

TEST(Credentials, KeychainHoldsTheTokenAndTheFileOnlyTheDeviceId) {
    struct Case {
        platform::Os os;
        const char* tool;
    };
    for (const auto& c : {Case{platform::Os::MacOS, "security"}, Case{platform::Os::Linux, "secret-tool"}}) {
        Keychain k(c.os, c.tool);
        save(k.store, "tok-abc.123", std::string("dev-9"));
        // The whole text is compared, so a token left in the file under any key would show.
        EXPECT_EQ(k.file(), R"({"device_id": "dev-9"})") << c.tool;
        EXPECT_EQ(mode_bits(k.store.file), 0600u);
        EXPECT_EQ(load(k.store), "tok-abc.123") << c.tool;
        EXPECT_EQ(token_place(k.store), TokenPlace::Keyring) << c.tool;
        EXPECT_EQ(device_id(k.store), "dev-9");
        // The token travels on standard input only, never as an argument.
        EXPECT_EQ(k.calls().find("tok-abc"), std::string::npos) << k.calls();
        // The script logs its whole input. On macOS that is a command line with the token inside
        // it, on Linux the bare token, hence a search and not an equality.
        EXPECT_NE(k.input().find("tok-abc.123"), std::string::npos) << c.tool;
        clear(k.store);
        EXPECT_FALSE(std::filesystem::exists(k.store.file));
        EXPECT_EQ(load(k.store), std::nullopt) << c.tool;
    }
    // An earlier fallback's token leaves the file once the keychain takes it.
    Keychain k(platform::Os::MacOS, "security");
    // In this mode the script logs the call and exits 1 before it touches its item, so save has to
    // put the token in the file.
    k.mode("fail");
    save(k.store, "first", std::nullopt);
    EXPECT_EQ(k.file(), R"({"token": "first", "device_id": null})");
    EXPECT_EQ(load(k.store), "first") << "a failed keychain write is still found in the file";
    // An empty mode file matches neither "fail" nor "blank", which puts the script back to normal.
    k.mode("");
    save(k.store, "second", std::nullopt);
    EXPECT_EQ(k.file(), R"({"device_id": null})");
    EXPECT_EQ(load(k.store), "second");
}

// A blank read exits 0 and prints three spaces, so the exit code alone can't decide whether a
// token was found. The first save runs in "fail" mode to get the token into the file, and "blank"
// then changes reads only.
TEST(Credentials, BlankKeychainAnswerFallsBackToTheFile) {
    Keychain k(platform::Os::MacOS, "security");
    k.mode("fail");
    save(k.store, "from-file", std::nullopt);
    k.mode("blank");
    EXPECT_EQ(load(k.store), "from-file");
    EXPECT_EQ(token_place(k.store), TokenPlace::File);
}

TEST(Credentials, KeychainCommandText) {
    using detail::keychain_delete, detail::keychain_read, detail::keychain_write;
    using V = std::vector<std::string>;
    auto mac = keychain_write(platform::Os::MacOS, "T0k");
    EXPECT_EQ(mac.argv, (V{"security", "-i"}));
    // With -i the tool reads its commands from standard input, which keeps the token out of the
    // argument list. The newline ends the command, and -U updates an item that already exists
    // where a plain add would fail as a duplicate.
    EXPECT_EQ(mac.input, "add-generic-password -s ai.kestrova.agent -a device-token -w T0k -U\n");
    EXPECT_EQ(keychain_read(platform::Os::MacOS).argv,
              (V{"security", "find-generic-password", "-s", "ai.kestrova.agent", "-a", "device-token", "-w"}));
    EXPECT_EQ(keychain_delete(platform::Os::MacOS).argv,
              (V{"security", "delete-generic-password", "-s", "ai.kestrova.agent", "-a", "device-token"}));
    auto lin = keychain_write(platform::Os::Linux, "T0k");
    EXPECT_EQ(lin.argv, (V{"secret-tool", "store", "--label=Kestrova device token", "service", "ai.kestrova.agent",
                           "account", "device-token"}));
    // The Linux tool takes its whole input as the secret, so a newline here would become part of
    // the token.
    EXPECT_EQ(lin.input, "T0k");
    EXPECT_EQ(keychain_read(platform::Os::Linux).argv,
              (V{"secret-tool", "lookup", "service", "ai.kestrova.agent", "account", "device-token"}));
    // A token the command reader would split or unquote never goes to the macOS keychain.
    for (const char* bad : {"a b", "a\"b", "a\nb", "a'b", "a\\b", ""}) EXPECT_FALSE(detail::plain_token(bad)) << bad;
    EXPECT_TRUE(detail::plain_token("Ab9-_.~+/="));
    Keychain k(platform::Os::MacOS, "security");
    save(k.store, "has space", std::nullopt);
    // The script logs its arguments first thing in each call, so an empty log means save never
    // started it. This is checked before the load, which may itself ask the keychain.
    EXPECT_EQ(k.calls(), "");
    EXPECT_EQ(load(k.store), "has space");
}

TEST(Credentials, SettingsPlaceTheFileBesideTheDatabase) {
    TempDir dir;
    // The settings come from this map and not from the real environment. A bus address is given,
    // so a missing bus can't be what makes the keychain unavailable.
    auto s = config::load_settings({{"HOME", dir.str()}, {"KESTROVA_DB_PATH", dir.str("db/k.db")},
                                    {"KESTROVA_KEYRING", "0"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}});
    auto c = credential_store(s, platform::Os::Linux);
    EXPECT_EQ(c.file, dir.str("db/credentials.json"));
    EXPECT_FALSE(c.keyring_enabled);
    EXPECT_FALSE(keychain_available(c));
}

}  // namespace
}  // namespace kestrova::account
