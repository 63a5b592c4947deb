#include "app/statusline.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>
#include <string_view>

#include "limits/limits.h"

extern char** environ;

namespace kestrova::app {
namespace {

using Clock = std::chrono::steady_clock;

// Claude Code's object is a few kilobytes; more than this is read through to the user's command
// but not parsed.
constexpr std::size_t MAX_PARSED = 256 * 1024;
// What is held in memory at once; beyond it the input is passed on as it comes.
constexpr std::size_t MAX_HELD = 1024 * 1024;
constexpr auto INPUT_WAIT = std::chrono::seconds(5);
constexpr auto COMMAND_WAIT = std::chrono::seconds(20);

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads fd 0 until end of input, `limit` bytes or the deadline. False when the input goes on.
bool read_input(std::string& out, std::size_t limit, Clock::time_point deadline, bool& ended) {
    char buf[16384];
    ended = false;
    while (out.size() < limit) {
        pollfd p{0, POLLIN, 0};
        const int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n = ::read(0, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            ended = true;
            return true;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

// Writes all of `data` to a non-blocking `fd` before the deadline; false when the reader left
// or the time ran out.
bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    }
    return true;
}

// Runs the user's command as Claude Code runs a status line (a shell command line), with the
// same input; its output and errors go straight to ours.
void run_command(const std::string& command, const std::string& held, bool input_ended) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t dflt;
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    char sh[] = "/bin/sh", dash_c[] = "-c";
    std::string cmd = command;
    char* argv[] = {sh, dash_c, cmd.data(), nullptr};
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_fds[0]);
    if (rc != 0) {
        ::close(pipe_fds[1]);
        return;
    }
    const auto deadline = Clock::now() + COMMAND_WAIT;
    ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    bool open = write_all(pipe_fds[1], held, deadline);
    // The rest of an input too long to hold, passed on as it comes.
    while (open && !input_ended) {
        std::string more;
        bool ended = false;
        read_input(more, 64 * 1024, deadline, ended);
        if (more.empty() && !ended) break;
        open = write_all(pipe_fds[1], more, deadline);
        input_ended = ended;
    }
    ::close(pipe_fds[1]);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        ::usleep(200);
    }
}

std::string money(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "$%.2f", v);
    return buf;
}

// "Session $0.42 · 5h 42% ↻14:05 · week 17%".
std::string own_line(std::string_view object, const std::vector<limits::LimitSnapshot>& snapshots, std::int64_t now) {
    std::string out;
    if (auto doc = util::parse_json(object, 16); doc && doc->is_object()) {
        const auto& cost = doc->value("cost", util::Json::object());
        if (cost.is_object())
            if (auto c = cost.find("total_cost_usd"); c != cost.end() && c->is_number()) {
                const double v = c->get<double>();
                if (std::isfinite(v) && v >= 0 && v < 1e6) out = "Session " + money(v);
            }
    }
    const std::string lim = limits::short_limits_text(limits::limit_views(snapshots, now), now);
    if (!lim.empty()) out += (out.empty() ? "" : " \u00B7 ") + lim;
    return out;
}

}  // namespace

namespace {

void statusline(int argc, char** argv) {
    std::string spool, command;
    bool has_command = false;
    for (int i = 0; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--spool") spool = argv[i + 1];
        else if (flag == "--command") {
            command = argv[i + 1];
            has_command = !command.empty();
        }
    }
    std::string input;
    bool ended = false;
    if (!::isatty(0)) read_input(input, MAX_HELD, Clock::now() + INPUT_WAIT, ended);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<limits::LimitSnapshot> snapshots;
    if (ended && input.size() <= MAX_PARSED) {
        try {
            snapshots = limits::claude_statusline_snapshots(input, now);
            if (!snapshots.empty() && !spool.empty()) limits::write_spool(spool, snapshots);
        } catch (...) {
            snapshots.clear();  // never the user's status line's undoing
        }
    }
    if (has_command) {
        std::fflush(stdout);
        run_command(command, input, ended);
        return;
    }
    if (!ended || input.size() > MAX_PARSED) return;
    const std::string line = own_line(input, snapshots, now);
    if (!line.empty()) std::fwrite((line + "\n").data(), 1, line.size() + 1, stdout);
}

}  // namespace

int run_statusline(int argc, char** argv) {
    // A reader that leaves must not end us with a signal: we still owe an exit status of 0.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        statusline(argc, argv);
    } catch (...) {
        // Whatever went wrong, the user's status line is not ours to break.
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace kestrova::app
