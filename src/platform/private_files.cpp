#include "platform/private_files.h"

#include <sys/stat.h>

namespace kestrova::platform {
namespace fs = std::filesystem;

void owner_only_umask() { ::umask(077); }

namespace {

// Clears group and other bits of one path (never following a symbolic link); true when it did.
bool tighten(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    if ((st.st_mode & 077) == 0) return false;
    return ::chmod(p.c_str(), st.st_mode & 07700) == 0;
}

// Everything the program writes beside its database, by name: the one list the narrowing at
// start goes by. A file added to the data folder is added here, or an older, wider copy of it
// stays readable by others (and keeps the folder itself from being narrowed).
struct Owned {
    const char* name;
    bool prefix;  // also its rotations and companions ("kestrova.log.1")
};
constexpr Owned OWNED[] = {
    {"kestrova.log", true},          {"credentials.json", false},        {"monitor.lock", false},
    {"ccusage-config.json", false},  {"telemetry-token", false},         {"telemetry-settings.json", false},
    {"budget-alerts.json", false},   {"agent-status.json", false},       {"views", false},
    {"browser_spool", false},
};

}  // namespace

std::vector<fs::path> make_private(const fs::path& db_path) {
    std::vector<fs::path> changed;
    const fs::path data_dir = db_path.parent_path().empty() ? fs::path(".") : db_path.parent_path();
    std::error_code ec;
    if (!fs::is_directory(data_dir, ec)) return changed;
    const std::string db_name = db_path.filename().string();
    auto ours = [&](const std::string& name) {
        if (!db_name.empty() && name.rfind(db_name, 0) == 0) return true;  // the database, -wal, -shm
        if (name.find(".tmp.") != std::string::npos) return true;          // a replacement half written
        for (const auto& o : OWNED)
            if (o.prefix ? name.rfind(o.name, 0) == 0 : name == o.name) return true;
        return false;
    };
    auto narrow = [&](const fs::path& p) {
        if (tighten(p)) changed.push_back(p);
    };
    bool only_ours = true;
    for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
        const std::string name = entry.path().filename().string();
        std::error_code e;
        if (!ours(name) || entry.is_symlink(e)) {
            only_ours = false;
            continue;
        }
        narrow(entry.path());
        if ((name == "views" || name == "browser_spool") && entry.is_directory(e)) {
            for (auto it = fs::recursive_directory_iterator(entry.path(), fs::directory_options::skip_permission_denied, e);
                 !e && it != fs::recursive_directory_iterator(); it.increment(e)) {
                std::error_code x;
                if (it->is_symlink(x)) continue;
                // In views only folders: its files are the assistants' own logs, linked.
                if (it->is_directory(x) || (name == "browser_spool" && it->is_regular_file(x))) narrow(it->path());
            }
        }
    }
    if (only_ours) narrow(data_dir);
    return changed;
}

}  // namespace kestrova::platform
