#include "support/claude_cli.h"

#include <optional>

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
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace kestrova::testing::claude {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

bool executable(const fs::path& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p); }

void write_atomically(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, p);
}

json read_json_object(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return json::object();
    json j = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    return j.is_object() ? j : json::object();
}

std::vector<std::string> env_strings(const std::map<std::string, std::string>& env) {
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

}  // namespace

std::string cli_path() {
#ifdef KESTROVA_CLAUDE_BIN
    if (executable(KESTROVA_CLAUDE_BIN)) return KESTROVA_CLAUDE_BIN;
#endif
    // This file lives in <repo>/tests/support.
    const fs::path vendored =
        fs::path(__FILE__).parent_path().parent_path().parent_path() / "packaging/vendor/node_modules/.bin/claude";
    return executable(vendored) ? vendored.string() : std::string();
}

void seed_home(const CliOptions& opt) {
    const fs::path file = opt.home / ".claude.json";
    json j = read_json_object(file);
    j["hasCompletedOnboarding"] = true;
    if (!j.contains("theme")) j["theme"] = "dark";
    // The CLI keys projects by the resolved folder.
    std::error_code ec;
    fs::path cwd = fs::canonical(opt.cwd, ec);
    if (ec) cwd = fs::absolute(opt.cwd);
    j["projects"][cwd.string()]["hasTrustDialogAccepted"] = true;
    // It remembers an approved key by its last 20 characters.
    const std::string tail = opt.api_key.size() > 20 ? opt.api_key.substr(opt.api_key.size() - 20) : opt.api_key;
    json& approved = j["customApiKeyResponses"]["approved"];
    if (!approved.is_array()) approved = json::array();
    if (std::find(approved.begin(), approved.end(), tail) == approved.end()) approved.push_back(tail);
    if (!j["customApiKeyResponses"].contains("rejected")) j["customApiKeyResponses"]["rejected"] = json::array();
    write_atomically(file, j.dump(2));
}

void write_settings_env(const fs::path& home, const std::map<std::string, std::string>& env) {
    write_atomically(home / ".claude" / "settings.json", json{{"env", env}}.dump(2));
}

std::map<std::string, std::string> environment(const AnthropicStandin& api, const CliOptions& opt) {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"HOME", opt.home.string()},
        {"PATH", path && *path ? path : "/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "C.UTF-8"},
        {"TERM", "dumb"},
        {"SHELL", "/bin/bash"},
        {"TMPDIR", (opt.home / "tmp").string()},
        {"ANTHROPIC_BASE_URL", api.base_url()},
        {"ANTHROPIC_API_KEY", opt.api_key},
        // Anything that still tries a real host meets a closed port instead.
        {"HTTPS_PROXY", "http://127.0.0.1:9"},
        {"HTTP_PROXY", "http://127.0.0.1:9"},
        {"https_proxy", "http://127.0.0.1:9"},
        {"http_proxy", "http://127.0.0.1:9"},
        {"NO_PROXY", "127.0.0.1,localhost"},
        {"no_proxy", "127.0.0.1,localhost"},
        // No update checks, error reports, feedback surveys or other calls home. Interactive
        // sessions otherwise fetch the official plugin marketplace from GitHub.
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
        {"DISABLE_BUG_COMMAND", "1"},
        {"CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY", "1"},
        {"CLAUDE_CODE_IDE_SKIP_AUTO_INSTALL", "1"},
        {"CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL", "1"},
        {"DISABLE_UPDATES", "1"},
    };
    for (const char* keep : {"USER", "LOGNAME"})
        if (const char* v = std::getenv(keep)) env[keep] = v;
    for (const auto& [k, v] : opt.env) env[k] = v;
    return env;
}

// What every run needs first: the CLI, a home without first-run dialogs, the environment and its
// temp folder. nullopt, with `run.stuck` saying why, when the CLI is missing.
static std::optional<std::map<std::string, std::string>> prepare(const AnthropicStandin& api, const CliOptions& opt,
                                                          CliRun& run) {
    if (cli_path().empty()) {
        run.stuck = "Claude Code CLI not installed";
        return std::nullopt;
    }
    seed_home(opt);
    auto env_map = environment(api, opt);
    fs::create_directories(env_map.at("TMPDIR"));
    return env_map;
}

CliRun run_print(const AnthropicStandin& api, const CliOptions& opt, const std::string& prompt,
                 std::chrono::milliseconds limit) {
    CliRun run;
    const std::string bin = cli_path();
    auto prepared = prepare(api, opt, run);
    if (!prepared) return run;
    const auto& env_map = *prepared;
    const auto env = env_strings(env_map);
    const std::vector<std::string> args = {bin, "-p", prompt};
    auto argv = c_strings(args), envp = c_strings(env);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::chdir(opt.cwd.c_str()) != 0) ::_exit(126);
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
    if (!child.ended()) {
        // Output closed but still running: give it the rest of the time to leave.
        while (!child.ended() && Clock::now() < end) std::this_thread::sleep_for(20ms);
    }
    if (child.ended()) {
        // Whatever it wrote just before leaving.
        const auto drained = Clock::now() + 2s;
        while (open && Clock::now() < drained) open = read_some(out[0], run.output, 100ms) == Read::data;
        run.exit_code = child.finish(false);
    } else {
        run.timed_out = true;
        child.finish(true);
        run.stuck = "claude -p did not finish in time";
    }
    ::close(out[0]);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return run;
}

CliRun run_interactive(const AnthropicStandin& api, const CliOptions& opt, const std::vector<std::string>& prompts,
                       std::chrono::milliseconds limit) {
    CliRun run;
    const std::string bin = cli_path();
    auto prepared = prepare(api, opt, run);
    if (!prepared) return run;
    auto& env_map = *prepared;
    if (!opt.env.count("TERM")) env_map["TERM"] = "xterm-256color";
    const auto env = env_strings(env_map);
    const std::vector<std::string> args = {bin};
    auto argv = c_strings(args), envp = c_strings(env);

    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 120;
    int master = -1;
    const auto start = Clock::now();
    // forkpty makes the child a session (and group) leader with the terminal as its own.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        if (::chdir(opt.cwd.c_str()) != 0) ::_exit(126);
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
        while (open && Clock::now() < until) open = read_some(master, run.output, 20ms, &last_output) != Read::closed;
    };
    // Pumps until `ok` holds; false when the time ran out or the CLI went away.
    auto wait_for = [&](const std::function<bool()>& ok) {
        while (Clock::now() < end) {
            if (ok()) return true;
            if (child.ended()) return ok();
            if (open)
                pump(50ms);
            else
                std::this_thread::sleep_for(20ms);
        }
        return ok();
    };
    auto type = [&](const std::string& keys) {
        size_t at = 0;
        while (at < keys.size()) {
            ssize_t n = ::write(master, keys.data() + at, keys.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    };
    // Quiet: no new answers and nothing drawn for a while. The spinner redraws while it works.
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
        });
    };

    // Types `keys` and waits until the terminal shows their last word, so that Enter goes to
    // an input box that holds them. Enter is sent on its own: arriving with the text, it would
    // count as part of a paste.
    auto enter = [&](const std::string& keys) {
        const std::string last_word = keys.substr(keys.find_last_of(" /") + 1);
        const std::size_t mark = run.output.size();
        type(keys);
        if (!wait_for([&] { return run.output.find(last_word, mark) != std::string::npos; })) return false;
        pump(300ms);
        type("\r");
        return true;
    };

    // Ready once the input box mark (U+276F) is drawn and drawing has stopped.
    bool ok = wait_for([&] { return run.output.find("\xE2\x9D\xAF") != std::string::npos; }) && settled(1000ms);
    if (!ok) run.stuck = "the CLI did not come up";
    for (size_t i = 0; ok && i < prompts.size(); ++i) {
        const std::size_t before = api.answered_count();
        const std::string turn = " " + std::to_string(i + 1);
        if (!enter(prompts[i])) {
            ok = false;
            run.stuck = "the terminal did not show prompt" + turn;
        } else if (!wait_for([&] { return api.answered_count() > before; })) {
            ok = false;
            run.stuck = "no answer was asked for after prompt" + turn;
        } else if (!settled(1500ms)) {
            ok = false;
            run.stuck = "the CLI did not settle after prompt" + turn;
        } else {
            run.answered_after_turn.push_back(api.answered_count());
        }
    }
    if (ok) {
        if (!enter("/exit"))
            run.stuck = "the terminal did not show /exit";
        else if (!wait_for([&] { return child.ended(); }))
            run.stuck = "the CLI did not leave after /exit";
    }
    if (child.ended()) {
        const auto drained = Clock::now() + 2s;
        while (open && Clock::now() < drained) open = read_some(master, run.output, 100ms, &last_output) == Read::data;
        run.exit_code = child.finish(false);
    } else {
        run.timed_out = Clock::now() >= end;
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

}  // namespace kestrova::testing::claude
