// `kestrova browser-host install | uninstall | status`: the native-messaging host manifests
// that let Chromium, Chrome and Firefox start kestrova-native-host for the extension.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/context.h"

namespace kestrova::app {

// The host's name as browsers know it, and the manifest's file name without ".json".
inline constexpr const char* NATIVE_HOST_NAME = "dev.kestrova.native_host";

struct HostManifestPlace {
    std::string browser;  // "Chromium", "Chrome", "Firefox"
    std::string path;     // the manifest file
    bool firefox;         // lists extension ids instead of origins
};

// Where each browser looks for a user's host manifests on Linux.
std::vector<HostManifestPlace> host_manifest_places(const std::string& home);

// The installed host: beside this program, else the one this build made.
std::optional<std::string> native_host_path();

// action is "install", "uninstall" or "status"; returns the exit status.
int run_browser_host(const AppContext& app, const std::string& action, std::ostream& out, std::ostream& err,
                     const std::optional<std::string>& host_path = native_host_path());

}  // namespace kestrova::app
