#include <gtest/gtest.h>
#include <iostream>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <atomic>
#include <future>
#include <thread>
#include <regex>
#include <sstream>
#include <tuple>

#include "server/auth.h"
#include "server/db.h"
#include "server/server_fixture.h"
#include "server/settings.h"
#include "server/upload_records.h"
#include "support/test_support.h"
#include "platform/subprocess.h"
#include "recording/store.h"
#include "util/crypto.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::testing {
namespace {

using util::Json;

// One PostgreSQL cluster per test program, started by the first test that needs it.
class PgEnvironment : public ::testing::Environment {
public:
    static PgCluster& cluster() {
        if (!cluster_) cluster_ = std::make_unique<PgCluster>();
        return *cluster_;
    }
    void TearDown() override { cluster_.reset(); }

private:
    static inline std::unique_ptr<PgCluster> cluster_;
};
[[maybe_unused]] auto* const pg_environment = ::testing::AddGlobalTestEnvironment(new PgEnvironment);

enum class Db { Sqlite, Postgres };

class ServiceTest : public ::testing::TestWithParam<Db> {
protected:
    void SetUp() override {
        db_ = GetParam() == Db::Sqlite ? tmp_.str("server.db") : PgEnvironment::cluster().fresh_database();
    }
    std::unique_ptr<ServerProcess> start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
        env.emplace("KESTROVA_SERVER_ADMIN", "boss@team.test");
        env.emplace("KESTROVA_SERVER_ADMIN_PASSWORD", "boss-password");
        env.emplace("KESTROVA_SERVER_THREADS", "4");
        return std::make_unique<ServerProcess>(db_, args, env);
    }

    TempDir tmp_;
    std::string db_;
};

std::string nonce(int n) {
    std::string s = "nonce-" + std::to_string(n) + "-";
    while (s.size() < 43) s += 'A';
    return s;
}

Json post_json(int port, const std::string& path, const std::string& body, const std::string& token = "", int* status = nullptr) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    auto r = c.Post(path.c_str(), h, body, "application/json");
    if (!r) throw std::runtime_error("no answer from " + path);
    if (status) *status = r->status;
    return Json::parse(r->body, nullptr, false);
}

struct Paired {
    std::string token;
    std::string device_id;
};

// The agent's side of pairing; `browser` (signed in, or signing up now) claims the nonce.
Paired pair_machine(const ServerProcess& s, Browser& browser, int n, const std::string& machine_id, const std::string& email = "",
                    const std::string& password = "secret-pass") {
    Json open = {{"nonce", nonce(n)}};
    if (!machine_id.empty()) open["machine_id"] = machine_id;
    int status = 0;
    post_json(s.port(), "/v1/pairing/open", util::json_text(open), "", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(post_json(s.port(), "/v1/pairing/collect", util::json_text(Json{{"nonce", nonce(n)}}))["ready"], false);
    auto claimed = [&] {
        if (!email.empty()) return browser.sign(email, password, true, nonce(n), "macos");
        auto confirm = browser.get("/dashboard?pair=" + nonce(n) + "&platform=macos");
        EXPECT_NE(confirm->body.find("Connect this machine"), std::string::npos);
        return browser.post_form("/pair", {{"pair", nonce(n)}, {"platform", "macos"}});
    }();
    EXPECT_EQ(claimed->status, 200) << claimed->body;
    EXPECT_NE(claimed->body.find("This machine is now connected."), std::string::npos);
    const Json got = post_json(s.port(), "/v1/pairing/collect", util::json_text(Json{{"nonce", nonce(n)}}));
    EXPECT_EQ(got["ready"], true);
    if (!got.contains("token")) return {};
    return {got["token"].get<std::string>(), got["device_id"].get<std::string>()};
}

int upload(const ServerProcess& s, const std::string& token, const Json& records, Json* answer = nullptr) {
    int status = 0;
    Json a = post_json(s.port(), "/v1/sessions", upload_body(records), token, &status);
    if (answer) *answer = a;
    return status;
}

Json usage(Browser& b, const std::string& day, const std::string& path = "/api/usage") {
    auto r = b.get(path + "?date=" + day);
    return Json::parse(r ? r->body : "", nullptr, false);
}

// Whoever reads the nonce from the process list cannot collect the token: a nonce opened with a
// challenge hands it only to the holder of the verifier behind it. Collects are paced per address.
TEST_P(ServiceTest, ATokenGoesOnlyToTheHolderOfThePairingsVerifier) {
    auto s = start();
    Browser alice(s->port());
    const std::string verifier = "the-agents-own-verifier-0123456789abcdefghij";
    int status = 0;
    post_json(s->port(), "/v1/pairing/open", util::json_text(Json{{"nonce", nonce(7)}, {"challenge", "short"}}), "", &status);
    EXPECT_EQ(status, 400);
    post_json(s->port(), "/v1/pairing/open",
              util::json_text(Json{{"nonce", nonce(7)}, {"challenge", server::challenge_of(verifier)}}), "", &status);
    ASSERT_EQ(status, 200);
    auto claimed = alice.sign("alice@team.test", "secret-pass", true, nonce(7), "linux");
    ASSERT_EQ(claimed->status, 200) << claimed->body;
    for (const Json& thief : {Json{{"nonce", nonce(7)}}, Json{{"nonce", nonce(7)}, {"verifier", "guess"}}}) {
        Json got = post_json(s->port(), "/v1/pairing/collect", util::json_text(thief), "", &status);
        EXPECT_EQ(status, 403) << got.dump();
        EXPECT_FALSE(got.contains("token"));
    }
    Json got = post_json(s->port(), "/v1/pairing/collect", util::json_text(Json{{"nonce", nonce(7)}, {"verifier", verifier}}),
                         "", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(got["ready"], true);
    EXPECT_EQ(got["token"].get<std::string>().size(), 43u);

    int refused = 0;
    for (int i = 0; i < 150; ++i) {
        post_json(s->port(), "/v1/pairing/collect", util::json_text(Json{{"nonce", nonce(8)}}), "", &status);
        refused += status == 429;
    }
    EXPECT_GE(refused, 25);
}

// Whoever reads the pairing link (it is in the browser's command line) and presses Connect first
// on their own account claims nothing: a pairing opened with a code is claimed only by typing
// the code its computer shows, a few wrong codes void it, and the collect names the account.
// A pairing opened without a code still pairs, behind a warning.
TEST_P(ServiceTest, APairingWithACodeIsClaimedOnlyWithThatCode) {
    auto s = start();
    const std::string code = "K7QM-2XVA";
    auto open = [&](int n, bool with_code) {
        Json body{{"nonce", nonce(n)}};
        if (with_code) body["code_hash"] = server::challenge_of(util::pairing_code_key(code));
        int status = 0;
        post_json(s->port(), "/v1/pairing/open", util::json_text(body), "", &status);
        return status;
    };
    int status = 0;
    post_json(s->port(), "/v1/pairing/open", util::json_text(Json{{"nonce", nonce(1)}, {"code_hash", "short"}}), "", &status);
    EXPECT_EQ(status, 400);
    post_json(s->port(), "/v1/pairing/open", R"({"nonce": "aaaaaaaaaaaaaaaaaaaa", "nonce": "bbbbbbbbbbbbbbbbbbbb"})", "", &status);
    EXPECT_EQ(status, 400);
    ASSERT_EQ(open(1, true), 200);

    Browser mallory(s->port()), owner(s->port());
    // Signing in with the link claims nothing: the page asks for the code.
    auto signed_in = mallory.sign("mallory@team.test", "mallory-pass", true, nonce(1), "linux");
    ASSERT_EQ(signed_in->status, 200);
    EXPECT_NE(signed_in->body.find("name=\"code\""), std::string::npos) << signed_in->body;
    EXPECT_EQ(signed_in->body.find("now connected"), std::string::npos);
    // Pressing Connect without a code, or with wrong ones: nothing.
    auto pressed = mallory.post_form("/pair", {{"pair", nonce(1)}, {"platform", "linux"}});
    EXPECT_EQ(pressed->status, 200);
    EXPECT_EQ(pressed->body.find("now connected"), std::string::npos);
    for (int i = 0; i < 4; ++i) {
        auto wrong = mallory.post_form("/pair", {{"pair", nonce(1)}, {"platform", "linux"}, {"code", "AAAA-AAA" + std::to_string(2 + i)}});
        EXPECT_EQ(wrong->status, 403);
        EXPECT_NE(wrong->body.find(std::to_string(4 - i) + (i == 3 ? " try left." : " tries left.")), std::string::npos) << wrong->body;
    }
    EXPECT_EQ(post_json(s->port(), "/v1/pairing/collect", util::json_text(Json{{"nonce", nonce(1)}}))["ready"], false);
    // The owner, typing the code as their computer shows it (any case, with or without the dash).
    ASSERT_EQ(owner.sign("lead@team.test", "lead-password", true)->status, 303);
    owner.get("/dashboard?pair=" + nonce(1) + "&platform=linux");
    auto claimed = owner.post_form("/pair", {{"pair", nonce(1)}, {"platform", "linux"}, {"code", " k7qm2xva "}});
    EXPECT_EQ(claimed->status, 200) << claimed->body;
    EXPECT_NE(claimed->body.find("This machine is now connected."), std::string::npos);
    const Json got = post_json(s->port(), "/v1/pairing/collect", util::json_text(Json{{"nonce", nonce(1)}}));
    EXPECT_EQ(got["ready"], true);
    EXPECT_EQ(got.value("account", ""), "lead@team.test");

    // Five wrong codes and the pairing is void, for the right code too.
    ASSERT_EQ(open(2, true), 200);
    mallory.get("/dashboard?pair=" + nonce(2) + "&platform=linux");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(mallory.post_form("/pair", {{"pair", nonce(2)}, {"platform", "linux"}, {"code", "AAAA-AAAA"}})->status, 403);
    owner.get("/dashboard?pair=" + nonce(2) + "&platform=linux");
    EXPECT_EQ(owner.post_form("/pair", {{"pair", nonce(2)}, {"platform", "linux"}, {"code", code}})->status, 404);

    // An agent that sends no code pairs as before; its pages say it cannot be confirmed.
    ASSERT_EQ(open(3, false), 200);
    auto page = owner.get("/dashboard?pair=" + nonce(3) + "&platform=linux");
    EXPECT_NE(page->body.find("id=\"unconfirmed\""), std::string::npos);
    EXPECT_EQ(page->body.find("name=\"code\""), std::string::npos);
    Browser fresh(s->port());
    EXPECT_NE(fresh.get("/dashboard?pair=" + nonce(3) + "&platform=linux")->body.find("id=\"unconfirmed\""), std::string::npos);
    EXPECT_EQ(owner.post_form("/pair", {{"pair", nonce(3)}, {"platform", "linux"}})->status, 200);
    EXPECT_EQ(post_json(s->port(), "/v1/pairing/collect", util::json_text(Json{{"nonce", nonce(3)}}))["ready"], true);
}

// Two uploads of the same rows in opposite orders at once: none of them fails.
TEST_P(ServiceTest, ConcurrentUploadsOfOneDeviceInOppositeOrdersAllLand) {
    auto s = start();
    Browser alice(s->port());
    const Paired p = pair_machine(*s, alice, 1, "machine-1", "alice@team.test");
    Json forward = Json::array(), backward = Json::array();
    for (int i = 1; i <= 60; ++i) forward.push_back(upload_record(i));
    for (int i = 60; i >= 1; --i) backward.push_back(upload_record(i));
    std::atomic<int> failed{0};
    auto run = [&](const Json& records) {
        for (int i = 0; i < 15; ++i)
            if (upload(*s, p.token, records) != 200) ++failed;
    };
    std::thread a(run, std::cref(forward)), b(run, std::cref(backward));
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0);
}

TEST_P(ServiceTest, PairingHandsTheTokenOutOnceAndARepairedMachineKeepsItsDevice) {
    auto s = start();
    Browser alice(s->port());
    const Paired first = pair_machine(*s, alice, 1, "machine-1", "alice@team.test");
    ASSERT_EQ(first.token.size(), 43u);
    // Handed out once: a second collect of the same nonce gets nothing.
    EXPECT_EQ(post_json(s->port(), "/v1/pairing/collect", util::json_text(Json{{"nonce", nonce(1)}})),
              Json({{"ready", false}}));
    // A nonce already registered cannot be opened again.
    int status = 0;
    post_json(s->port(), "/v1/pairing/open", util::json_text(Json{{"nonce", nonce(1)}}), "", &status);
    EXPECT_EQ(status, 409);

    const Paired again = pair_machine(*s, alice, 2, "machine-1");
    EXPECT_EQ(again.device_id, first.device_id);
    EXPECT_EQ(upload(*s, first.token, Json::array()), 401);  // the new pairing replaced the old token
    EXPECT_EQ(upload(*s, again.token, Json::array()), 200);
    const Paired other = pair_machine(*s, alice, 3, "");
    EXPECT_NE(other.device_id, first.device_id);

    // A body nested past the limit is refused as one bad request; the server goes on.
    const std::string deep = "{\"a\":" + std::string(60000, '[') + std::string(60000, ']') + ",\"nonce\":\"x\"}";
    for (const char* path : {"/v1/pairing/open", "/v1/pairing/collect"}) {
        post_json(s->port(), path, deep, "", &status);
        EXPECT_EQ(status, 400) << path;
    }
    EXPECT_EQ(upload(*s, again.token, Json::array()), 200);

    // A nonce nobody opened, or one another account claimed, is refused.
    auto unknown = alice.post_form("/pair", {{"pair", nonce(99)}, {"platform", "macos"}});
    EXPECT_EQ(unknown->status, 404);
    post_json(s->port(), "/v1/pairing/open", util::json_text(Json{{"nonce", nonce(4)}}));
    Browser bob(s->port());
    ASSERT_EQ(bob.sign("bob@team.test", "bob-password", true, nonce(4))->status, 200);
    auto taken = alice.post_form("/pair", {{"pair", nonce(4)}, {"platform", "macos"}});
    EXPECT_EQ(taken->status, 409);

    // Only digests are stored: a copy of the database holds no usable token or password.
    auto c = server::open_connection(db_);
    const auto rows = c->query("SELECT token_hash FROM devices WHERE id = $1", {std::stoll(again.device_id)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(server::as_text(rows[0][0]), util::sha256_hex(again.token));
    const auto pw = c->query("SELECT password_hash FROM accounts WHERE email = $1", {std::string("alice@team.test")});
    EXPECT_TRUE(server::as_text(pw.at(0).at(0)).starts_with("$argon2id$"));
}

TEST_P(ServiceTest, UploadsUpsertByDeviceAndSessionAndTokenIsCheckedFirst) {
    auto s = start();
    Browser alice(s->port());
    const Paired p = pair_machine(*s, alice, 1, "m", "alice@team.test");
    Json window = Json::array({upload_record(1), upload_record(2), upload_record(3)});
    Json answer;
    ASSERT_EQ(upload(*s, p.token, window, &answer), 200);
    EXPECT_EQ(answer, Json({{"written", 3}}));
    window[1]["tokens_total"] = 1000;
    window[1]["cost_usd"] = 4.0;
    ASSERT_EQ(upload(*s, p.token, window, &answer), 200);
    EXPECT_EQ(answer["written"], 3);
    ASSERT_EQ(upload(*s, p.token, Json::array(), &answer), 200);
    EXPECT_EQ(answer["written"], 0);

    Json u = usage(alice, "2026-12-10");
    EXPECT_EQ(u["totals"]["session_count"], 3);
    EXPECT_EQ(u["totals"]["total_tokens"], 150 + 1000 + 150);
    EXPECT_DOUBLE_EQ(u["totals"]["total_cost"].get<double>(), 5.0);

    // Who is asking is settled before the body is read.
    EXPECT_EQ(upload(*s, "not-a-token", window), 401);
    int status = 0;
    post_json(s->port(), "/v1/sessions", "{broken", "", &status);
    EXPECT_EQ(status, 401);
    post_json(s->port(), "/v1/sessions", "{broken", "wrong", &status);
    EXPECT_EQ(status, 401);

    // A revoked device is refused from then on; its records stay.
    auto devices = alice.get("/devices");
    ASSERT_NE(devices->body.find("connected"), std::string::npos);
    auto revoked = alice.post_form("/devices/revoke", {{"device", p.device_id}});
    EXPECT_EQ(revoked->status, 303);
    EXPECT_EQ(upload(*s, p.token, Json::array()), 401);
    EXPECT_NE(alice.get("/devices")->body.find("revoked"), std::string::npos);
    EXPECT_EQ(usage(alice, "2026-12-10")["totals"]["session_count"], 3);

    // The data outlives a restart: migrations run again without harm.
    s->stop();
    s = start();
    Browser again(s->port());
    ASSERT_EQ(again.sign("alice@team.test", "secret-pass", false)->status, 303);
    EXPECT_EQ(usage(again, "2026-12-10")["totals"]["total_tokens"], 1300);
}

TEST_P(ServiceTest, BadBodiesAreRefusedAndWriteNothing) {
    auto s = start({}, {{"KESTROVA_SERVER_MAX_BODY", "20000"}});
    Browser alice(s->port());
    const Paired p = pair_machine(*s, alice, 1, "m", "alice@team.test");
    Json bad = upload_record(2);
    bad["tokens_total"] = "lots";
    Json big = Json::array();
    for (int i = 1; i <= 40; ++i) big.push_back(upload_record(i));
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"{not json", 400, "not valid JSON"},
        {upload_body(Json::array({upload_record(1), bad})), 400, "sessions[1].tokens_total must be an integer"},
        {R"({"records": []})", 400, "no \"sessions\""},
        {upload_body(big), 413, "larger than"},
    };
    for (const auto& [body, want, reason] : cases) {
        int status = 0;
        const Json a = post_json(s->port(), "/v1/sessions", body, p.token, &status);
        EXPECT_EQ(status, want) << body.substr(0, 60);
        EXPECT_NE(a.value("error", std::string()).find(reason), std::string::npos) << a.dump();
    }
    EXPECT_EQ(usage(alice, "2026-12-10")["totals"]["session_count"], 0);
    auto c = server::open_connection(db_);
    EXPECT_EQ(server::as_int(c->query("SELECT COUNT(*) FROM records").at(0).at(0)), 0);
    // The server is still fine afterwards.
    EXPECT_EQ(upload(*s, p.token, Json::array({upload_record(1)})), 200);
}

TEST_P(ServiceTest, AccountsAreApartAndTheTeamViewAddsUpTheirDashboards) {
    auto s = start();
    Browser alice(s->port()), bob(s->port()), boss(s->port());
    const Paired a1 = pair_machine(*s, alice, 1, "a-laptop", "alice@team.test");
    const Paired a2 = pair_machine(*s, alice, 2, "a-desktop");
    const Paired b1 = pair_machine(*s, bob, 3, "b-laptop", "bob@team.test");
    // Same ids and conversation ids on every device: they must neither clash nor merge.
    Json resumed = Json::array();
    for (int i = 1; i <= 3; ++i) {
        Json r = upload_record(i);
        r["enrichment_external_id"] = "shared-conversation";
        r["tokens_total"] = 100 * i;
        r["cost_usd"] = 1.0 * i;
        resumed.push_back(r);
    }
    resumed.push_back(upload_record(9, "Gemini CLI"));
    ASSERT_EQ(upload(*s, a1.token, resumed), 200);
    ASSERT_EQ(upload(*s, a2.token, resumed), 200);
    Json bob_day = Json::array({upload_record(1, "Codex CLI")});
    bob_day[0]["cost_usd"] = 0.25;
    ASSERT_EQ(upload(*s, b1.token, bob_day), 200);

    // A machine is renamed only by its own account.
    bob.get("/devices");
    EXPECT_EQ(bob.post_form("/devices/rename", {{"device", a1.device_id}, {"name", "mine now"}})->status, 404);
    alice.get("/devices");
    EXPECT_EQ(alice.post_form("/devices/rename", {{"device", a1.device_id}, {"name", " alice's laptop "}})->status, 303);
    EXPECT_NE(alice.get("/devices")->body.find("value=\"alice&#39;s laptop\""), std::string::npos);
    EXPECT_EQ(alice.get("/devices")->body.find("mine now"), std::string::npos);

    const Json ua = usage(alice, "2026-12-10"), ub = usage(bob, "2026-12-10");
    // Each device's conversation counts once at 300 tokens / $3.00, plus its Gemini session.
    EXPECT_EQ(ua["totals"]["session_count"], 4);
    EXPECT_EQ(ua["totals"]["total_tokens"], 2 * (300 + 150));
    EXPECT_DOUBLE_EQ(ua["totals"]["total_cost"].get<double>(), 2 * 3.5);
    EXPECT_EQ(ub["totals"]["session_count"], 1);
    EXPECT_FALSE(ub["per_tool"].contains("Claude Code CLI"));
    EXPECT_EQ(alice.get("/dashboard?date=2026-12-10")->body.find("bob@team.test"), std::string::npos);
    // Bob cannot revoke Alice's device, and the team view is not his.
    bob.get("/devices");
    EXPECT_EQ(bob.post_form("/devices/revoke", {{"device", a1.device_id}})->status, 404);
    EXPECT_EQ(upload(*s, a1.token, Json::array()), 200);
    EXPECT_EQ(bob.get("/team")->status, 403);
    EXPECT_EQ(bob.get("/api/team")->status, 403);

    ASSERT_EQ(boss.sign("boss@team.test", "boss-password", false)->status, 303);
    const Json team = usage(boss, "2026-12-10", "/api/team");
    EXPECT_EQ(team["totals"]["session_count"], ua["totals"]["session_count"].get<int>() + ub["totals"]["session_count"].get<int>());
    EXPECT_EQ(team["totals"]["total_tokens"], ua["totals"]["total_tokens"].get<int>() + ub["totals"]["total_tokens"].get<int>());
    EXPECT_DOUBLE_EQ(team["totals"]["total_cost"].get<double>(), 7.25);
    EXPECT_DOUBLE_EQ(team["per_account"]["alice@team.test"]["cost"].get<double>(), 7.0);
    EXPECT_DOUBLE_EQ(team["per_tool"]["Codex CLI"]["cost"].get<double>(), 0.25);
    auto page = boss.get("/team?date=2026-12-10");
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("bob@team.test"), std::string::npos);

    // A range: each day as its own view shows it, summed; per account, per day; and as CSV.
    Json next_day = Json::array({upload_record(5, "Codex CLI", util::Day::parse("2026-12-11").value())});
    next_day[0]["cost_usd"] = 0.5;
    next_day[0]["repo"] = "/home/dev/a, \"b\"";
    ASSERT_EQ(upload(*s, b1.token, next_day), 200);
    const Json range = Json::parse(boss.get("/api/team?from=2026-12-10&to=2026-12-11")->body);
    EXPECT_DOUBLE_EQ(range["totals"]["total_cost"].get<double>(), 7.75);
    EXPECT_EQ(range["per_day"].size(), 2u);
    EXPECT_EQ(range["per_day"][1]["name"], "2026-12-11");
    EXPECT_DOUBLE_EQ(range["per_day"][1]["cost"].get<double>(), 0.5);
    EXPECT_EQ(range["per_account"][0]["name"], "alice@team.test");  // largest first
    EXPECT_DOUBLE_EQ(range["per_account"][1]["cost"].get<double>(), 0.75);
    auto csv = boss.get("/team.csv?from=2026-12-10&to=2026-12-11");
    ASSERT_EQ(csv->status, 200);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv->body.rfind("date,account,device,tool,repo,model,sessions,tokens,cost_usd,live\r\n", 0), 0u);
    EXPECT_NE(csv->body.find("2026-12-11,bob@team.test,"), std::string::npos) << csv->body;
    EXPECT_NE(csv->body.find(",\"/home/dev/a, \"\"b\"\"\","), std::string::npos) << csv->body;
    double csv_cost = 0;
    std::istringstream lines(csv->body);
    std::string line;
    std::getline(lines, line);
    for (; std::getline(lines, line);) {
        auto end = line.rfind(',');
        auto start = line.rfind(',', end - 1);
        csv_cost += std::stod(line.substr(start + 1, end - start - 1));
    }
    EXPECT_NEAR(csv_cost, 7.75, 1e-9);
    EXPECT_EQ(boss.get("/team?from=2026-12-10&to=2026-12-11")->status, 200);

    // A day of more folders than a range lists: the largest by name, the rest summed, and the
    // page's "more" counts them all.
    Json many = Json::array();
    for (int i = 0; i < 103; ++i) {
        Json r = upload_record(100 + i, "Claude Code", util::Day::parse("2026-12-12").value());
        r["repo"] = "/home/dev/many-" + std::to_string(i);
        r["cost_usd"] = 1.0 + i / 100.0;
        many.push_back(std::move(r));
    }
    ASSERT_EQ(upload(*s, b1.token, many), 200);
    const Json wide = Json::parse(boss.get("/api/team?from=2026-12-12&to=2026-12-12")->body);
    ASSERT_EQ(wide["per_repo"].size(), 100u);
    EXPECT_EQ(wide["per_repo"][0]["name"], "/home/dev/many-102");
    EXPECT_EQ(wide["other_repos"]["folders"], 3);
    EXPECT_EQ(wide["other_repos"]["count"], 3);
    EXPECT_NEAR(wide["other_repos"]["cost"].get<double>(), 1.0 + 1.01 + 1.02, 1e-9);
    double listed = wide["other_repos"]["cost"].get<double>();
    for (const auto& f : wide["per_repo"]) listed += f["cost"].get<double>();
    EXPECT_NEAR(listed, wide["totals"]["total_cost"].get<double>(), 1e-6);
    EXPECT_NE(boss.get("/team?from=2026-12-12&to=2026-12-12")->body.find("and 78 more"), std::string::npos);
    EXPECT_EQ(boss.get("/team?from=2026-12-11&to=2026-12-10")->status, 400);
    EXPECT_EQ(boss.get("/api/team?from=2026-12-10&to=2027-12-12")->status, 400);
    EXPECT_EQ(bob.get("/team.csv?from=2026-12-10&to=2026-12-11")->status, 403);
}

TEST_P(ServiceTest, FormsRefuseCrossSitePostsAndSignInsAreRateLimited) {
    auto s = start({"--secure-cookies"});
    Browser alice(s->port());
    auto made = alice.sign("alice@team.test", "right-password", true);
    ASSERT_EQ(made->status, 303);
    const std::string set_cookie = made->get_header_value("Set-Cookie", 0) + made->get_header_value("Set-Cookie", 1);
    for (const char* attr : {"HttpOnly", "SameSite=Lax", "Secure"})
        EXPECT_NE(set_cookie.find(attr), std::string::npos) << attr;

    // A revoke posted from another site, or without the form's token, does nothing.
    const Paired p = pair_machine(*s, alice, 1, "m");
    alice.get("/devices");
    alice.set_origin("http://evil.test");
    EXPECT_EQ(alice.post_form("/devices/revoke", {{"device", p.device_id}})->status, 403);
    alice.set_origin("http://127.0.0.1:" + std::to_string(s->port()));
    EXPECT_EQ(alice.post_form("/devices/revoke", {{"device", p.device_id}, {"csrf", "guess"}})->status, 403);
    EXPECT_EQ(upload(*s, p.token, Json::array()), 200);

    Browser mallory(s->port());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(mallory.sign("alice@team.test", "guess-" + std::to_string(i), false)->status, 401);
    // Blocked now, even with the right password, and from a fresh browser too.
    EXPECT_EQ(mallory.sign("alice@team.test", "right-password", false)->status, 429);
    Browser fresh(s->port());
    EXPECT_EQ(fresh.sign("alice@team.test", "right-password", false)->status, 429);
    // Markup in what a person types comes back as text.
    auto echoed = fresh.sign("<b>x</b>@team.test", "whatever-pass", false);
    EXPECT_EQ(echoed->body.find("<b>x</b>"), std::string::npos);
    EXPECT_NE(echoed->body.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
}

// A flood of sign-ups from one address is cut off.
TEST(SignInThrottle, WaitsDoubleAfterTheFreeFailuresUpToFifteenMinutes) {
    const std::vector<std::tuple<int, int, std::int64_t>> cases = {
        {0, 5, 0}, {4, 5, 0}, {5, 5, 1}, {6, 5, 2}, {9, 5, 16}, {14, 5, 512}, {15, 5, 900}, {500, 5, 900}, {19, 20, 0}, {21, 20, 2}};
    for (const auto& [failures, free, wait] : cases)
        EXPECT_EQ(server::throttle_seconds(failures, free), wait) << failures << " of " << free;
}

// Failures count across every server on the database, slow the guesser down, and never shut the
// owner out: once the wait is over the right password works.
TEST_P(ServiceTest, FailedSignInsSlowDownAcrossServersAndTheOwnerGetsIn) {
    auto one = start();
    auto two = start();
    Browser alice(one->port());
    ASSERT_EQ(alice.sign("alice@team.test", "right-password", true)->status, 303);
    for (int i = 0; i < 5; ++i) {
        Browser guess((i % 2 ? two : one)->port());
        EXPECT_EQ(guess.sign("alice@team.test", "guess-" + std::to_string(i), false)->status, 401) << i;
    }
    Browser early(two->port());
    auto refused = early.sign("alice@team.test", "right-password", false);
    EXPECT_EQ(refused->status, 429);
    // One second after the failure's own: at most two.
    EXPECT_TRUE(refused->body.find("Try again in 1 second.") != std::string::npos ||
                refused->body.find("Try again in 2 seconds.") != std::string::npos);
    // A server whose clock reads 4 s later than this test's: for it the wait is over.
    auto later_server = start({}, {{"KESTROVA_CLOCK_SHIFT", std::to_string(std::stod(clock_shift_env()) + 4)}});
    Browser later(later_server->port());
    EXPECT_EQ(later.sign("alice@team.test", "right-password", false)->status, 303);
}

// Behind the configured proxy each client is counted by the address the proxy names; from
// anyone else the header is ignored.
TEST_P(ServiceTest, TheClientAddressComesFromTheTrustedProxyOnly) {
    auto s = start({"--trusted-proxy", "127.0.0.1"}, {{"KESTROVA_SERVER_SIGNUPS_PER_HOUR", "1"}});
    auto signup = [&](const std::string& email, const std::string& forwarded) {
        Browser b(s->port());
        b.set_header("X-Forwarded-For", forwarded);
        return b.sign(email, "some-password", true)->status;
    };
    EXPECT_EQ(signup("a@team.test", "198.51.100.9, 203.0.113.7"), 303);
    EXPECT_EQ(signup("b@team.test", "203.0.113.7"), 429);
    EXPECT_EQ(signup("c@team.test", "203.0.113.8"), 303);
    auto direct = start({}, {{"KESTROVA_SERVER_SIGNUPS_PER_HOUR", "1"}});
    auto direct_signup = [&](const std::string& email, const std::string& forwarded) {
        Browser b(direct->port());
        b.set_header("X-Forwarded-For", forwarded);
        return b.sign(email, "some-password", true)->status;
    };
    EXPECT_EQ(direct_signup("d@team.test", "203.0.113.1"), 303);
    EXPECT_EQ(direct_signup("e@team.test", "203.0.113.2"), 429);  // the same client, whatever it claims
}

// Clients that trickle their requests hold no worker: with more of them connected than there are
// request threads, a page is still served; one address cannot hold more than its share.
TEST_P(ServiceTest, SlowClientsHoldNobodyUp) {
    auto s = start();  // four request threads
    auto connect_one = [&] {
        const int fd = connect_loopback(s->port(), "GET /signin HTTP/1.1\r\nHo");
        EXPECT_GE(fd, 0);
        return fd;
    };
    std::vector<int> slow;
    for (int i = 0; i < 20; ++i) slow.push_back(connect_one());
    const auto asked = std::chrono::steady_clock::now();
    {
        // From another address, so its connection, closed a moment after the answer, is never
        // counted in 127.0.0.1's share below.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000002);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(s->port()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const std::string ask = "GET /signin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string answer;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
        ::close(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 80);
    }
    std::cout << "a page with 20 slow clients connected: "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count() << " ms\n";
    for (int i = 0; i < 50; ++i) slow.push_back(connect_one());
    // The address's share is 64 connections: the ones past it are turned away at once.
    int turned_away = 0;
    for (std::size_t i = 60; i < slow.size(); ++i) {
        timeval tv{2, 0};
        ::setsockopt(slow[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[128];
        ssize_t n = ::recv(slow[i], buf, sizeof buf, 0);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 503")) ++turned_away;
    }
    EXPECT_EQ(turned_away, 6);
    for (int fd : slow) ::close(fd);
}

// A client that trickles its body holds no worker either: with one request thread and several
// bodies coming a byte at a time, another client's page is answered at once.
TEST_P(ServiceTest, TricklingBodiesHoldNobodyUp) {
    auto s = start({}, {{"KESTROVA_SERVER_THREADS", "1"}});
    const std::string head = "POST /v1/pairing/open HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{";
    std::vector<int> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(connect_loopback(s->port(), head));
        ASSERT_GE(slow.back(), 0);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int n = 0; n < 400 && !done; ++n) {
            for (int fd : slow) ::send(fd, " ", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    httplib::Client c("127.0.0.1", s->port());
    c.set_read_timeout(5, 0);  // the old server held its worker up to 60 s per body
    auto page = c.Get("/signin");
    done = true;
    trickle.join();
    ASSERT_TRUE(page) << "no answer while bodies trickle in";
    EXPECT_EQ(page->status, 200);
    for (int fd : slow) ::close(fd);
}

// Behind the trusted proxy each client has its own share of connections, counted by the address
// the proxy names, not one share for everyone the proxy speaks for.
TEST_P(ServiceTest, BehindTheProxyEachClientHasItsOwnShare) {
    auto s = start({"--trusted-proxy", "127.0.0.1"});
    // Heads in, bodies still to come: each holds its place until it is answered.
    auto hold = [&](const std::string& client) {
        const int fd = connect_loopback(s->port(), "POST /v1/pairing/open HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + client +
                                                        "\r\nContent-Length: 100\r\n\r\n{");
        EXPECT_GE(fd, 0);
        return fd;
    };
    // Read without waiting, once a later request was answered: a refusal is sent the moment a
    // head is in, so every one due is there by then.
    auto turned_away = [](const std::vector<int>& fds) {
        int n = 0;
        for (int fd : fds) {
            char buf[128];
            const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0 && std::string(buf, static_cast<std::size_t>(got)).starts_with("HTTP/1.1 503")) ++n;
        }
        return n;
    };
    auto answered_later = [&] {
        Browser b(s->port());
        b.set_header("X-Forwarded-For", "192.0.2.1");
        auto page = b.get("/signin");
        return page && page->status == 200;
    };
    std::vector<int> many;
    for (int i = 0; i < 70; ++i) many.push_back(hold("198.51.100." + std::to_string(i + 1)));
    std::vector<int> one;
    for (int i = 0; i < 66; ++i) one.push_back(hold("203.0.113.5"));
    ASSERT_TRUE(answered_later());
    EXPECT_EQ(turned_away(many), 0);
    // The two past the share are told so; waited for, as their heads may come in last.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5); std::chrono::steady_clock::now() < until;) {
        std::vector<pollfd> ready;
        for (int fd : one) ready.push_back({fd, POLLIN, 0});
        ::poll(ready.data(), ready.size(), 50);
        if (std::count_if(ready.begin(), ready.end(), [](const pollfd& p) { return p.revents != 0; }) >= 2) break;
    }
    EXPECT_EQ(turned_away(one), 2);
    for (int fd : many) ::close(fd);
    for (int fd : one) ::close(fd);
}

// A day of many sessions is a page of 500 at a time, with links to the others.
TEST_P(ServiceTest, BigDaysArePaged) {
    auto s = start();
    Browser boss(s->port());
    ASSERT_EQ(boss.sign("boss@team.test", "boss-password", false)->status, 303);
    const Paired p = pair_machine(*s, boss, 1, "machine-1");
    Json records = Json::array();
    for (int i = 1; i <= 1200; ++i) records.push_back(upload_record(i));
    ASSERT_EQ(upload(*s, p.token, records), 200);
    auto first = boss.get("/team?date=2026-12-10");
    ASSERT_EQ(first->status, 200);
    EXPECT_NE(first->body.find("Sessions 1\u2013500 of 1200"), std::string::npos);
    EXPECT_NE(first->body.find("page=2\">Next"), std::string::npos);
    auto last = boss.get("/team?date=2026-12-10&page=3");
    EXPECT_NE(last->body.find("Sessions 1001\u20131200 of 1200"), std::string::npos);
    EXPECT_EQ(last->body.find("Next"), std::string::npos);
    EXPECT_LT(first->body.size(), 400u * 1024);
    auto mine = boss.get("/dashboard?date=2026-12-10&page=99");
    EXPECT_NE(mine->body.find("Sessions 1001\u20131200 of 1200"), std::string::npos);
}

TEST_P(ServiceTest, SignUpsArePacedPerAddress) {
    auto s = start({}, {{"KESTROVA_SERVER_SIGNUPS_PER_HOUR", "3"}});
    std::vector<int> statuses;
    for (int i = 0; i < 5; ++i) {
        Browser b(s->port());
        statuses.push_back(b.sign("flood" + std::to_string(i) + "@team.test", "flood-password", true)->status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{303, 303, 303, 429, 429}));
    Browser boss(s->port());
    EXPECT_EQ(boss.sign("boss@team.test", "boss-password", false)->status, 303);  // signing in is not a sign-up
}

// Signing up with the administrator's address before the server is told it makes no one the
// administrator: the server refuses to start until the address is claimed on purpose.
TEST_P(ServiceTest, TheAdministratorIsMadeOnPurposeNotBySigningUpFirst) {
    {
        auto s = start({}, {{"KESTROVA_SERVER_ADMIN", "other@team.test"}});
        Browser squatter(s->port());
        ASSERT_EQ(squatter.sign("chief@team.test", "squatter-pass", true)->status, 303);
        s->stop();
    }
    const std::string log = tmp_.str("start.log");
    EXPECT_EQ(run_program({KESTROVA_SERVER_BIN, "--listen", "127.0.0.1:0", "--db", db_, "--admin", "chief@team.test"}, log), 1);
    EXPECT_NE(read_file(log).find("kestrova-server admin add chief@team.test"), std::string::npos) << read_file(log);

    const std::string add = tmp_.str("add.log");
    const std::string command = "printf 'chief-password\\n' | '" + std::string(KESTROVA_SERVER_BIN) + "' --db '" + db_ +
                                "' admin add Chief@team.test > '" + add + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(add);
    EXPECT_NE(read_file(add).find("chief@team.test is now the administrator"), std::string::npos) << read_file(add);

    auto s = start({"--admin", "chief@team.test"});
    Browser squatter(s->port()), chief(s->port());
    EXPECT_EQ(squatter.sign("chief@team.test", "squatter-pass", false)->status, 401);
    EXPECT_EQ(chief.sign("chief@team.test", "chief-password", false)->status, 303);
    EXPECT_EQ(chief.get("/team")->status, 200);
}

// Sign-up answers alike for a known and an unknown address, and a known one's account is left as
// it was: only its own password signs in.
TEST_P(ServiceTest, SignUpTellsNoOneWhichAddressesHaveAccounts) {
    auto s = start();
    auto sign_up_page = [&](const std::string& email, const std::string& password) {
        Browser b(s->port());
        b.get("/signup");
        auto r = b.post_form("/signup", {{"email", email}, {"password", password}});
        EXPECT_TRUE(r);
        std::string body = r ? std::regex_replace(r->body, std::regex("name=\"csrf\" value=\"[^\"]+\""), "csrf") : "";
        return std::pair(r ? r->status : -1, std::regex_replace(body, std::regex(email), "EMAIL"));
    };
    const auto fresh = sign_up_page("new@team.test", "new-password");
    const auto known = sign_up_page("boss@team.test", "other-password");
    EXPECT_EQ(fresh.first, 200);
    EXPECT_EQ(known, fresh);
    EXPECT_NE(fresh.second.find("Sign in to continue."), std::string::npos);
    Browser b(s->port());
    EXPECT_EQ(b.sign("boss@team.test", "other-password", false)->status, 401);
    EXPECT_EQ(b.sign("boss@team.test", "boss-password", false)->status, 303);
    EXPECT_EQ(b.sign("new@team.test", "new-password", false)->status, 303);
}

TEST_P(ServiceTest, SignUpCanBeClosed) {
    auto s = start({"--no-signup"});
    Browser b(s->port());
    EXPECT_EQ(b.sign("new@team.test", "new-password", true)->status, 403);
    EXPECT_EQ(b.sign("boss@team.test", "boss-password", false)->status, 303);
}

TEST(ServerTls, ServesHttpsWithSecureCookiesGivenACertificateAndKey) {
    TempDir tmp;
    ASSERT_EQ(run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1",
                           "-keyout", tmp.str("key.pem"), "-out", tmp.str("cert.pem")},
                          tmp.str("openssl.log")),
              0)
        << read_file(tmp.str("openssl.log"));
    ServerProcess s(tmp.str("s.db"), {"--tls-cert", tmp.str("cert.pem"), "--tls-key", tmp.str("key.pem")});
    EXPECT_TRUE(s.url().starts_with("https://"));
    httplib::SSLClient c("127.0.0.1", s.port());
    c.enable_server_certificate_verification(false);
    auto r = c.Get("/signin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
    EXPECT_EQ(r->get_header_value("Strict-Transport-Security"), "max-age=31536000");
    // Plain HTTP on the same port gets no page.
    httplib::Client plain("127.0.0.1", s.port());
    auto p = plain.Get("/signin");
    EXPECT_TRUE(!p || p->status != 200);

    // Clients that connect and stall in the handshake (silent, or half a greeting sent) hold no
    // worker: with more of them than request threads, a page over TLS is still served at once.
    std::vector<int> slow;
    for (int i = 0; i < 20; ++i) {
        // Silent, or the first bytes of a ClientHello and no more.
        const int fd = connect_loopback(s.port(), i % 2 ? std::string_view("\x16\x03\x01\x02\x00\x01\x00\x01", 8) : "");
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    const auto asked = std::chrono::steady_clock::now();
    httplib::SSLClient again("127.0.0.1", s.port());
    again.enable_server_certificate_verification(false);
    auto page = again.Get("/signin");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_LT(ms, 5000);  // far inside the stalled clients' 10 s deadline
    std::cout << "a page over TLS with 20 stalled clients connected: " << ms << " ms\n";
    for (int fd : slow) ::close(fd);
}

TEST(ServerOptions, APasswordOnTheCommandLineIsRefused) {
    TempDir tmp;
    for (const char* db : {"postgresql://kestrova:secret@127.0.0.1/kestrova", "postgres://u:p@[::1]:5432/x",
                           "postgresql:///kestrova?host=/run/pg&password=secret"}) {
        EXPECT_EQ(run_program({KESTROVA_SERVER_BIN, "--listen", "127.0.0.1:0", "--db", db}, tmp.str("err.log")), 2) << db;
        EXPECT_NE(read_file(tmp.str("err.log")).find("--db must not hold the password"), std::string::npos)
            << read_file(tmp.str("err.log"));
    }
}

TEST(ServerOptions, ListenIsAHostAndAPort) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
    };
    for (const Case& c : {Case{"127.0.0.1:8080", "127.0.0.1", 8080}, Case{"0.0.0.0:0", "0.0.0.0", 0}, Case{"[::1]:443", "::1", 443},
                          Case{"localhost:65535", "localhost", 65535}, Case{"127.0.0.1", nullptr, 0}, Case{"127.0.0.1:", nullptr, 0},
                          Case{"127.0.0.1:65536", nullptr, 0}, Case{"127.0.0.1:-1", nullptr, 0}, Case{"127.0.0.1:80x", nullptr, 0}}) {
        if (!c.host) {
            EXPECT_THROW(server::parse_listen(c.text), server::SettingsError) << c.text;
            continue;
        }
        const auto at = server::parse_listen(c.text);
        EXPECT_EQ(at.host, c.host) << c.text;
        EXPECT_EQ(at.port, c.port) << c.text;
    }
}

// Plan limits ride along with an upload: the team page names who is near one; an entry that
// does not read costs nothing of the records, and a window past its reset is not shown.
TEST_P(ServiceTest, TheTeamPageShowsWhoIsNearAPlanLimit) {
    auto s = start();
    Browser alice(s->port()), bob(s->port()), boss(s->port());
    const Paired a = pair_machine(*s, alice, 1, "a-laptop", "alice@team.test");
    const Paired b = pair_machine(*s, bob, 2, "b-laptop", "bob@team.test");
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    auto body = [&](Json limits) {
        Json doc = Json::parse(upload_body(Json::array({upload_record(1)})));
        doc["limits"] = std::move(limits);
        return doc.dump();
    };
    int status = 0;
    Json answer = post_json(s->port(), "/v1/sessions",
                            body(Json::array({{{"tool", "claude"}, {"window", "five_hour"}, {"used_percent", 87.0},
                                               {"resets_at", now + 3600}, {"observed_at", now}, {"full_at", nullptr}},
                                              {{"tool", "codex"}, {"window", "seven_day"}, {"used_percent", 99.0},
                                               {"resets_at", now - 60}, {"observed_at", now - 7200}},
                                              {{"tool", 7}, {"window", "five_hour"}, {"used_percent", 95}}})),
                            a.token, &status);
    ASSERT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["written"], 1);
    post_json(s->port(), "/v1/sessions",
              body(Json::array({{{"tool", "claude"}, {"window", "seven_day"}, {"used_percent", 20.0},
                                 {"resets_at", now + 86400}, {"observed_at", now}}})),
              b.token, &status);
    ASSERT_EQ(status, 200);
    ASSERT_EQ(boss.sign("boss@team.test", "boss-password", false)->status, 303);
    const std::string page = boss.get("/team?date=2026-12-10")->body;
    const auto near = page.find("Near a limit");
    ASSERT_NE(near, std::string::npos) << page;
    EXPECT_NE(page.find("alice@team.test", near), std::string::npos);
    EXPECT_NE(page.find("Claude 5-hour", near), std::string::npos);
    EXPECT_NE(page.find("87%", near), std::string::npos);
    EXPECT_EQ(page.find("Codex week", near), std::string::npos) << "a window past its reset";
    EXPECT_EQ(page.find("Claude week", near), std::string::npos) << "20% is not near";
    // A later upload replaces the device's windows: below 80 % it is no longer listed.
    post_json(s->port(), "/v1/sessions",
              body(Json::array({{{"tool", "claude"}, {"window", "five_hour"}, {"used_percent", 10.0},
                                 {"resets_at", now + 3600}, {"observed_at", now}}})),
              a.token, &status);
    EXPECT_EQ(boss.get("/team?date=2026-12-10")->body.find("Near a limit"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServiceTest, ::testing::Values(Db::Sqlite, Db::Postgres),
                         [](const auto& info) { return info.param == Db::Sqlite ? "Sqlite" : "Postgres"; });

// The real agent against the real server: `kestrova account pair`, the sign-in done as a
// browser would, `kestrova account sync`, and the figures compared with `kestrova today`.
class AgentE2E : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        tmp_.write("bin/npx", "#!/bin/sh\necho '{\"sessions\": []}'\n");
        tmp_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + tmp_.str("opened") + "'\n");
        for (const char* f : {"bin/npx", "bin/xdg-open"})
            std::filesystem::permissions(tmp_.str(f), std::filesystem::perms::owner_all);
    }
    // `printed`: its standard output goes to that file as it comes (and is read back at the end).
    platform::SubprocessResult agent(std::vector<std::string> args, const std::string& printed = "") const {
        platform::SubprocessOptions o;
        o.timeout_seconds = 90;
        o.environment = platform::Environment{
            {"HOME", tmp_.str("home")}, {"PATH", tmp_.str("bin") + ":/usr/bin:/bin"}, {"KESTROVA_DB_PATH", tmp_.str("agent/kestrova.db")},
            {"KESTROVA_API_URL", api_}, {"KESTROVA_WEB_URL", api_}, {"KESTROVA_KEYRING", "0"}, {"KESTROVA_VENDOR_DIR", ""},
            {"KESTROVA_NPX_BIN", tmp_.str("bin/npx")}, {"KESTROVA_USAGE_CACHE", "0"}};
        if (const char* tz = std::getenv("TZ")) (*o.environment)["TZ"] = tz;
        args.insert(args.begin(), KESTROVA_BIN);
        if (printed.empty()) return platform::run_subprocess(args, o);
        args.insert(args.begin(), {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh", printed});
        auto r = platform::run_subprocess(args, o);
        r.stdout_text = read_file(printed);
        return r;
    }
    std::int64_t session(recording::Store& store, const std::string& tool, double started_ago, const recording::Fields& fields) {
        static int pid = 7000;
        Json meta{{"pid", ++pid}, {"repo", "/home/u/proj"}, {"terminal", "kitty"}};
        const auto ago = [](double s) {
            return util::format_iso_utc(util::now() - std::chrono::duration_cast<util::Micros>(std::chrono::duration<double>(s)));
        };
        auto id = store.open_session(recording::Event(tool, recording::EventType::SESSION_STARTED, "cli", meta, ago(started_ago)));
        store.close_session(id, ago(started_ago - 120));
        store.update_enrichment(id, fields);
        return id;
    }
    // The agent's own dashboard totals and the server's, for each day the sessions may fall on.
    void expect_same_totals(Browser& b) {
        for (const std::string& day : {(util::today_local() - 1).text(), util::today_local().text()}) {
            auto local = agent({"today", "--json", "--date", day});
            ASSERT_EQ(local.exit_code, 0) << local.stderr_text;
            const Json mine = Json::parse(local.stdout_text, nullptr, false)["totals"];
            const Json theirs = usage(b, day)["totals"];
            EXPECT_EQ(theirs["session_count"], mine["session_count"]) << day;
            EXPECT_EQ(theirs["total_tokens"], mine["total_tokens"]) << day;
            EXPECT_NEAR(theirs["total_cost"].get<double>(), mine["total_cost"].get<double>(), 1e-9) << day;
            EXPECT_EQ(theirs["active_tools"], mine["active_tools"]) << day;
        }
    }
    std::string api_;
};

TEST_P(AgentE2E, PairSyncAndRevokeWithTheRealAgent) {
    auto s = start();
    api_ = s->url();
    const std::string printed = tmp_.str("pair-output");
    auto pairing = std::async(std::launch::async, [this, printed] { return agent({"account", "pair", "--wait", "60"}, printed); });
    std::smatch m;
    std::string opened;
    ASSERT_TRUE(eventually([&] {
        opened = read_file(tmp_.str("opened"));
        return std::regex_search(opened, m, std::regex("/dashboard\\?pair=([A-Za-z0-9_-]+)&platform=([a-z]+)"));
    }, std::chrono::seconds(30)));
    EXPECT_TRUE(opened.starts_with(api_ + "/dashboard?pair="));
    Browser person(s->port());
    std::string code;
    ASSERT_TRUE(eventually([&] {
        const std::string text = read_file(printed);
        const auto at = text.find("Your code: ");
        if (at != std::string::npos) code = text.substr(at + 11, 9);
        return code.size() == 9;
    }));
    auto asked = person.sign("dev@team.test", "dev-password", true, m[1], m[2]);
    EXPECT_NE(asked->body.find("name=\"code\""), std::string::npos) << asked->body;
    auto claimed = person.post_form("/pair", {{"pair", m[1]}, {"platform", m[2]}, {"code", code}});
    EXPECT_NE(claimed->body.find("This machine is now connected."), std::string::npos) << claimed->body;
    auto paired = pairing.get();
    ASSERT_EQ(paired.exit_code, 0) << paired.stdout_text << paired.stderr_text;
    EXPECT_NE(paired.stdout_text.find("Paired: this machine now uploads its usage to dev@team.test."), std::string::npos)
        << paired.stdout_text;
    EXPECT_NE(agent({"status"}).stdout_text.find("Account: Connected to dev@team.test\n"), std::string::npos);

    // One conversation resumed in two processes, each with its running total; a Gemini run; noise.
    std::int64_t resumed;
    {
        recording::Store store(tmp_.str("agent/kestrova.db"));
        session(store, "Claude Code", 900, {{"enrichment_status", std::string("matched")}, {"tokens_total", std::int64_t{100}},
                                            {"cost_usd", 1.0}, {"enrichment_external_id", std::string("conv-1")}});
        resumed = session(store, "Claude Code", 600, {{"enrichment_status", std::string("matched")}, {"tokens_total", std::int64_t{250}},
                                                      {"cost_usd", 2.5}, {"enrichment_external_id", std::string("conv-1")}});
        session(store, "Gemini CLI", 500, {{"enrichment_status", std::string("matched")}, {"tokens_total", std::int64_t{80}},
                                           {"cost_usd", 0.25}, {"enrichment_external_id", std::string("g-1")}});
        session(store, "Aider", 400, {{"enrichment_status", std::string("too_short")}});
    }
    auto first = agent({"account", "sync"});
    ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
    EXPECT_EQ(first.stdout_text, "Uploaded: 4 records written\n");
    expect_same_totals(person);

    // The same window again, with the conversation grown: updated, not duplicated.
    {
        recording::Store store(tmp_.str("agent/kestrova.db"));
        store.update_enrichment(resumed, {{"tokens_total", std::int64_t{400}}, {"cost_usd", 4.0}});
    }
    ASSERT_EQ(agent({"account", "sync"}).exit_code, 0);
    expect_same_totals(person);
    const Json today = usage(person, util::today_local().text())["totals"], before = usage(person, (util::today_local() - 1).text())["totals"];
    EXPECT_EQ(today["total_tokens"].get<int>() + before["total_tokens"].get<int>(), 400 + 80);

    // Revoked on the website: the next upload is refused and the agent forgets its token.
    auto devices = person.get("/devices");
    std::smatch id;
    ASSERT_TRUE(std::regex_search(devices->body, id, std::regex("name=\"device\" value=\"([0-9]+)\"")));
    EXPECT_EQ(person.post_form("/devices/revoke", {{"device", id[1]}})->status, 303);
    auto refused = agent({"account", "sync"});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.stderr_text.find("device token rejected; unpaired"), std::string::npos) << refused.stderr_text;
    EXPECT_NE(agent({"account", "status"}).stdout_text.find("Paired: no"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, AgentE2E, ::testing::Values(Db::Sqlite, Db::Postgres),
                         [](const auto& info) { return info.param == Db::Sqlite ? "Sqlite" : "Postgres"; });

TEST(ServerStart, RefusesAnAdministratorWithoutAccountOrPassword) {
    TempDir tmp;
    const std::string log = tmp.str("out.log");
    const int rc = run_program({KESTROVA_SERVER_BIN, "--listen", "127.0.0.1:0", "--db", tmp.str("s.db"), "--admin", "x@y.test"}, log);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(read_file(log).find("KESTROVA_SERVER_ADMIN_PASSWORD"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::testing
