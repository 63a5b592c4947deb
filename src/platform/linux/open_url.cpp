#include "platform/open_url.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/subprocess.h"

namespace kestrova::platform {

bool open_url(const std::string& url, const std::optional<std::string>& search_path) {
    if (!is_openable_url(url)) return false;
    auto opener = find_executable("xdg-open", search_path);
    if (!opener) return false;

    // Build everything the child needs before fork: after it only async-signal-safe calls.
    const std::string& program = *opener;
    const char* argv[] = {program.c_str(), url.c_str(), nullptr};

    // Fork twice so the opener is adopted by init: we never wait on a browser, and no zombie
    // is left behind.
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            if (null_fd > 2) ::close(null_fd);
        }
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kestrova::platform
