#include "app/browser_host.h"

#include "util/files.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "util/json_text.h"

namespace kestrova::app {

namespace fs = std::filesystem;

namespace {

bool is_chromium_id(const std::string& id) {
    static const std::regex form("[a-p]{32}");
    return std::regex_match(id, form);
}

// Firefox add-on ids are an e-mail-like name or a braced UUID.
bool is_firefox_id(const std::string& id) {
    static const std::regex form(R"([A-Za-z0-9._+-]*@[A-Za-z0-9._-]+|\{[0-9A-Fa-f-]{36}\})");
    return std::regex_match(id, form);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaced whole: a browser never reads half a manifest.
void write_whole(const std::string& path, const std::string& text) { util::replace_file(path, text, 0644); }

// Whether the file at `path` is a manifest of our host (so uninstall never removes another's).
bool is_our_manifest(const std::string& path) {
    auto doc = util::parse_json(read_text(path)).value_or(util::Json::value_t::discarded);
    return doc.is_object() && doc.value("name", std::string()) == NATIVE_HOST_NAME;
}

}  // namespace

std::vector<HostManifestPlace> host_manifest_places(const std::string& home) {
    const std::string file = std::string("/") + NATIVE_HOST_NAME + ".json";
    return {
        {"Chromium", home + "/.config/chromium/NativeMessagingHosts" + file, false},
        {"Chrome", home + "/.config/google-chrome/NativeMessagingHosts" + file, false},
        {"Firefox", home + "/.mozilla/native-messaging-hosts" + file, true},
    };
}

std::optional<std::string> native_host_path() {
    std::error_code ec;
    const auto self = util::executable_path();
    if (!self.empty()) {
        auto beside = self.parent_path() / "kestrova-native-host";
        if (fs::exists(beside, ec)) return beside.string();
    }
#ifdef KESTROVA_NATIVE_HOST_BUILD_PATH
    if (fs::exists(KESTROVA_NATIVE_HOST_BUILD_PATH, ec)) return std::string(KESTROVA_NATIVE_HOST_BUILD_PATH);
#endif
    return std::nullopt;
}

int run_browser_host(const AppContext& app, const std::string& action, std::ostream& out, std::ostream& err,
                     const std::optional<std::string>& host_path) {
    const auto& s = app.settings;
    if (s.HOME.empty()) {
        err << "kestrova: browser-host: no home folder to write browser manifests into\n";
        return 1;
    }
    const auto places = host_manifest_places(s.HOME);

    if (action == "status") {
        out << "host: " << host_path.value_or("(not found)") << "\n";
        for (const auto& p : places) {
            std::error_code ec;
            if (!fs::exists(p.path, ec)) {
                out << p.browser << ": not installed\n";
                continue;
            }
            auto doc = util::parse_json(read_text(p.path)).value_or(util::Json::value_t::discarded);
            std::string points = doc.is_object() ? doc.value("path", std::string()) : "";
            out << p.browser << ": installed at " << p.path;
            if (!doc.is_object() || doc.value("name", std::string()) != NATIVE_HOST_NAME)
                out << " (not a Kestrova manifest)";
            else if (points.empty() || !fs::exists(points, ec))
                out << " (its host " << (points.empty() ? "is not named" : points + " is missing") << ")";
            out << "\n";
        }
        return 0;
    }

    if (action == "uninstall") {
        for (const auto& p : places) {
            std::error_code ec;
            if (!fs::exists(p.path, ec)) {
                out << p.browser << ": nothing to remove\n";
            } else if (!is_our_manifest(p.path)) {
                out << p.browser << ": left " << p.path << " alone (not a Kestrova manifest)\n";
            } else if (fs::remove(p.path, ec)) {
                out << p.browser << ": removed " << p.path << "\n";
            } else {
                err << "kestrova: browser-host: cannot remove " << p.path << ": " << ec.message() << "\n";
                return 1;
            }
        }
        return 0;
    }

    if (action != "install") {
        err << "kestrova: browser-host: unknown action '" << action << "' (install, uninstall or status)\n";
        return 2;
    }
    if (!host_path) {
        err << "kestrova: browser-host: kestrova-native-host is not installed beside kestrova\n";
        return 1;
    }
    std::vector<std::string> chromium_ids, firefox_ids;
    for (const auto& id : s.BROWSER_EXTENSION_IDS) {
        if (is_chromium_id(id)) chromium_ids.push_back(id);
        else if (is_firefox_id(id)) firefox_ids.push_back(id);
        else {
            err << "kestrova: browser-host: KESTROVA_BROWSER_EXTENSION_IDS: not an extension id: '" << id << "'\n";
            return 2;
        }
    }
    if (chromium_ids.empty() && firefox_ids.empty()) {
        err << "kestrova: browser-host: set KESTROVA_BROWSER_EXTENSION_IDS to the ids of the extensions allowed to "
               "start the host\n";
        return 2;
    }
    const std::string absolute = fs::absolute(*host_path).lexically_normal().string();
    for (const auto& p : places) {
        const auto& ids = p.firefox ? firefox_ids : chromium_ids;
        if (ids.empty()) {
            out << p.browser << ": skipped (no " << (p.firefox ? "Firefox add-on" : "Chromium extension")
                << " id in KESTROVA_BROWSER_EXTENSION_IDS)\n";
            continue;
        }
        util::Json manifest = {{"name", NATIVE_HOST_NAME},
                               {"description", "Kestrova: records the AI tool sessions the browser extension reports"},
                               {"path", absolute},
                               {"type", "stdio"}};
        util::Json allowed = util::Json::array();
        for (const auto& id : ids) allowed.push_back(p.firefox ? id : "chrome-extension://" + id + "/");
        manifest[p.firefox ? "allowed_extensions" : "allowed_origins"] = allowed;
        try {
            write_whole(p.path, manifest.dump(2) + "\n");
        } catch (const std::exception& e) {
            err << "kestrova: browser-host: " << p.browser << ": " << e.what() << "\n";
            return 1;
        }
        out << p.browser << ": wrote " << p.path << "\n";
    }
    return 0;
}

}  // namespace kestrova::app
