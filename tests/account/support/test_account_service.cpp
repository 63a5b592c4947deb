/*
 * Plays the server's side of pairing and session upload for tests, over HTTP on the loopback
 * address and backed by a SQLite file. Each POST reaches handle, which counts it, applies a
 * planned failure if there is one and then answers by path. A nonce is opened, claimed for an
 * account and collected once; collecting creates or renews a device, whose token then admits
 * session uploads. The mutex mu_ guards the database and the maps: handle and the query methods
 * take it, while exec_json takes no lock and relies on its caller holding it.
 */
#include "support/test_account_service.h"

#include <httplib.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace kestrova::testing {
namespace {

// Each byte gives two digits, high half first, so random_hex(6) is 12 characters long.
std::string random_hex(int bytes) {
    static thread_local std::random_device rd;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        unsigned v = rd() & 0xFF;
        out += hex[v >> 4];
        out += hex[v & 15];
    }
    return out;
}

// IF NOT EXISTS lets a service start again on an existing file and keep its pairings. seq records
// the order in which nonces were opened, and the two-column key of sessions makes a repeated
// upload update its row.
const char* SCHEMA = R"(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS nonces (nonce TEXT PRIMARY KEY, machine_id TEXT, account TEXT, collected INTEGER DEFAULT 0,
  seq INTEGER);
CREATE TABLE IF NOT EXISTS devices (device_id TEXT PRIMARY KEY, machine_id TEXT, account TEXT, token TEXT,
  revoked INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS sessions (device_id TEXT, agent_session_id INTEGER, record TEXT, writes INTEGER,
  PRIMARY KEY (device_id, agent_session_id));
)";

}  // namespace

TestAccountService::TestAccountService(const std::string& db_path) {
    // A bare file name has an empty parent, and then there is no folder to create.
    if (auto parent = std::filesystem::path(db_path).parent_path(); !parent.empty())
        std::filesystem::create_directories(parent);
    if (sqlite3_open(db_path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + db_path);
    if (sqlite3_exec(db_, SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db_));
    server_ = std::make_unique<httplib::Server>();
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        int status = 200;
        std::string answer;
        {
            // This lock ends with its block because handle takes the same mutex, and a plain mutex
            // locked twice by one thread would deadlock.
            std::lock_guard lock(mu_);
            user_agents_[req.path] = req.get_header_value("User-Agent");
        }
        handle(req.path, req.get_header_value("Authorization"), req.body, status, answer);
        res.status = status;
        res.set_content(answer, "application/json");
    });
    // The system picks a free port. Binding before the thread starts means the port is known, and
    // a failure can be thrown from here.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the test account service");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits for the server loop to run, for at most 1000 x 5 ms = 5 seconds.
    for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TestAccountService::~TestAccountService() {
    // stop makes the listening call return, without which join would wait forever. The database is
    // closed last because requests still being answered use it.
    server_->stop();
    if (thread_.joinable()) thread_.join();
    sqlite3_close(db_);
}

// Runs one statement and returns its rows as an array of arrays, empty when there are none.
// Integers stay integers, NULL becomes null and other types come back as text.
util::Json TestAccountService::exec_json(const std::string& sql, const std::vector<std::string>& params) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    // SQLite numbers parameters from 1, hence i + 1. All are bound as text, and INTEGER columns
    // turn a text such as "3" back into a number when it is stored. SQLITE_TRANSIENT makes SQLite
    // take its own copy.
    for (size_t i = 0; i < params.size(); ++i)
        sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    util::Json rows = util::Json::array();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        util::Json row = util::Json::array();
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            switch (sqlite3_column_type(st, c)) {
                case SQLITE_NULL: row.push_back(nullptr); break;
                case SQLITE_INTEGER: row.push_back(sqlite3_column_int64(st, c)); break;
                default: row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
            }
        }
        rows.push_back(std::move(row));
    }
    // The statement is released before the result is checked, so a failed step doesn't leak it.
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    return rows;
}

// The lock is held for the whole request, so requests are handled one at a time and no other
// caller sees half of one.
void TestAccountService::handle(const std::string& path, const std::string& auth, const std::string& body,
                                int& status, std::string& answer) {
    std::lock_guard lock(mu_);
    // Counted before anything can fail, so planned failures and refused requests are included.
    ++counts_[path];
    // A planned failure answers before the body is parsed or the database touched. After
    // fail_next(path, 4, 503, body) four requests get the 503 and the fifth is handled normally.
    if (auto f = failures_.find(path); f != failures_.end() && f->second.count > 0) {
        --f->second.count;
        status = f->second.status;
        answer = f->second.body;
        return;
    }
    // The lambda returns void, so "return reply(...)" can set the answer and leave in one
    // statement.
    auto reply = [&](int s, const util::Json& j) {
        status = s;
        answer = j.dump();
    };
    if (path == "/v1/sessions") {
        // The token first: a refused device learns nothing about its body.
        const std::string prefix = "Bearer ";
        // A missing header or another scheme leaves the token empty, which skips the lookup and
        // ends in 401.
        std::string token = auth.rfind(prefix, 0) == 0 ? auth.substr(prefix.size()) : "";
        auto dev = token.empty() ? util::Json::array()
                                 : exec_json("SELECT device_id FROM devices WHERE token = ? AND revoked = 0", {token});
        if (dev.empty()) return reply(401, {{"error", "unauthorized"}});
        const std::string device = dev[0][0].get<std::string>();
        // The false turns off exceptions, so malformed text comes back as a discarded value and is
        // answered with 400.
        auto j = util::Json::parse(body, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("sessions") || !j["sessions"].is_array())
            return reply(400, {{"error", "bad body"}});
        // Every record is checked before BEGIN, so a bad one anywhere in the batch gets its 400
        // with nothing written and no transaction left open.
        for (const auto& rec : j["sessions"])
            if (!rec.is_object() || !rec.contains("agent_session_id") || !rec["agent_session_id"].is_number_integer())
                return reply(400, {{"error", "bad record"}});
        // One transaction per batch: all of it is written or none.
        exec_json("BEGIN", {});
        int written = 0;
        for (const auto& rec : j["sessions"]) {
            // A session sent again replaces its record and raises writes, from 1 on the first
            // upload to 2 on the second. written counts records and not new rows, so the same id
            // twice in one batch gives 2.
            exec_json("INSERT INTO sessions (device_id, agent_session_id, record, writes) VALUES (?, ?, ?, 1) "
                      "ON CONFLICT (device_id, agent_session_id) DO UPDATE SET record = excluded.record, "
                      "writes = writes + 1",
                      {device, std::to_string(rec["agent_session_id"].get<std::int64_t>()), rec.dump()});
            ++written;
        }
        exec_json("COMMIT", {});
        return reply(200, {{"written", written}});
    }
    // The remaining paths share this check, so an unknown path gets 404 only if its body holds a
    // nonce, and 400 otherwise.
    auto j = util::Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("nonce") || !j["nonce"].is_string())
        return reply(400, {{"error", "bad body"}});
    const std::string nonce = j["nonce"].get<std::string>();
    if (path == "/v1/pairing/open") {
        std::string machine = j.contains("machine_id") && j["machine_id"].is_string() ? j["machine_id"].get<std::string>() : "";
        if (!exec_json("SELECT 1 FROM nonces WHERE nonce = ?", {nonce}).empty()) return reply(409, {{"error", "reused"}});
        // Rows are never deleted from nonces, so the count gives 0, 1, 2 and so on in the order of
        // opening.
        auto seq = exec_json("SELECT COUNT(*) FROM nonces", {})[0][0].get<std::int64_t>();
        // Parameters can only be text, so an absent machine id travels as '' and NULLIF turns it
        // into NULL.
        exec_json("INSERT INTO nonces (nonce, machine_id, seq) VALUES (?, NULLIF(?, ''), ?)",
                  {nonce, machine, std::to_string(seq)});
        return reply(200, {{"ok", true}});
    }
    if (path == "/test/claim") {
        // An UPDATE that matches no row still succeeds, so an unknown nonce has to be looked for
        // first.
        auto n = exec_json("SELECT 1 FROM nonces WHERE nonce = ?", {nonce});
        if (n.empty()) return reply(404, {{"error", "unknown nonce"}});
        exec_json("UPDATE nonces SET account = ? WHERE nonce = ?", {j.value("account", "acct-1"), nonce});
        return reply(200, {{"ok", true}});
    }
    if (path == "/v1/pairing/collect") {
        auto n = exec_json("SELECT machine_id, account, collected FROM nonces WHERE nonce = ?", {nonce});
        if (n.empty()) return reply(404, {{"error", "unknown nonce"}});
        // A nonce that isn't claimed yet and one already collected get the same answer, so a
        // caller can't tell them apart.
        if (n[0][1].is_null() || n[0][2].get<std::int64_t>() != 0) return reply(200, {{"ready", false}});
        // A machine seen before keeps its device and gets a new token.
        std::string device;
        // Without a machine id there is nothing to match, so each such pairing creates a new
        // device.
        if (n[0][0].is_string()) {
            auto d = exec_json("SELECT device_id FROM devices WHERE machine_id = ?", {n[0][0].get<std::string>()});
            if (!d.empty()) device = d[0][0].get<std::string>();
        }
        const std::string token = "kd_" + random_hex(24);
        if (device.empty()) {
            device = "dev-" + random_hex(6);
            exec_json("INSERT INTO devices (device_id, machine_id, account, token) VALUES (?, ?, ?, ?)",
                      {device, n[0][0].is_string() ? n[0][0].get<std::string>() : "", n[0][1].get<std::string>(), token});
        } else {
            // Overwriting the token ends the old one at once, and clearing revoked brings a
            // revoked device back when its machine pairs again.
            exec_json("UPDATE devices SET token = ?, revoked = 0, account = ? WHERE device_id = ?",
                      {token, n[0][1].get<std::string>(), device});
        }
        exec_json("UPDATE nonces SET collected = 1 WHERE nonce = ?", {nonce});
        return reply(200, {{"ready", true}, {"token", token}, {"device_id", device}});
    }
    reply(404, {{"error", "no such path"}});
}

// Goes straight to handle without HTTP, so no user agent is noted, but the call is still counted
// and can be made to fail. It must not be called with mu_ held, since handle locks it.
bool TestAccountService::claim(const std::string& nonce, const std::string& account) {
    int status = 0;
    std::string answer;
    handle("/test/claim", "", util::Json{{"nonce", nonce}, {"account", account}}.dump(), status, answer);
    return status == 200;
}

std::vector<std::pair<std::string, util::Json>> TestAccountService::opened() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, util::Json>> out;
    for (const auto& row : exec_json("SELECT nonce, machine_id FROM nonces ORDER BY seq", {}))
        out.emplace_back(row[0].get<std::string>(), row[1]);
    return out;
}

// The row stays, but the token lookup asks for revoked = 0, so the device's next upload gets 401.
// An unknown id changes nothing.
void TestAccountService::revoke_device(const std::string& device_id) {
    std::lock_guard lock(mu_);
    exec_json("UPDATE devices SET revoked = 1 WHERE device_id = ?", {device_id});
}

// Replaces any earlier plan for the path; a count of 0 cancels it.
void TestAccountService::fail_next(const std::string& path, int count, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    failures_[path] = {count, status, body};
}

int TestAccountService::requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

// Holds the header of the latest request to the path, and is empty if none came.
std::string TestAccountService::user_agent(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = user_agents_.find(path);
    return it == user_agents_.end() ? std::string() : it->second;
}

std::vector<TestAccountService::StoredSession> TestAccountService::sessions() const {
    std::lock_guard lock(mu_);
    std::vector<StoredSession> out;
    for (const auto& row :
         exec_json("SELECT device_id, agent_session_id, record, writes FROM sessions ORDER BY device_id, agent_session_id", {}))
        out.push_back({row[0].get<std::string>(), row[1].get<std::int64_t>(), util::Json::parse(row[2].get<std::string>()),
                       static_cast<int>(row[3].get<std::int64_t>())});
    return out;
}

int TestAccountService::device_count() const {
    std::lock_guard lock(mu_);
    // COUNT gives one row even for an empty table, so [0][0] exists. Revoked devices are counted
    // too.
    return static_cast<int>(exec_json("SELECT COUNT(*) FROM devices", {})[0][0].get<std::int64_t>());
}

}  // namespace kestrova::testing
