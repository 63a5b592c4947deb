// The tray lives in a module of its own, loaded only when the agent shows a tray: GTK and its
// forty-odd libraries would otherwise sit in the memory of every kestrova process, the headless
// agent and the monitor included.
#include "app/agent/tray_backend.h"

#include "util/files.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "config/build_config.h"
#include "util/log.h"

namespace kestrova::app::agent {
namespace {

namespace fs = std::filesystem;

constexpr const char* MODULE_NAME = "libkestrova_tray.so";

// Beside the executable (a build tree), then the installed library folder.
std::optional<fs::path> module_path() {
    const fs::path exe = util::executable_path();
    if (exe.empty()) return std::nullopt;
    const fs::path candidates[] = {
        exe.parent_path() / MODULE_NAME,
        exe.parent_path().parent_path() / build_config::LIB_SUBDIR / MODULE_NAME,
    };
    std::error_code ec;
    for (const auto& p : candidates)
        if (fs::is_regular_file(p, ec)) return p;
    return std::nullopt;
}

}  // namespace

bool tray_available() { return module_path().has_value(); }

std::unique_ptr<MenuBackend> make_tray_backend() {
    auto path = module_path();
    if (!path) return nullptr;
    // Never closed: GTK cannot be unloaded.
    void* module = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        util::log::warning("agent", std::string("cannot load the tray: ") + (why ? why : "unknown error"));
        return nullptr;
    }
    using Factory = MenuBackend* (*)();
    auto make = reinterpret_cast<Factory>(::dlsym(module, "kestrova_make_tray_backend"));
    if (!make) {
        util::log::warning("agent", "cannot load the tray: the module has no entry point");
        return nullptr;
    }
    return std::unique_ptr<MenuBackend>(make());
}

}  // namespace kestrova::app::agent
