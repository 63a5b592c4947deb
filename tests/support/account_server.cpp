/*
 * Runs a server process on a SQLite file for tests, acts as the person on its website, and reads
 * the resulting rows back. Requests sent to the proxy's address are tallied under one mutex, then
 * either answered with a planned failure or relayed to the server. The browser is given the
 * server's own port, so its page loads never show up in the counts. Signing up happens once per
 * object, and signed_up_ carries that fact between claim and confirm_page. The read-back methods
 * bypass HTTP and open their own connection to the database file at each call.
 */
#include "support/account_server.h"

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "server/db.h"
#include "server/server_fixture.h"

namespace kestrova::testing {

namespace {

// What the person on the website signs up with.
constexpr const char* EMAIL = "dev@team.test";
constexpr const char* PASSWORD = "dev-password";

// Integers and doubles keep their own JSON number type. Whatever is none of the three
// alternatives, such as an SQL NULL, falls through to JSON null.
util::Json to_json(const server::Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return nullptr;
}

}  // namespace

CountingProxy::CountingProxy(int upstream) : upstream_(upstream), server_(std::make_unique<httplib::Server>()) {
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
        {
            // The lock covers only the bookkeeping and is released before the request goes
            // upstream, so a slow answer holds up neither other requests nor a test reading the
            // counts.
            std::lock_guard lock(mu_);
            ++counts_[req.path];
            user_agents_[req.path] = req.get_header_value("User-Agent");
            // A used-up plan stays in the map with count 0, and the test for count > 0 lets later
            // requests pass. After fail_next(path, 2), requests one and two get the failure, the
            // third is forwarded, and requests(path) gives 3.
            if (auto f = failures_.find(req.path); f != failures_.end() && f->second.count > 0) {
                --f->second.count;
                res.status = f->second.status;
                res.set_content(f->second.body, "application/json");
                return;
            }
        }
        httplib::Client client("127.0.0.1", upstream_);
        client.set_read_timeout(60, 0);
        httplib::Headers headers;
        for (const char* name : {"Authorization", "User-Agent"})
            if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
        // The target still has its query string, while path does not: /a?b=1 is counted and failed
        // as /a but forwarded whole.
        const std::string target = req.target.empty() ? req.path : req.target;
        const std::string type = req.get_header_value("Content-Type");
        auto answer = req.method == "POST" ? client.Post(target, headers, req.body, type) : client.Get(target, headers);
        // No response at all, such as a refused connection or a timeout, becomes a 502, since
        // there is no upstream status to pass on.
        if (!answer) {
            res.status = 502;
            res.set_content(R"({"error": "the account server did not answer"})", "application/json");
            return;
        }
        res.status = answer->status;
        if (answer->has_header("WWW-Authenticate"))
            res.set_header("WWW-Authenticate", answer->get_header_value("WWW-Authenticate"));
        // Besides the status, only the body, its content type and the WWW-Authenticate header
        // travel back; other upstream headers are dropped.
        res.set_content(answer->body, answer->get_header_value("Content-Type"));
    };
    server_->Post(".*", forward);
    server_->Get(".*", forward);
    // Binding on this thread makes the port known before the constructor returns, and lets a
    // failure be thrown while there is no thread to join.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the proxy");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits at most 1000 × 5 ms, about 5 seconds, for the listening loop, because a stop() that
    // comes before the loop runs would leave the destructor's join waiting.
    for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

CountingProxy::~CountingProxy() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Replaces an earlier plan for the path instead of adding to it, so a count of 0 cancels one.
void CountingProxy::fail_next(const std::string& path, int count, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    failures_[path] = {count, status, body};
}

int CountingProxy::requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

std::string CountingProxy::user_agent(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = user_agents_.find(path);
    return it == user_agents_.end() ? std::string() : it->second;
}

AccountServer::AccountServer(const std::string& db_path) : db_(db_path) {
    if (auto parent = std::filesystem::path(db_path).parent_path(); !parent.empty())
        std::filesystem::create_directories(parent);
    // Tests poll for the token every few hundredths of a second, far faster than an agent does.
    server_ = std::make_unique<ServerProcess>(
        db_path, std::vector<std::string>{},
        std::map<std::string, std::string>{{"KESTROVA_SERVER_THREADS", "4"}, {"KESTROVA_SERVER_COLLECTS_PER_MINUTE", "100000"}});
    // The proxy and the browser both take their port from server_, so the server process has to be
    // created first.
    proxy_ = std::make_unique<CountingProxy>(server_->port());
    person_ = std::make_unique<Browser>(server_->port());
}

AccountServer::~AccountServer() {
    // The proxy goes first: its listener thread is joined while the server is still up, so nothing
    // is relayed to a stopped process.
    proxy_.reset();
    if (server_) server_->stop();
}

std::string AccountServer::server_url() const { return server_->url(); }

std::string AccountServer::email() { return EMAIL; }

bool AccountServer::claim(const std::string& nonce, const std::string& code, const std::string& platform) {
    auto done = [&] {
        if (!signed_up_) {
            // The first sign-in carries the pairing link along. If its answer has no code field,
            // or is not a 200, that answer is already the final one and is judged below.
            auto signed_in = person_->sign(EMAIL, PASSWORD, true, nonce, platform);
            // A pairing with a code is not claimed by signing in: its page asks for the code.
            if (!signed_in || signed_in->status != 200 || signed_in->body.find("name=\"code\"") == std::string::npos)
                return signed_in;
            signed_up_ = true;
            return person_->post_form("/pair", {{"pair", nonce}, {"platform", platform}, {"code", code}});
        }
        person_->get("/dashboard?pair=" + nonce + "&platform=" + platform);
        return person_->post_form("/pair", {{"pair", nonce}, {"platform", platform}, {"code", code}});
    }();
    // Signed in from now on, whether or not this nonce was one the server knew.
    if (done && (done->status == 200 || done->status == 404)) signed_up_ = true;
    // A 200 alone is not enough, since the page asking for the code is also a 200; the sentence on
    // the page decides.
    return done && done->status == 200 && done->body.find("This machine is now connected.") != std::string::npos;
}

std::string AccountServer::confirm_page(const std::string& nonce, const std::string& platform) {
    if (!signed_up_) {
        // Signs up without the nonce, so the link is first opened by the request below, which
        // shows the pairing and submits nothing.
        person_->sign(EMAIL, PASSWORD, true);
        signed_up_ = true;
    }
    auto page = person_->get("/dashboard?pair=" + nonce + "&platform=" + platform);
    return page ? page->body : std::string();
}

bool AccountServer::revoke_device(const std::string& device_id) {
    person_->get("/devices");  // the form's token
    auto r = person_->post_form("/devices/revoke", {{"device", device_id}});
    // Only the 303 redirect counts as success; a page rendered with 200 gives false.
    return r && r->status == 303;
}

std::vector<AccountServer::Opened> AccountServer::opened() const {
    auto c = server::open_connection(db_);
    std::vector<Opened> out;
    // Whole seconds in created_at; rowid is the order of the inserts.
    for (auto& row : c->query("SELECT nonce_hash, machine_id, hostname, upload_interval FROM pairings ORDER BY created_at, rowid"))
        out.push_back({server::as_text(row[0]), to_json(row[1]), to_json(row[2]), to_json(row[3])});
    return out;
}

int AccountServer::device_count() const {
    auto c = server::open_connection(db_);
    return static_cast<int>(server::as_int(c->query("SELECT COUNT(*) FROM devices").at(0).at(0)));
}

std::vector<AccountServer::Stored> AccountServer::records() const {
    // One list both builds the SELECT and names the JSON keys, so the two cannot drift apart.
    static const std::vector<std::string> columns = {
        "tool", "source", "external_id", "repo", "terminal", "command", "tier", "started_at", "ended_at",
        "duration_seconds", "tokens_input", "tokens_output", "tokens_cache_read", "tokens_cache_creation",
        "tokens_total", "cost_usd", "messages", "api_equivalent_usd", "models", "enrichment_status",
        "enrichment_source", "enrichment_external_id", "enriched_at"};
    std::string sql = "SELECT device_id, agent_session_id, day, received_at";
    for (const auto& name : columns) sql += ", " + name;
    sql += " FROM records ORDER BY device_id, agent_session_id, day";
    auto c = server::open_connection(db_);
    std::vector<Stored> out;
    for (auto& row : c->query(sql)) {
        Stored s{std::to_string(server::as_int(row[0])), server::as_int(row[1]), server::as_text(row[2]), util::Json::object(),
                 server::as_text(row[3])};
        // With the id added to the 23 listed columns, the object has the same 24 keys as
        // upload_record.
        s.record["agent_session_id"] = s.agent_session_id;
        // Four columns come before the list in the SELECT, hence the offset: tool (i = 0) is
        // row[4] and enriched_at (i = 22) is row[26].
        for (std::size_t i = 0; i < columns.size(); ++i) s.record[columns[i]] = to_json(row[4 + i]);
        out.push_back(std::move(s));
    }
    return out;
}

// The leading [?&] keeps a name that merely ends in "pair" from matching, and the capture stops at
// the next "&": "?pair=ab_1&platform=linux" gives "ab_1".
std::string pairing_nonce(const std::string& url) {
    std::smatch m;
    return std::regex_search(url, m, std::regex("[?&]pair=([A-Za-z0-9_-]+)")) ? std::string(m[1]) : std::string();
}

}  // namespace kestrova::testing
