// The real native-messaging host run the way a browser runs it: framed messages on its
// standard input, framed answers read back from its standard output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"

extern char** environ;

namespace kestrova::testing {

class HostProcess {
public:
    HostProcess(const std::string& exe, const std::map<std::string, std::string>& env_over) {
        // A host that has ended must fail our writes, not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            if (!env_over.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
        }
        for (const auto& [k, v] : env_over) env.push_back(k + "=" + v);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            die_with_parent(parent);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> en;
            for (auto& s : env) en.push_back(s.data());
            en.push_back(nullptr);
            // Browsers pass the extension's origin as the first argument.
            char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("chrome-extension://test/"), nullptr};
            ::execve(exe.c_str(), argv, en.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~HostProcess() {
        close_input();
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    bool running() const { return pid_ > 0; }
    // Raw bytes, for frames that are wrong on purpose.
    bool send_raw(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::write(to_, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    static std::string frame(const std::string& message) {
        std::uint32_t n = static_cast<std::uint32_t>(message.size());
        std::string out(4, '\0');
        std::memcpy(out.data(), &n, 4);
        return out + message;
    }
    bool send(const std::string& message) { return send_raw(frame(message)); }
    // The next answer's text, or nullopt when the host closed its output.
    std::optional<std::string> answer() {
        char header[4];
        if (!read_all(header, 4)) return std::nullopt;
        std::uint32_t n = 0;
        std::memcpy(&n, header, 4);
        std::string body(n, '\0');
        if (!read_all(body.data(), n)) return std::nullopt;
        return body;
    }
    // One message and its answer.
    std::optional<std::string> ask(const std::string& message) {
        if (!send(message)) return std::nullopt;
        return answer();
    }
    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }
    // The exit status once the host has ended (its input closed or a bad frame), -1 otherwise.
    int wait() {
        if (pid_ <= 0) return status_;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

private:
    bool read_all(char* data, size_t size) {
        size_t got = 0;
        while (got < size) {
            ssize_t n = ::read(from_, data + got, size - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    int status_ = -1;
};

}  // namespace kestrova::testing
