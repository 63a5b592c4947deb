/*
 * Replaces a file by writing a sibling copy and renaming it into place, and finds the running
 * program's path through /proc.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kestrova::util {

void replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    // A failure here is left to show up in the open below.
    std::filesystem::create_directories(folder, ec);
    // The copy sits in the same folder because rename(2) cannot cross file systems; the pid keeps
    // two processes from sharing it.
    const std::string temp = path.string() + ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + temp);
    // The umask or an older file of the same name must not leave other modes.
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    std::size_t done = 0;
    while (!err && done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (!err && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(temp.c_str());
        throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
    }
    // The new content is already in place, so a folder that cannot be opened or flushed is not an
    // error.
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

std::filesystem::path executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

}  // namespace kestrova::util
