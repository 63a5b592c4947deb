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

}  // namespace

std::vector<fs::path> make_private(const fs::path& data_dir) {
    std::vector<fs::path> changed;
    std::error_code ec;
    if (!fs::is_directory(data_dir, ec)) return changed;
    if (tighten(data_dir)) changed.push_back(data_dir);
    for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
        std::error_code e;
        if (entry.is_symlink(e)) continue;
        if (entry.is_regular_file(e) || entry.is_directory(e))
            if (tighten(entry.path())) changed.push_back(entry.path());
    }
    const fs::path views = data_dir / "views";
    if (fs::is_directory(views, ec) && !fs::is_symlink(views, ec)) {
        for (auto it = fs::recursive_directory_iterator(views, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code e;
            if (it->is_directory(e) && !it->is_symlink(e) && tighten(it->path())) changed.push_back(it->path());
        }
    }
    return changed;
}

}  // namespace kestrova::platform
