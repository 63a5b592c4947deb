// Temp folders, time-zone and working-folder switching, file reading and bounded waits for
// tests; nothing here touches the real home folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "support/child.h"
#include "util/time.h"

namespace kestrova::testing {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("KESTROVA_TEST_TMP");
        std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
        std::filesystem::create_directories(root);
        std::random_device rd;
        for (;;) {
            path_ = root / ("t" + std::to_string(rd()));
            if (std::filesystem::create_directory(path_)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str(const std::string& rel = "") const { return rel.empty() ? path_.string() : (path_ / rel).string(); }

    std::string write(const std::string& rel, const std::string& content) const {
        auto p = path_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

private:
    std::filesystem::path path_;
};

// Sets TZ for the life of the object.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// Sets the process clock (util::process_clock()) for the life of the object: frozen at an instant, or
// running on from it.
class ScopedClock {
public:
    enum Mode { Frozen, Running };
    explicit ScopedClock(util::TimePoint at, Mode mode = Running) {
        if (mode == Frozen)
            util::process_clock().freeze(at);
        else
            util::process_clock().run_from(at);
    }
    ~ScopedClock() { util::process_clock().reset(); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

// Noon (local) of the real day, where a test needs "today" with hours either side of now.
inline util::TimePoint local_noon_today() {
    return util::local_midnight(util::local_date(std::chrono::floor<util::Micros>(std::chrono::system_clock::now()))) +
           std::chrono::hours{12};
}

// hh:mm:ss of `day` on the local clock, as UTC text: a fixture built from it falls on `day` in
// every zone, where a fixed UTC hour falls on the day before or after somewhere.
inline std::string local_iso(util::Day day, int hour, int minute = 0, int second = 0) {
    return util::format_iso_utc(util::local_midnight(day) + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                                std::chrono::seconds{second});
}

// KESTROVA_CLOCK_SHIFT for a program this test starts, so its clock reads what this process's does.
inline std::string clock_shift_env() {
    const auto real = std::chrono::floor<util::Micros>(std::chrono::system_clock::now());
    return std::to_string(std::chrono::duration<double>(util::now() - real).count());
}

// Sleeps until the program's clock (shifted or set) reads `at`.
inline void sleep_until_clock(util::TimePoint at) {
    const auto left = at - util::now();
    if (left > util::Micros{0}) std::this_thread::sleep_for(left);
}

// Changes the working folder for the life of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(to);
    }
    ~ScopedCwd() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path old_;
};

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `ok` until it holds or `limit` has passed; its last answer.
template <typename F>
bool eventually(F&& ok, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(step);
    }
    return ok();
}

// Dead: no such process, or a zombie waiting for its parent to reap it.
inline bool process_gone(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Whether the process is gone within two seconds.
inline bool eventually_gone(long pid) {
    return eventually([pid] { return process_gone(pid); }, std::chrono::seconds(2), std::chrono::milliseconds(20));
}

// Kills and reaps a forked child when the scope ends, so an assertion that returns early
// leaves no process behind.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard() { stop(); }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// A TCP connection to a server on loopback, -1 when refused; `first` sent at once.
inline int connect_loopback(int port, std::string_view first = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    if (!first.empty()) ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    return fd;
}

// Sends `request` to 127.0.0.1:`port` as the user nobody (the caller must be root) and returns
// the raw answer; nullopt when the child could not connect or pass it back.
inline std::optional<std::string> request_as_nobody(int port, const std::string& request) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            if (::write(pipe_fds[1], buf, static_cast<size_t>(n)) != n) _exit(5);
        _exit(0);
    }
    ::close(pipe_fds[1]);
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return raw;
}

}  // namespace kestrova::testing
