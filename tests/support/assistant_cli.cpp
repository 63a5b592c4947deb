#include "support/assistant_cli.h"
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

namespace kestrova::testing::cli {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> env_strings(const Environment& env) {
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// argv or envp for execve, built before fork: the child of a threaded process should not allocate.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// A child in its own process group, so that everything it started can be ended together.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ > 0) finish(true);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Whether it has ended; the pid stays reserved (not reaped) until finish().
    bool ended() {
        if (pid_ <= 0) return true;
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }
    void signal_group(int sig) {
        if (pid_ > 0) ::kill(-pid_, sig);
    }
    // Ends whatever is left of its group (killing the leader too when `kill_leader`), reaps it,
    // and returns its exit code (128 + signal when killed).
    int finish(bool kill_leader) {
        if (pid_ <= 0) return status_;
        if (kill_leader || ended()) ::kill(-pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

private:
    pid_t pid_;
    int status_ = -1;
};

enum class Read { data, idle, closed };

// Reads what is ready on `fd` into `out`, waiting up to `wait` for it.
Read read_some(int fd, std::string& out, std::chrono::milliseconds wait, Clock::time_point* last_output = nullptr) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r == 0 || (r < 0 && errno == EINTR)) return Read::idle;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        if (last_output) *last_output = Clock::now();
        return Read::data;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN) ? Read::idle : Read::closed;
}

void write_all(int fd, const std::string& keys) {
    size_t at = 0;
    while (at < keys.size()) {
        ssize_t n = ::write(fd, keys.data() + at, keys.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// Answers for the queries a terminal is expected to answer: a TUI that asks and hears nothing
// may wait for its time-out, or never draw. The keyboard-protocol query (CSI ? u) goes
// unanswered, as on a terminal without it: TUIs follow it with the device-attributes query and
// take that answer alone as "not supported".
std::string replies_to_queries(const std::string& out, std::size_t from) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"\x1b[6n", "\x1b[1;1R"},            // cursor position
        {"\x1b[?6n", "\x1b[?1;1R"},          // cursor position, DEC form
        {"\x1b[c", "\x1b[?62;22c"},          // primary device attributes
        {"\x1b[0c", "\x1b[?62;22c"},
        {"\x1b[>c", "\x1b[>0;10;1c"},        // secondary device attributes
        {"\x1b]10;?\x07", "\x1b]10;rgb:ffff/ffff/ffff\x07"},  // colours
        {"\x1b]11;?\x07", "\x1b]11;rgb:0000/0000/0000\x07"},
        {"\x1b]10;?\x1b\\", "\x1b]10;rgb:ffff/ffff/ffff\x1b\\"},
        {"\x1b]11;?\x1b\\", "\x1b]11;rgb:0000/0000/0000\x1b\\"},
    };
    std::string replies;
    // A query split over two reads is found from a little before the new text.
    const std::size_t start = from > 16 ? from - 16 : 0;
    for (std::size_t i = out.find('\x1b', start); i != std::string::npos; i = out.find('\x1b', i + 1))
        for (const auto& [query, reply] : table)
            if (i + query.size() > from && out.compare(i, query.size(), query) == 0) replies += reply;
    return replies;
}

}  // namespace

Environment base_environment(const fs::path& home, const fs::path& node_bin) {
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    if (!node_bin.empty()) path = node_bin.string() + ":" + path;
    Environment env = {
        {"HOME", home.string()},
        {"PATH", path},
        {"LANG", "C.UTF-8"},
        {"TERM", "dumb"},
        {"SHELL", "/bin/bash"},
        {"TMPDIR", (home / "tmp").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_STATE_HOME", (home / ".local/state").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"HTTPS_PROXY", "http://127.0.0.1:9"},
        {"HTTP_PROXY", "http://127.0.0.1:9"},
        {"ALL_PROXY", "http://127.0.0.1:9"},
        {"https_proxy", "http://127.0.0.1:9"},
        {"http_proxy", "http://127.0.0.1:9"},
        {"all_proxy", "http://127.0.0.1:9"},
        {"NO_PROXY", "127.0.0.1,localhost"},
        {"no_proxy", "127.0.0.1,localhost"},
        {"DO_NOT_TRACK", "1"},
        {"NO_UPDATE_NOTIFIER", "1"},
    };
    for (const char* keep : {"USER", "LOGNAME"})
        if (const char* v = std::getenv(keep)) env[keep] = v;
    for (const char* key : {"TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        fs::create_directories(env.at(key));
    return env;
}

Run run_once(const Program& program, std::chrono::milliseconds limit) {
    Run run;
    const auto env = env_strings(program.env);
    auto argv = c_strings(program.argv), envp = c_strings(env);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const auto start = Clock::now();
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        die_with_parent(parent);
        ::setpgid(0, 0);
        if (::chdir(program.cwd.c_str()) != 0) ::_exit(126);
        int nul = ::open("/dev/null", O_RDONLY);
        ::dup2(nul, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(out[1]);
    Child child(pid);
    const auto end = start + limit;
    bool open = true;
    while (open && !child.ended() && Clock::now() < end) open = read_some(out[0], run.output, 50ms) != Read::closed;
    // Output closed but still running: give it the rest of the time to leave.
    while (!child.ended() && Clock::now() < end) std::this_thread::sleep_for(20ms);
    if (child.ended()) {
        // Whatever it wrote just before leaving.
        const auto drained = Clock::now() + 2s;
        while (open && Clock::now() < drained) open = read_some(out[0], run.output, 100ms) == Read::data;
        run.exit_code = child.finish(false);
    } else {
        run.timed_out = true;
        child.finish(true);
        run.stuck = "it did not finish in time";
    }
    ::close(out[0]);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return run;
}

Run run_dialog(const Program& program, const ApiStandin& api, const Dialog& dialog, std::chrono::milliseconds limit) {
    Run run;
    const auto env = env_strings(program.env);
    auto argv = c_strings(program.argv), envp = c_strings(env);

    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 120;
    int master = -1;
    const auto start = Clock::now();
    // forkpty makes the child a session (and group) leader with the terminal as its own.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        if (::chdir(program.cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    Child child(pid);
    const auto end = start + limit;
    auto last_output = Clock::now();
    bool open = true;

    auto pump = [&](std::chrono::milliseconds d) {
        const auto until = std::min(Clock::now() + d, end);
        while (open && Clock::now() < until) {
            const std::size_t before = run.output.size();
            open = read_some(master, run.output, 20ms, &last_output) != Read::closed;
            if (run.output.size() > before) write_all(master, replies_to_queries(run.output, before));
        }
    };
    // Pumps until `ok` holds; false when the time (`until`, at most the limit) ran out or the
    // tool went away.
    auto wait_for = [&](const std::function<bool()>& ok, Clock::time_point until) {
        until = std::min(until, end);
        while (Clock::now() < until) {
            if (ok()) return true;
            if (child.ended()) return ok();
            if (open)
                pump(50ms);
            else
                std::this_thread::sleep_for(20ms);
        }
        return ok();
    };
    // Quiet: no new answers and nothing drawn for a while. Spinners redraw while they work.
    auto settled = [&](std::chrono::milliseconds quiet) {
        std::size_t seen = api.answered_count();
        auto stable_since = Clock::now();
        return wait_for([&] {
            const std::size_t now = api.answered_count();
            if (now != seen) {
                seen = now;
                stable_since = Clock::now();
            }
            const auto calm = std::min(Clock::now() - stable_since, Clock::now() - last_output);
            return calm >= quiet;
        }, end);
    };
    // Types `keys` and waits (a few seconds at most: some TUIs redraw the box in pieces) until
    // the terminal shows their last word, so that Enter goes to an input box that holds them.
    // Enter is sent on its own: arriving with the text, it would count as part of a paste.
    auto enter = [&](const std::string& keys) {
        const std::string last_word = keys.substr(keys.find_last_of(" /") + 1);
        const std::size_t mark = run.output.size();
        write_all(master, keys);
        wait_for([&] { return plain_text(run.output.substr(mark)).find(last_word) != std::string::npos; },
                 Clock::now() + 5s);
        if (child.ended()) return false;
        pump(300ms);
        write_all(master, "\r");
        return true;
    };

    std::vector<bool> answered(dialog.answers.size(), false);
    auto ready = [&] {
        const std::string screen = plain_text(run.output);
        for (std::size_t i = 0; i < dialog.answers.size(); ++i)
            if (!answered[i] && screen.find(dialog.answers[i].first) != std::string::npos) {
                answered[i] = true;
                pump(300ms);
                write_all(master, dialog.answers[i].second);
                return false;
            }
        return dialog.ready_mark.empty() || screen.find(dialog.ready_mark) != std::string::npos;
    };
    bool ok = wait_for(ready, end);
    ok = ok && settled(1000ms);
    if (!ok) run.stuck = "it did not come up";
    const std::size_t turns = dialog.prompts.size();
    for (size_t i = 0; ok && i < turns; ++i) {
        // Spread over the session's least length.
        if (i > 0 && dialog.at_least.count() > 0) {
            const auto due = start + dialog.at_least * static_cast<long>(i) / static_cast<long>(turns);
            wait_for([] { return false; }, due);
        }
        const std::size_t before = api.answered_count();
        const std::string turn = " " + std::to_string(i + 1);
        if (!enter(dialog.prompts[i])) {
            ok = false;
            run.stuck = "it ended before prompt" + turn;
        } else if (!wait_for([&] { return api.answered_count() > before; }, end)) {
            ok = false;
            run.stuck = "no answer was asked for after prompt" + turn;
        } else if (!settled(dialog.quiet)) {
            ok = false;
            run.stuck = "it did not settle after prompt" + turn;
        } else {
            run.answered_after_turn.push_back(api.answered_count());
        }
    }
    if (ok) {
        wait_for([] { return false; }, start + dialog.at_least);
        // A command is typed like a prompt; control keys are sent as they are.
        const bool keys = !dialog.leave.empty() && static_cast<unsigned char>(dialog.leave[0]) < 0x20;
        if (keys) write_all(master, dialog.leave);
        if (keys || (!dialog.leave.empty() && enter(dialog.leave)))
            run.left = wait_for([&] { return child.ended(); }, Clock::now() + 15s);
        if (!run.left) {
            write_all(master, "\x03");
            pump(300ms);
            write_all(master, "\x03");
            if (!wait_for([&] { return child.ended(); }, Clock::now() + 5s)) {
                child.signal_group(SIGTERM);
                wait_for([&] { return child.ended(); }, Clock::now() + 5s);
            }
        }
    }
    if (child.ended()) {
        const auto drained = Clock::now() + 2s;
        while (open && Clock::now() < drained) open = read_some(master, run.output, 100ms, &last_output) == Read::data;
        run.exit_code = child.finish(false);
    } else {
        run.timed_out = Clock::now() >= end;
        if (run.stuck.empty()) run.stuck = "it did not end";
        child.finish(true);
    }
    ::close(master);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return run;
}

std::string plain_text(const std::string& screen) {
    std::string out;
    for (size_t i = 0; i < screen.size();) {
        const char c = screen[i];
        if (c != '\x1b') {
            if (c == '\r' || c == '\n' || c == '\t' || static_cast<unsigned char>(c) >= 0x20) out += c;
            ++i;
            continue;
        }
        if (i + 1 >= screen.size()) break;
        const char kind = screen[i + 1];
        if (kind == '[') {
            size_t j = i + 2;
            while (j < screen.size() && !(screen[j] >= 0x40 && screen[j] <= 0x7e)) ++j;
            if (j >= screen.size()) break;
            // Cursor moves along the line stand for blanks between words.
            if (screen[j] == 'C') {
                int n = std::atoi(screen.substr(i + 2, j - i - 2).c_str());
                out.append(static_cast<size_t>(n > 0 ? n : 1), ' ');
            } else if (screen[j] == 'G') {
                out += ' ';
            } else if (screen[j] == 'H' || screen[j] == 'E' || screen[j] == 'B') {
                out += '\n';
            }
            i = j + 1;
        } else if (kind == ']' || kind == 'P' || kind == '_') {
            // Ends with BEL or ESC backslash.
            size_t j = i + 2;
            while (j < screen.size() && screen[j] != '\x07' && !(screen[j] == '\x1b' && j + 1 < screen.size() && screen[j + 1] == '\\')) ++j;
            i = j >= screen.size() ? j : j + (screen[j] == '\x07' ? 1 : 2);
        } else if (kind == '(' || kind == ')') {
            i += 3;
        } else {
            i += 2;
        }
    }
    return out;
}

std::string tail(const std::string& text, std::size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

}  // namespace kestrova::testing::cli
