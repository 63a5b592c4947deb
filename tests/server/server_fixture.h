// A real kestrova-server process on a free loopback port, a throw-away PostgreSQL cluster, and a
// small browser-like HTTP client with a cookie jar, for the account service's tests.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/db.h"
#include "support/test_support.h"
#include "util/json_text.h"

namespace kestrova::testing {

// Runs a program with extra environment and returns its exit status; output goes to `log`.
inline int run_program(const std::vector<std::string>& argv, const std::string& log) {
    // Forks, sends the child's output to the log, and blocks until the child ends.
    pid_t pid = fork();
    if (pid == 0) {
        // Appends, so several runs can share one log. If the log cannot be opened, the program
        // still runs with the output it inherited.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> args;
        // The cast only satisfies execvp's signature; the strings are not written to.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Looks the program up in PATH, so a bare "runuser" works. It returns only on failure.
        execvp(args[0], args.data());
        // _exit leaves out the exit handlers and buffered output copied from the test process. 127
        // is what a shell reports for a command it cannot find.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal gives -1, so a caller that tests for non-zero counts it as
    // failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A PostgreSQL cluster of its own, in a folder under /tmp owned by the postgres user (it must be
// able to reach it), listening only on a socket in that folder; removed when the object ends.
class PgCluster {
public:
    // Returns with the cluster running, or throws. After a throw the destructor does not run, so
    // the folder and the server.log named in the last message are still there to read.
    PgCluster() {
        std::string bin;
        std::error_code ec;
        // Checked first because directory_iterator throws on a missing folder. If several
        // installed versions have initdb, the last one visited is used.
        if (std::filesystem::exists("/usr/lib/postgresql", ec))
            for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql"))
                if (std::filesystem::exists(e.path() / "bin/initdb")) bin = (e.path() / "bin").string();
        passwd* pw = getpwnam("postgres");
        if (bin.empty() || !pw)
            throw std::runtime_error(
                "PostgreSQL is not installed: run scripts/setup, or apt-get install postgresql (initdb and pg_ctl are needed)");
        // mkdtemp overwrites the X's in place, so this must be a writable array. It makes the
        // folder accessible to its owner only, which is why ownership then has to pass to
        // postgres; that step needs root.
        char tmpl[] = "/tmp/kestrova-pg-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a folder for PostgreSQL");
        dir_ = tmpl;
        if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("cannot give the folder to postgres");
        // With no TCP listener, the number serves only to name the socket file, and clients must
        // give the same one.
        port_ = free_port();
        const std::string log = dir_ + "/setup.log";
        // initdb and pg_ctl refuse to run as root, so each call goes through runuser.
        const std::vector<std::string> as_pg = {"runuser", "-u", "postgres", "--"};
        auto with = [&](std::vector<std::string> tail) {
            auto v = as_pg;
            v.insert(v.end(), tail.begin(), tail.end());
            return v;
        };
        // Fixed encoding and locale keep sorting the same on every machine. "trust" lets the tests
        // connect without a password.
        if (run_program(with({bin + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "-A", "trust", "--no-sync", "-E", "UTF8",
                              "--locale=C"}),
                        "/dev/null") != 0)
            throw std::runtime_error("initdb failed");
        // Turning fsync off risks data only in a crash, which does not matter for a cluster that
        // is thrown away.
        const std::string opts = "-p " + std::to_string(port_) + " -k " + dir_ + " -c listen_addresses='' -c fsync=off";
        // -w waits until the server accepts connections, so url() can be used as soon as the
        // constructor returns.
        if (run_program(with({bin + "/pg_ctl", "-D", dir_ + "/data", "-o", opts, "-l", dir_ + "/server.log", "-w", "start"}),
                        "/dev/null") != 0)
            throw std::runtime_error("pg_ctl start failed; see " + dir_ + "/server.log");
        bin_ = bin;
        started_ = true;
    }
    ~PgCluster() {
        // Stops the server before its files are removed. "immediate" skips the orderly shutdown,
        // since the data is about to go, and -w waits for it to finish.
        if (started_)
            run_program({"runuser", "-u", "postgres", "--", bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"},
                        "/dev/null");
        // Taking the error code keeps remove_all from throwing out of a destructor.
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    // A copy would stop the same server and delete the same folder a second time.
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // The host part is empty and host= holds an absolute folder path, which makes the PostgreSQL
    // client use the Unix socket there.
    std::string url(const std::string& db = "postgres") const {
        return "postgresql:///" + db + "?host=" + dir_ + "&port=" + std::to_string(port_) + "&user=postgres";
    }
    // A new empty database; its URL.
    std::string fresh_database() {
        // The names run t1, t2 and so on, unique within this cluster. Nothing drops them singly;
        // they go with the folder.
        const std::string name = "t" + std::to_string(++made_);
        auto c = server::open_postgres(url());
        c->exec_script("CREATE DATABASE " + name);
        return url(name);
    }
    static int free_port() {
        httplib::Server probe;
        const int p = probe.bind_to_any_port("127.0.0.1");
        return p;
    }

private:
    std::string dir_, bin_;
    int port_ = 0;
    int made_ = 0;
    bool started_ = false;
};

// kestrova-server started as a child on 127.0.0.1 with a system-chosen port.
class ServerProcess {
public:
    // Returns once the server has announced its port on its first line of output, so a test can
    // connect at once.
    ServerProcess(const std::string& db, const std::vector<std::string>& extra_args = {},
                  const std::map<std::string, std::string>& env = {}) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        // Taken before the fork, since getpid() in the child would give the child's own id.
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            die_with_parent(parent);
            // Only standard output goes into the pipe; errors still appear in the test's own
            // output.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            // Runs in the child, so the test process keeps its environment. An existing variable
            // is overwritten.
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<std::string> argv = {KESTROVA_SERVER_BIN, "--listen", "127.0.0.1:0", "--db", db};
            argv.insert(argv.end(), extra_args.begin(), extra_args.end());
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        // The parent must close its copy of the write end. Otherwise, if the server died before
        // printing a line, the read below would never see the end of the pipe and would hang.
        close(out[1]);
        // Set before the line is checked: if the constructor throws, this member is still
        // destroyed, though ~ServerProcess is not run.
        guard_ = std::make_unique<ChildGuard>(pid_);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        std::smatch m;
        // The match points into `line`, so the string must outlive the uses of `m`. Group 1 is the
        // whole URL and group 2 the port alone.
        if (!std::regex_search(line, m, std::regex("listening on (https?://127\\.0\\.0\\.1:([0-9]+))")))
            throw std::runtime_error("kestrova-server did not start: \"" + line + "\"");
        url_ = m[1];
        port_ = std::stoi(m[2]);
    }
    const std::string& url() const { return url_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Asks the server to stop and waits; its exit status.
    int stop() {
        // Call this once: pid_ keeps its value after the wait, and the system may by then have
        // given that number to another process.
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        guard_.reset();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    std::unique_ptr<ChildGuard> guard_;
    std::string url_;
    int port_ = 0;
};

// Requests as a browser sends them: cookies kept, forms url-encoded, an Origin on posts.
class Browser {
public:
    explicit Browser(int port) : client_("127.0.0.1", port), origin_("http://127.0.0.1:" + std::to_string(port)) {
        client_.set_read_timeout(30, 0);
    }

    httplib::Result get(const std::string& path) {
        auto r = client_.Get(path.c_str(), headers(false));
        keep_cookies(r);
        return r;
    }
    httplib::Result post_form(const std::string& path, httplib::Params form, bool with_csrf = true) {
        // Uses the token of the last page that had one, so fetch a page with a form first. A form
        // that brings its own csrf keeps it, and with_csrf = false sends none, to test the
        // refusal.
        if (with_csrf && !form.count("csrf")) form.emplace("csrf", last_csrf_);
        auto r = client_.Post(path.c_str(), headers(true), form);
        keep_cookies(r);
        return r;
    }
    // Gives nullopt both for a cookie never set and for one the server has cleared.
    std::optional<std::string> cookie(const std::string& name) const {
        auto it = cookies_.find(name);
        return it == cookies_.end() ? std::nullopt : std::optional(it->second);
    }
    // An empty origin leaves the header out altogether.
    void set_origin(std::string o) { origin_ = std::move(o); }
    // A header sent with every request from now on.
    void set_header(std::string name, std::string value) { extra_[std::move(name)] = std::move(value); }
    const std::string& csrf() const { return last_csrf_; }

    // Signs up and then in (or only in, when `signup` is false) through the forms, as a person
    // would; the answer to the last form sent.
    httplib::Result sign(const std::string& email, const std::string& password, bool signup = true,
                         const std::string& pair = "", const std::string& platform = "macos") {
        get(pair.empty() ? (signup ? "/signup" : "/signin") : (signup ? "/signup?pair=" + pair + "&platform=" + platform
                                                                      : "/dashboard?pair=" + pair + "&platform=" + platform));
        // The page fetched above supplies the cookies and the csrf token for the first post.
        httplib::Params form{{"email", email}, {"password", password}};
        if (!pair.empty()) {
            form.emplace("pair", pair);
            form.emplace("platform", platform);
        }
        if (signup) {
            auto made = post_form("/signup", form);
            // Stops at a failed sign-up, so the caller sees that answer and not that of a sign-in
            // bound to follow it.
            if (!made || made->status != 200) return made;
        }
        return post_form("/signin", form);
    }

private:
    httplib::Headers headers(bool post) const {
        httplib::Headers h;
        std::string c;
        // Joins the jar into one header, such as "a=1; b=2".
        for (const auto& [k, v] : cookies_) c += (c.empty() ? "" : "; ") + k + "=" + v;
        if (!c.empty()) h.emplace("Cookie", c);
        if (post && !origin_.empty()) h.emplace("Origin", origin_);
        // Headers may hold a name more than once, so an extra one called Cookie or Origin is added
        // beside the one above and does not replace it.
        for (const auto& [k, v] : extra_) h.emplace(k, v);
        return h;
    }
    void keep_cookies(const httplib::Result& r) {
        // A request that got no response leaves the jar and the token as they were.
        if (!r) return;
        for (auto [it, end] = r->headers.equal_range("Set-Cookie"); it != end; ++it) {
            const std::string& v = it->second;
            // For "sid=abc; Path=/", eq is 3 and semi is 7, so the value is the 3 characters from
            // position 4. Without a semicolon the length is huge and substr stops at the end of
            // the text.
            const auto eq = v.find('='), semi = v.find(';');
            const std::string name = v.substr(0, eq), value = v.substr(eq + 1, semi - eq - 1);
            // An empty value is taken as the server clearing the cookie. Attributes such as Path
            // and Max-Age are ignored.
            if (value.empty())
                cookies_.erase(name);
            else
                cookies_[name] = value;
        }
        std::smatch m;
        // Static, so the pattern is compiled once. It expects name directly before value in the
        // tag.
        static const std::regex csrf_field("name=\"csrf\" value=\"([^\"]+)\"");
        // A page without the field keeps the earlier token.
        if (std::regex_search(r->body, m, csrf_field)) last_csrf_ = m[1];
    }

    httplib::Client client_;
    std::string origin_;
    std::map<std::string, std::string> extra_;
    std::map<std::string, std::string> cookies_;
    std::string last_csrf_;
};

}  // namespace kestrova::testing
