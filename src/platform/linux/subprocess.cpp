#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>

#include "platform/fd.h"

extern char** environ;

namespace kestrova::platform {
namespace {

using Clock = std::chrono::steady_clock;

// After the child exits, how long its pipes may stay open (held by a process that left its
// group) before we stop reading.
constexpr auto DRAIN_GRACE = std::chrono::milliseconds(1000);
// Without a pidfd, how often to look whether the child has exited.
constexpr int EXIT_POLL_MS = 20;

std::string errno_text(int err) { return std::strerror(err); }

std::string command_text(const std::vector<std::string>& argv) {
    std::string out = "[";
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) out += ", ";
        out += "'" + argv[i] + "'";
    }
    return out + "]";
}

std::string seconds_text(double s) {
    std::ostringstream os;
    os << s;
    return os.str();
}

bool is_executable_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Kills the child's whole group and reaps the child; used on every path that gives up on it.
// The child is not reaped before the group is killed, so its pid (the group id) cannot have
// been reused by then.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard() {
        if (pid_ > 0) kill_and_reap();
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    void kill_group() const {
        if (pid_ > 0) ::kill(-pid_, SIGKILL);
    }
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }
    void kill_and_reap() {
        kill_group();
        ::kill(pid_, SIGKILL);
        reap();
    }

private:
    pid_t pid_;
};

struct Stream {
    Fd fd;
    std::string* out;
    bool* truncated;
};

// Reads what is available; false once the stream is at end (or broken).
bool drain(Stream& s, size_t limit) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
        if (n > 0) {
            size_t room = s.out->size() < limit ? limit - s.out->size() : 0;
            size_t take = std::min(room, static_cast<size_t>(n));
            s.out->append(buf, take);
            if (take < static_cast<size_t>(n)) *s.truncated = true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
    }
}

bool child_exited(pid_t pid) {
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

}  // namespace

std::optional<std::string> find_executable(const std::string& name, const std::optional<std::string>& search_path) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return name;
        return std::nullopt;
    }
    std::string path;
    if (search_path) {
        path = *search_path;
    } else if (const char* p = std::getenv("PATH")) {
        path = p;
    } else {
        path = "/usr/local/bin:/usr/bin:/bin";
    }
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate)) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

SubprocessResult run_subprocess(const std::vector<std::string>& argv, const SubprocessOptions& options) {
    if (argv.empty() || argv[0].empty()) throw SubprocessError("no command given");

    std::optional<std::string> search_path;
    if (options.environment) {
        auto it = options.environment->find("PATH");
        search_path = it != options.environment->end() ? it->second : std::string("/usr/local/bin:/usr/bin:/bin");
    }
    auto program = find_executable(argv[0], search_path);
    if (!program) throw SubprocessError("No such file or directory: '" + argv[0] + "'");

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw SubprocessError(errno_text(errno));
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw SubprocessError(errno_text(errno));
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
    // The input is written whole before the child starts, so it must fit the pipe's buffer.
    std::optional<Fd> in_r;
    if (options.input) {
        if (options.input->size() > 64 * 1024) throw SubprocessError("input larger than 64 KiB");
        int in_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw SubprocessError(errno_text(errno));
        in_r.emplace(in_pipe[0]);
        Fd in_w(in_pipe[1]);
        for (std::size_t done = 0; done < options.input->size();) {
            ssize_t n = ::write(in_w.get(), options.input->data() + done, options.input->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw SubprocessError(errno_text(errno));
            done += static_cast<std::size_t>(n);
        }
    }
    const int in_fd = in_r ? in_r->get() : -1;

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    std::vector<char*> env_ptrs;
    char** envp = environ;
    if (options.environment || !options.extra_environment.empty()) {
        Environment merged;
        if (options.environment) {
            merged = *options.environment;
        } else {
            for (char** e = environ; e && *e; ++e) {
                std::string_view kv(*e);
                auto eq = kv.find('=');
                if (eq != std::string_view::npos) merged.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
            }
        }
        for (const auto& [k, v] : options.extra_environment) merged[k] = v;
        for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
        for (auto& s : env_strings) env_ptrs.push_back(s.data());
        env_ptrs.push_back(nullptr);
        envp = env_ptrs.data();
    }
    const char* workdir = options.working_directory ? options.working_directory->c_str() : nullptr;

    // The child reports a failed exec through this pipe; a successful exec closes it.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) throw SubprocessError(errno_text(errno));
    Fd status_r(status_pipe[0]), status_w(status_pipe[1]);

    // No handler of ours may run in the child before exec: block everything across the fork.
    sigset_t all_signals, saved_mask;
    sigfillset(&all_signals);
    pthread_sigmask(SIG_SETMASK, &all_signals, &saved_mask);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child of a threaded process: async-signal-safe calls only, no allocation.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ})
            ::sigaction(sig, &dfl, nullptr);
        ::setpgid(0, 0);
        // Dies with us, even when we are killed outright. SIGTERM rather than SIGKILL lets a
        // launcher (ccusage's node script) pass it on to the program it started in turn.
        // The death signal follows the thread that forked; that thread waits for the child.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);  // we died before the signal was armed
        int err = 0;
        int null_fd = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY);
        if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_w.get(), 1) < 0 || ::dup2(err_w.get(), 2) < 0 ||
            (workdir && ::chdir(workdir) != 0))
            err = errno;
        if (err == 0) {
            // Nothing else of ours leaks into the child; the status pipe closes itself on exec.
            const unsigned keep = static_cast<unsigned>(status_w.get());
            if ((keep > 3 && ::syscall(SYS_close_range, 3U, keep - 1, 0U) != 0) ||
                ::syscall(SYS_close_range, keep + 1, ~0U, 0U) != 0) {
                struct rlimit rl {};
                int top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? static_cast<int>(rl.rlim_cur) : 65536;
                for (int fd = 3; fd < top; ++fd)
                    if (fd != status_w.get()) ::close(fd);
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(program->c_str(), args.data(), envp);
            err = errno;
        }
        [[maybe_unused]] auto n = ::write(status_w.get(), &err, sizeof err);
        ::_exit(127);
    }
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    if (pid < 0) throw SubprocessError(errno_text(fork_errno) + ": '" + argv[0] + "'");
    ChildGuard guard(pid);
    out_w.reset();
    err_w.reset();
    status_w.reset();
    {
        int child_errno = 0;
        ssize_t n;
        while ((n = ::read(status_r.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof child_errno)) {
            guard.kill_and_reap();
            throw SubprocessError(errno_text(child_errno) + ": '" + argv[0] + "'");
        }
    }

    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    SubprocessResult result;
    Stream streams[2] = {{std::move(out_r), &result.stdout_text, &result.stdout_truncated},
                         {std::move(err_r), &result.stderr_text, &result.stderr_truncated}};
    for (auto& s : streams) ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);

    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (options.timeout_seconds) {
        double secs = std::max(0.0, *options.timeout_seconds);
        deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(secs, 1e9)));
    }
    std::optional<Clock::time_point> drain_until;  // set once the child has exited
    bool exited = false;

    for (;;) {
        if (!exited && child_exited(pid)) {
            exited = true;
            // Whatever the child started and left in its group goes with it.
            guard.kill_group();
            drain_until = Clock::now() + DRAIN_GRACE;
        }
        bool open = streams[0].fd.valid() || streams[1].fd.valid();
        if (exited && !open) break;

        auto now = Clock::now();
        if (!exited && deadline && now >= *deadline) {
            guard.kill_and_reap();
            throw SubprocessTimeout("Command '" + command_text(argv) + "' timed out after " +
                                    seconds_text(*options.timeout_seconds) + " seconds");
        }
        if (exited && drain_until && now >= *drain_until) break;

        pollfd fds[3];
        int nfds = 0;
        Stream* polled[2] = {nullptr, nullptr};
        for (auto& s : streams) {
            if (!s.fd.valid()) continue;
            polled[nfds] = &s;
            fds[nfds++] = {s.fd.get(), POLLIN, 0};
        }
        bool watch_pid = !exited && pidfd.valid();
        int pid_index = -1;
        if (watch_pid) {
            pid_index = nfds;
            fds[nfds++] = {pidfd.get(), POLLIN, 0};
        }

        int wait_ms = -1;
        auto limit = exited ? drain_until : deadline;
        if (limit) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - now).count() + 1;
            wait_ms = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
        }
        if (!exited && !pidfd.valid()) wait_ms = wait_ms < 0 ? EXIT_POLL_MS : std::min(wait_ms, EXIT_POLL_MS);
        if (nfds == 0) {
            // Nothing to read any more: only the child's exit is awaited.
            ::poll(nullptr, 0, wait_ms < 0 ? EXIT_POLL_MS : std::min(wait_ms, EXIT_POLL_MS));
            continue;
        }
        int n = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SubprocessError(errno_text(errno));
        }
        for (int i = 0; i < nfds; ++i) {
            if (i == pid_index || fds[i].revents == 0) continue;
            if (!drain(*polled[i], options.max_output_bytes)) polled[i]->fd.reset();
        }
    }

    int status = guard.reap();
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_code = -WTERMSIG(status);
    return result;
}

}  // namespace kestrova::platform
