// A small account service for tests: the pairing and upload contract the agent relies on, on a
// free loopback port, keeping what it stores in SQLite so tests can read it back.
//
//   POST /v1/pairing/open     {"nonce", "machine_id"?}  registers a nonce (a known machine id
//                             keeps its device)
//   POST /v1/pairing/collect  {"nonce"}  {"ready": false} until claimed, then the device token
//                             and device id, once
//   POST /v1/sessions         bearer token checked before the body (401 for unknown or revoked
//                             tokens); upserts by (device, agent_session_id); {"written": n}
//   POST /test/claim          {"nonce", "account"}  what the website does once a person signs in
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/json_text.h"

struct sqlite3;
namespace httplib {
class Server;
}

namespace kestrova::testing {

class TestAccountService {
public:
    // Listens on 127.0.0.1 with an OS-chosen port; `db_path` is created if missing.
    explicit TestAccountService(const std::string& db_path);
    ~TestAccountService();
    TestAccountService(const TestAccountService&) = delete;
    TestAccountService& operator=(const TestAccountService&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Marks a registered nonce claimed for `account`; false when it is unknown.
    bool claim(const std::string& nonce, const std::string& account = "acct-1");
    // Nonces in the order they were opened, with the machine id each brought (or null).
    std::vector<std::pair<std::string, util::Json>> opened() const;
    // Refuses the device's token from now on.
    void revoke_device(const std::string& device_id);
    // The next `count` requests to `path` answer `status` and `body` before anything else is
    // looked at.
    void fail_next(const std::string& path, int count, int status = 500,
                   const std::string& body = R"({"error": "injected"})");
    // Requests that reached `path` (failed ones included).
    int requests(const std::string& path) const;
    // The User-Agent of the last request to `path`.
    std::string user_agent(const std::string& path) const;

    struct StoredSession {
        std::string device_id;
        std::int64_t agent_session_id;
        util::Json record;
        int writes;  // how many uploads wrote it
    };
    // Read back from the database, ordered by device and id.
    std::vector<StoredSession> sessions() const;
    int device_count() const;

private:
    void handle(const std::string& path, const std::string& auth, const std::string& body, int& status,
                std::string& answer);
    util::Json exec_json(const std::string& sql, const std::vector<std::string>& params) const;

    mutable std::mutex mu_;  // guards db_, failures_, counts_, user_agents_
    sqlite3* db_ = nullptr;
    struct Failure {
        int count, status;
        std::string body;
    };
    std::map<std::string, Failure> failures_;
    std::map<std::string, int> counts_;
    std::map<std::string, std::string> user_agents_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace kestrova::testing
