// The real account service for the agent's tests: kestrova-server on a free loopback port with a
// throw-away SQLite database, a person on its website who claims pairings and revokes devices,
// and a thin proxy in front of its programming interface that counts requests and can fail them.
// The agent is given api_url() (the proxy); server_url() is the server itself: its website, and
// its programming interface with nothing counted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/json_text.h"

namespace httplib {
class Server;
}

namespace kestrova::testing {

class Browser;
class ServerProcess;

// Forwards every request to 127.0.0.1:`upstream`, noting per path how many came and the last
// User-Agent; failures set with fail_next are answered here and never forwarded.
class CountingProxy {
public:
    explicit CountingProxy(int upstream);
    ~CountingProxy();
    CountingProxy(const CountingProxy&) = delete;
    CountingProxy& operator=(const CountingProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The next `count` requests to `path` get `status` and `body`.
    void fail_next(const std::string& path, int count, int status = 500,
                   const std::string& body = R"({"error": "injected"})");
    // Requests that reached `path`, the failed ones included.
    int requests(const std::string& path) const;
    // The User-Agent of the last request to `path`.
    std::string user_agent(const std::string& path) const;

private:
    struct Failure {
        int count = 0, status = 0;
        std::string body;
    };
    int upstream_;
    mutable std::mutex mu_;  // guards failures_, counts_, user_agents_
    std::map<std::string, Failure> failures_;
    std::map<std::string, int> counts_;
    std::map<std::string, std::string> user_agents_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

class AccountServer {
public:
    // `db_path`: the server's SQLite file, made if missing.
    explicit AccountServer(const std::string& db_path);
    ~AccountServer();
    AccountServer(const AccountServer&) = delete;
    AccountServer& operator=(const AccountServer&) = delete;

    std::string api_url() const { return proxy_->url(); }
    std::string server_url() const;

    // What the person does on the website with a pairing link: signs up and in with it the first
    // time, confirms it on the signed-in page after, typing `code` (the one the agent showed)
    // when the page asks for one. True once the page says the machine is connected.
    bool claim(const std::string& nonce, const std::string& code, const std::string& platform = "linux");
    // The page the person sees for a pairing link once signed in (signing up first if need be).
    std::string confirm_page(const std::string& nonce, const std::string& platform = "linux");
    // The account the person on the website signs up with.
    static std::string email();
    // Revoked on the devices page; true when the server took it.
    bool revoke_device(const std::string& device_id);

    void fail_next(const std::string& path, int count, int status = 500,
                   const std::string& body = R"({"error": "injected"})") {
        proxy_->fail_next(path, count, status, body);
    }
    int requests(const std::string& path) const { return proxy_->requests(path); }
    std::string user_agent(const std::string& path) const { return proxy_->user_agent(path); }

    // Read back from the server's database.
    struct Opened {
        std::string nonce_hash;  // the server keeps only the SHA-256 of a nonce
        util::Json machine_id;   // null when the agent sent none
        util::Json hostname;     // the name the machine gave itself; null when none was sent
        util::Json upload_interval;
    };
    // Pairings in the order they were opened.
    std::vector<Opened> opened() const;
    int device_count() const;
    struct Stored {
        std::string device_id;
        std::int64_t agent_session_id = 0;
        std::string day;  // part of the key: the local date the record started
        util::Json record;  // the stored columns, by name
        std::string received_at;  // rewritten by every upload that writes the record
    };
    // Every stored record, ordered by device, id and day.
    std::vector<Stored> records() const;

private:
    std::string db_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<CountingProxy> proxy_;
    std::unique_ptr<Browser> person_;
    bool signed_up_ = false;
};

// The nonce a pairing link carries ("pair=..."), or "" when there is none.
std::string pairing_nonce(const std::string& url);

}  // namespace kestrova::testing
