// The service's storage on a real SQLite file and a throw-away PostgreSQL cluster: the team's
// day sums that every upload keeps up to date always say what folding every stored record says.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include "server/db.h"
#include "server/records.h"
#include "server/server_fixture.h"
#include "server/storage.h"
#include "server/upload_records.h"
#include "support/test_support.h"

namespace kestrova::server {
namespace {

using testing::upload_body;
using testing::upload_record;
using util::Json;

// Holds one PostgreSQL cluster for the whole test program. Each Postgres-parameterised test then
// asks it for a fresh database, so the tests share the server but not their rows.
class PgEnvironment : public ::testing::Environment {
public:
    // Built on the first call, so a run that selects only the Sqlite parameter never makes a
    // cluster. There is no lock: the only caller is SetUp, which runs before a test starts its
    // threads.
    static testing::PgCluster& cluster() {
        if (!cluster_) cluster_ = std::make_unique<testing::PgCluster>();
        return *cluster_;
    }
    // gtest calls this once after the last test, so the cluster is destroyed while main is still
    // running and not during static destruction.
    void TearDown() override { cluster_.reset(); }

private:
    static inline std::unique_ptr<testing::PgCluster> cluster_;
};
// The variable exists only for its initialiser, which registers the environment before main runs.
// gtest takes ownership of the pointer, so nothing here may delete it.
[[maybe_unused]] auto* const pg_environment = ::testing::AddGlobalTestEnvironment(new PgEnvironment);

enum class Db { Sqlite, Postgres };

// gtest makes a new fixture object for each test and parameter, so each one starts on a newly
// migrated database and can reuse the same emails, machine names and record ids.
class TeamSums : public ::testing::TestWithParam<Db> {
protected:
    void SetUp() override {
        db_ = GetParam() == Db::Sqlite ? tmp_.str("server.db") : PgEnvironment::cluster().fresh_database();
        pool_ = std::make_unique<Pool>(db_, 8);
        auto c = pool_->acquire();
        migrate(*c);
    }

    // A device of a new or known account, paired the way the site pairs one.
    std::int64_t device(const std::string& email, const std::string& machine, Storage::Opener opener = {}) {
        // Pairing goes in three steps that depend on each other: open under a nonce, claim it for
        // the account, then collect it with a token to get the device id. Nonce and token both
        // come from the machine name, so a test must give each device a different one. A known
        // email reuses its account, which is how one account gets several devices.
        Storage st(*pool_);
        auto account = st.find_account(email);
        const auto id = account ? account->id : *st.create_account(email, "x");
        const std::string nonce = "nonce-" + machine;
        EXPECT_TRUE(st.open_pairing(nonce, machine, std::nullopt, 100, 0, std::nullopt, opener));
        EXPECT_EQ(st.claim_pairing(nonce, id, "linux", 0), ClaimResult::Claimed);
        return *st.collect_pairing(nonce, "token-" + machine, 0, "2026-12-10T00:00:00+00:00");
    }

    void put(std::int64_t device, const Json& records) {
        // Goes through the same JSON body and parser as an upload and not straight into the
        // tables. Each call makes its own Storage over the shared pool, which lets the threaded
        // tests call it at the same time.
        Storage(*pool_).upsert_records(device, parse_upload(upload_body(records), "2026-12-10"), "2026-12-10T12:00:00+00:00");
    }

    // Members are destroyed in reverse order, so the pool goes before the directory that holds its
    // SQLite file. Keep tmp_ above pool_.
    testing::TempDir tmp_;
    std::string db_;
    std::unique_ptr<Pool> pool_;
};

// The id alone picks tool, folder and model, so records spread over several names without the
// caller listing them. Id 3 gives Claude Code, project-0 and sonnet; id 4 gives Codex CLI,
// project-1 and opus. Sending an id again with other figures therefore keeps its names unless the
// test overrides them.
Json rec(std::int64_t id, const std::string& conv, std::int64_t tokens, double cost, const std::string& day = "2026-12-10") {
    Json r = upload_record(id, id % 2 ? "Claude Code" : "Codex CLI", util::Day::parse(day).value());
    r["enrichment_external_id"] = conv;
    r["tokens_total"] = tokens;
    r["cost_usd"] = cost;
    r["repo"] = "/home/dev/project-" + std::to_string(id % 3);
    r["models"] = id % 4 ? "sonnet" : "opus";
    return r;
}

// Drops the order of the list, so comparisons made through it depend on names and figures only.
std::map<std::string, Bucket> by_name(const std::vector<std::pair<std::string, Bucket>>& buckets) {
    std::map<std::string, Bucket> out;
    for (const auto& [name, b] : buckets) out[name] = b;
    return out;
}

// With equal sizes, finding each wanted name in got proves that both hold the same names. Costs
// are compared within 1e-9 because a floating-point sum depends on the order of its additions;
// counts and tokens are integers and must match exactly. A failed ASSERT leaves only this helper,
// and the caller goes on.
void expect_same(const std::vector<std::pair<std::string, Bucket>>& got, const std::vector<std::pair<std::string, Bucket>>& want,
                 const std::string& what) {
    const auto g = by_name(got), w = by_name(want);
    ASSERT_EQ(g.size(), w.size()) << what;
    for (const auto& [name, b] : w) {
        ASSERT_TRUE(g.contains(name)) << what << ": " << name;
        EXPECT_EQ(g.at(name).count, b.count) << what << ": " << name;
        EXPECT_NEAR(g.at(name).cost, b.cost, 1e-9) << what << ": " << name;
        EXPECT_EQ(g.at(name).tokens, b.tokens) << what << ": " << name;
    }
}

void expect_totals(const Totals& got, const Totals& want, const std::string& what) {
    EXPECT_EQ(got.session_count, want.session_count) << what;
    EXPECT_NEAR(got.total_cost, want.total_cost, 1e-9) << what;
    EXPECT_NEAR(got.live_cost_total, want.live_cost_total, 1e-9) << what;
    EXPECT_EQ(got.total_tokens, want.total_tokens) << what;
    EXPECT_EQ(got.active_tools, want.active_tools) << what;
}

// The sums of one range against a fold of its records; its folders also listed to the largest
// one and two (ties by name), the rest summed.
void expect_range_agrees(Storage& st, const std::string& from, const std::string& to, const std::string& what) {
    const RangeView want = fold_range(from, to, st.records_between(from, to, std::nullopt));
    // No limit is passed here, so each folder must be listed by itself and none may be left for
    // the rest.
    const RangeView got = st.team_range(from, to);
    expect_totals(got.totals, want.totals, what);
    expect_same(got.per_day, want.per_day, what + " per day");
    expect_same(got.per_account, want.per_account, what + " per account");
    expect_same(got.per_tool, want.per_tool, what + " per tool");
    expect_same(got.per_repo, want.per_repo, what + " per folder");
    EXPECT_EQ(got.other_repos, 0) << what;
    expect_same(got.per_model, want.per_model, what + " per model");
    // Compared by position, unlike the lists above, so the order of days and of tools within a day
    // must match too. The sizes are asserted first because the loops index both sides.
    ASSERT_EQ(got.per_day_tool.size(), want.per_day_tool.size()) << what;
    for (std::size_t i = 0; i < want.per_day_tool.size(); ++i) {
        EXPECT_EQ(got.per_day_tool[i].first, want.per_day_tool[i].first) << what;
        ASSERT_EQ(got.per_day_tool[i].second.size(), want.per_day_tool[i].second.size()) << what;
        for (std::size_t j = 0; j < want.per_day_tool[i].second.size(); ++j) {
            EXPECT_EQ(got.per_day_tool[i].second[j].first, want.per_day_tool[i].second[j].first) << what;
            EXPECT_NEAR(got.per_day_tool[i].second[j].second, want.per_day_tool[i].second[j].second, 1e-9) << what;
        }
    }
    // Listed: the largest (a tie may go either way), each as the fold says; the rest summed.
    const auto all = by_name(want.per_repo);
    for (const std::size_t top : {std::size_t{1}, std::size_t{2}}) {
        const RangeView cut = st.team_range(from, to, top);
        // A range with fewer folders than the limit lists them all; an empty range lists none.
        ASSERT_EQ(cut.per_repo.size(), std::min(top, all.size())) << what;
        // Starts above any cost used here. It stays so only when nothing is listed, and then there
        // are no folders left for the loop below to compare.
        double least_listed = 1e300;
        std::map<std::string, Bucket> listed;
        for (const auto& [name, b] : cut.per_repo) {
            ASSERT_TRUE(all.contains(name)) << what << ": " << name;
            // Which folders were chosen is taken from the answer, so that a tie passes either way,
            // but their figures are taken from the fold.
            listed[name] = all.at(name);
            least_listed = std::min(least_listed, b.cost);
        }
        expect_same(cut.per_repo, {listed.begin(), listed.end()}, what + " largest folders");
        Bucket rest;
        for (const auto& [name, b] : all)
            if (!listed.contains(name)) {
                // Proves that the right folders were cut. With costs 1.5, 1.0 and 0.5 and a limit
                // of two, the least listed is 1.0, the folder at 0.5 passes, and the rest must be
                // one folder costing 0.5.
                EXPECT_LE(b.cost, least_listed + 1e-9) << what << ": " << name;
                rest.count += b.count;
                rest.cost += b.cost;
                rest.tokens += b.tokens;
            }
        // other_repos counts the folders left out, while other_repo holds their summed figures.
        EXPECT_EQ(cut.other_repos, static_cast<std::int64_t>(all.size() - listed.size())) << what;
        EXPECT_EQ(cut.other_repo.count, rest.count) << what;
        EXPECT_NEAR(cut.other_repo.cost, rest.cost, 1e-9) << what;
        EXPECT_EQ(cut.other_repo.tokens, rest.tokens) << what;
    }
}

// The sums against a fold of every record: for ranges that hold every day, cut a name's days
// on either side, hold one day or none of them; and for each day.
void expect_agree(Storage& st, const std::string& what) {
    // The tests write days from 2026-12-09 to 2026-12-12, so the last range lies before all of
    // them and must come back empty. The first pair spells out its type because the list's element
    // type is deduced from it.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"2026-12-08", "2026-12-12"}, {"2026-12-10", "2026-12-11"},
                                   {"2026-12-11", "2026-12-12"}, {"2026-12-08", "2026-12-10"}, {"2026-12-10", "2026-12-10"},
                                   {"2026-12-01", "2026-12-07"}})
        expect_range_agrees(st, from, to, what + " " + from + ".." + to);
    for (const char* day : {"2026-12-09", "2026-12-10", "2026-12-11"}) {
        const DayView d = st.team_day(day), w = fold_day(st.records_for_day(day, std::nullopt));
        expect_totals(d.totals, w.totals, what + " " + day);
        expect_same(d.per_tool, w.per_tool, what + " " + day + " per tool");
        expect_same(d.per_device, w.per_device, what + " " + day + " per device");
        expect_same(d.per_account, w.per_account, what + " " + day + " per account");
    }
}

// Each upload replaces what its device said of its days before: conversations merge, grow, go
// live, are superseded or hidden as noise, move folder and model, and a key twice in one
// upload counts once, at its last figures.
TEST_P(TeamSums, AgreeWithTheFoldOfEveryRecordAfterEachUpload) {
    Storage st(*pool_);
    // a and c are two devices of one account, while b belongs to another. a and b send the same
    // hostname and c sends none, which the device names at the end rely on.
    const auto a = device("a@team.test", "m1", {"laptop", 120}), b = device("b@team.test", "m2", {"laptop", 60}),
               c = device("a@team.test", "m3");
    struct Step {
        const char* what;
        std::int64_t device;
        Json records;
    };
    // Same id and conversation as a record of the first upload, with larger figures and no end, so
    // it must replace that record and not add to it.
    Json live = rec(3, "c1", 9000, 2.5);
    live["enrichment_status"] = "live";
    live["ended_at"] = nullptr;
    live["duration_seconds"] = nullptr;
    // Same figures as the record it replaces, so only the status can change the sums.
    Json superseded = rec(2, "c2", 500, 0.5);
    superseded["enrichment_status"] = "superseded";
    Json noise = rec(4, "c4", 700, 0.7);
    noise["enrichment_status"] = "too_short";
    // Id 5 is first sent under project-2 and sonnet. This version must take its old figures out of
    // those names as well as add the new ones to /srv/elsewhere and haiku.
    Json moved = rec(5, "c5", 800, 0.8);
    moved["repo"] = "/srv/elsewhere";
    moved["models"] = "haiku";
    // Replaces a record of 50 tokens with one of zero tokens and cost, so the old figures must go
    // although the row stays.
    Json empty = rec(6, "c6", 0, 0.0);
    // The order matters: the steps run on one database, and later ones resend ids that earlier
    // ones stored. Ids belong to a device, so id 1 from a, b and c is three records.
    const std::vector<Step> steps = {
        {"first upload", a, Json::array({rec(1, "c1", 1000, 1.0), rec(2, "c2", 500, 0.5), rec(3, "c1", 2000, 1.5)})},
        {"another account, the same ids", b, Json::array({rec(1, "c1", 100, 0.1), rec(2, "c9", 200, 0.2)})},
        {"the same upload again", a, Json::array({rec(1, "c1", 1000, 1.0), rec(2, "c2", 500, 0.5), rec(3, "c1", 2000, 1.5)})},
        {"a conversation grows and goes live", a, Json::array({live})},
        {"superseded and noise", a, Json::array({superseded, noise})},
        {"folder and model change", a, Json::array({rec(5, "c5", 300, 0.3), rec(6, "c6", 50, 0.05)})},
        {"and change again; a row with nothing", a, Json::array({moved, empty})},
        {"a second day and a second device", c, Json::array({rec(1, "c1", 10, 0.01, "2026-12-11"), rec(7, "c7", 70, 0.07)})},
        {"a key twice: the last counts", b, Json::array({rec(3, "c3", 1, 0.001), rec(3, "c3", 333, 0.333)})},
        {"a day before the others, sent after them", a, Json::array({rec(8, "c8", 40, 0.04, "2026-12-09"), rec(9, "c9", 90, 0.09, "2026-12-11")})},
        {"the days between change at once", c, Json::array({rec(1, "c1", 20, 0.02, "2026-12-11"), rec(2, "c2", 5, 0.005, "2026-12-09"),
                                                           rec(7, "c7", 75, 0.075)})},
    };
    for (const auto& step : steps) {
        put(step.device, step.records);
        expect_agree(st, step.what);
        // A fatal failure in a helper returns only from that helper. Stopping here keeps the first
        // broken step from being buried under failures of the steps built on it.
        if (HasFatalFailure()) return;
    }
    // Devices are named by what they sent at pairing; two of one name are told apart by number.
    const auto named = by_name(st.team_day("2026-12-10").per_device);
    // The number is the device's id. The two laptops belong to different accounts and still need
    // telling apart, because the team's day lists them together.
    EXPECT_EQ(named.count("laptop #" + std::to_string(a)), 1u);
    EXPECT_EQ(named.count("laptop #" + std::to_string(b)), 1u);
    EXPECT_EQ(named.count("linux #" + std::to_string(c)), 1u);
}

// Uploads of one device at once, in any order, leave the sums as the records say.
TEST_P(TeamSums, ConcurrentUploadsOfOneDeviceLeaveThemRight) {
    Storage st(*pool_);
    const auto a = device("a@team.test", "m1");
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // All 60 uploads write the same 20 ids, so which figures remain depends on the upload
            // that came last. The test can't know them beforehand and compares the sums with
            // whatever records were left.
            for (int i = 0; i < 10; ++i) {
                Json list = Json::array();
                // Taking r modulo 7 puts several records in one conversation: ids 1, 8 and 15 are
                // all c1. Tokens and cost vary with thread and round, so a replaced record nearly
                // always changes the sums.
                for (int r = 1; r <= 20; ++r) list.push_back(rec(r, "c" + std::to_string(r % 7), 100 * (t + 1) + i + r, 0.01 * (t + i + r)));
                put(a, list);
            }
        });
    // The threads use locals of this test by reference, and the sums are compared only once no
    // upload is running.
    for (auto& t : threads) t.join();
    expect_agree(st, "after concurrent uploads");
}

// Uploads of many devices at once, each sending its days newest first or oldest first, into the
// same folders, tools and models, leave every range as the records say.
TEST_P(TeamSums, ConcurrentUploadsOfManyDevicesOverSeveralDaysLeaveThemRight) {
    Storage st(*pool_);
    std::vector<std::int64_t> devices;
    // Six devices over two accounts, three each, all paired before a thread starts.
    for (int d = 0; d < 6; ++d) devices.push_back(device("m" + std::to_string(d % 2) + "@team.test", "m" + std::to_string(d)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                // Odd threads count k up from 0 to 7 and even ones down from 7 to 0, so they reach
                // the shared sums of the days in opposite orders.
                const int k = t % 2 ? i : 7 - i;
                // k = 0, 1, 2 give the 10th, 11th and 12th, and k = 3 is the 10th again.
                const std::string day = "2026-12-" + std::to_string(10 + k % 3);
                Json list = Json::array();
                // Ids are distinct for each k (k = 2 gives 21 to 25), so no upload replaces
                // another's records and each device ends with 40. The same ids across threads give
                // the same tools, folders and models, which makes the devices meet in the same
                // sums.
                for (int r = 1; r <= 5; ++r) list.push_back(rec(10 * k + r, "c" + std::to_string(r), 10 * t + r, 0.01 * (t + r), day));
                put(devices[static_cast<std::size_t>(t)], list);
            }
        });
    for (auto& t : threads) t.join();
    expect_agree(st, "after concurrent uploads of many devices");
}

// A database from before the sums existed has them made from its records at the next start.
TEST_P(TeamSums, AreMadeFromTheRecordsOfAnOlderDatabase) {
    Storage st(*pool_);
    const auto a = device("a@team.test", "m1"), b = device("b@team.test", "m2");
    put(a, Json::array({rec(1, "c1", 1000, 1.0), rec(3, "c1", 2000, 1.5), rec(2, "c2", 10, 0.5, "2026-12-11")}));
    put(b, Json::array({rec(1, "c1", 100, 0.1)}));
    {
        // The records were written under the current schema. Removing the tables, columns and
        // version rows takes the database back to before version 7, so that migrate runs those
        // steps again with the stored records as their source. The inner scope lets go of the
        // connection before the sums are read.
        auto c = pool_->acquire();
        c->exec_script("DROP TABLE team_days");
        c->exec_script("DROP TABLE team_running");
        c->exec_script("DROP TABLE team_names");
        c->exec_script("DROP TABLE device_limits");
        for (const char* col : {"hostname", "label", "upload_interval"}) c->exec_script(std::string("ALTER TABLE devices DROP COLUMN ") + col);
        for (const char* col : {"hostname", "upload_interval"}) c->exec_script(std::string("ALTER TABLE pairings DROP COLUMN ") + col);
        c->exec_script("DELETE FROM schema_migrations WHERE version >= 7");
        migrate(*c);
    }
    expect_agree(st, "made at start");
    // A fixed number, since two empty answers would also agree. The first device's ids 1 and 3
    // share c1 and count once, c2 is the second, and the other device's c1 is its own
    // conversation: three.
    EXPECT_EQ(st.team_range("2026-12-09", "2026-12-12").totals.session_count, 3);
}

// A database with day sums but no running sums has them made from its day sums at the next
// start, over several days and devices, so a range that cuts a name's days reads right.
TEST_P(TeamSums, RunningSumsAreMadeFromTheDaySumsOfAnOlderDatabase) {
    Storage st(*pool_);
    const auto a = device("a@team.test", "m1"), b = device("b@team.test", "m2");
    put(a, Json::array({rec(1, "c1", 1000, 1.0, "2026-12-09"), rec(3, "c1", 2000, 1.5), rec(2, "c2", 10, 0.5, "2026-12-11")}));
    put(b, Json::array({rec(1, "c1", 100, 0.1), rec(4, "c4", 40, 0.4, "2026-12-11"), rec(5, "c5", 50, 0.5, "2026-12-09")}));
    {
        auto c = pool_->acquire();
        // team_days stays this time, so the running sums have to come from it.
        c->exec_script("DROP TABLE team_running");
        c->exec_script("DROP TABLE team_names");
        c->exec_script("DELETE FROM schema_migrations WHERE version >= 10");
        migrate(*c);
        // Pins the newest version: a migration added later has to raise this number.
        EXPECT_EQ(schema_version(*c), 10);
    }
    expect_agree(st, "made at start");
    // This day lies between days that already have sums, so the upload must also carry into the
    // rebuilt running sums that follow it.
    put(a, Json::array({rec(6, "c6", 60, 0.6, "2026-12-10")}));
    expect_agree(st, "and an upload after");
}

// Runs each TEST_P once per database and ends its name in Sqlite or Postgres, which can be used to
// filter a run.
INSTANTIATE_TEST_SUITE_P(Db, TeamSums, ::testing::Values(Db::Sqlite, Db::Postgres),
                         [](const auto& info) { return info.param == Db::Sqlite ? "Sqlite" : "Postgres"; });

TEST(DeviceName, IsTheOwnersNameElseTheHostnameElsePlatformAndNumber) {
    EXPECT_EQ(device_name(3, "linux", std::nullopt, std::nullopt), "linux #3");
    EXPECT_EQ(device_name(3, "linux", std::nullopt, "build-box"), "build-box");
    EXPECT_EQ(device_name(3, "linux", "Dana's laptop", "build-box"), "Dana's laptop");
    // An empty owner's name counts as none and falls through to the hostname.
    EXPECT_EQ(device_name(3, "linux", "", "build-box"), "build-box");
    // Outer white space is trimmed, a name with nothing left becomes nullopt, a control character
    // inside is dropped, a long name is cut to MAX_DEVICE_NAME, and UTF-8 letters are kept. The
    // literal with \x01 is split because a hex escape would otherwise take the b as another digit.
    const std::vector<std::pair<std::string, std::optional<std::string>>> given = {
        {"  laptop\n", "laptop"},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"a\x01""b", "ab"},
        {std::string(100, 'x'), std::string(MAX_DEVICE_NAME, 'x')},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& [in, want] : given) EXPECT_EQ(clean_device_name(in), want) << in;
    // Only names that occur more than once get their id added, so desk stays as it is, and the
    // result keeps the order of the input.
    EXPECT_EQ(distinct_device_names({{3, "laptop"}, {4, "desk"}, {7, "laptop"}}),
              (std::vector<std::string>{"laptop #3", "desk", "laptop #7"}));
}

}  // namespace
}  // namespace kestrova::server
