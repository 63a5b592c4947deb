// `kestrova account` end to end: the real program, a temp HOME and database, and the real
// account server on a loopback port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "platform/subprocess.h"
#include "recording/store.h"
#include "support/account_server.h"
#include "support/test_support.h"
#include "util/crypto.h"
#include "util/time.h"

namespace kestrova::account {
namespace {

using testing::eventually;
using testing::read_file;
using testing::TempDir;
using testing::AccountServer;
using util::Json;

// Counts back from util::now(), so the result follows the fixture's noon clock and not the real
// hour.
std::string iso_ago(double seconds) {
    return util::format_iso_utc(util::now() - std::chrono::duration_cast<util::Micros>(std::chrono::duration<double>(seconds)));
}

// Gives a test its own temporary home, account server, database and credentials path, and runs the
// built program against them as child processes. Member order matters: the clock is set first,
// `service` needs a path inside `home`, and `api` is asked of `service`. Destruction runs the
// other way, so the server goes before the folder it stores its data in.
struct AccountE2E : ::testing::Test {
    // The stored sessions sit an hour before now, so the day they fall on must not depend on the
    // hour the suite runs at: this test and the programs it starts run from local noon.
    kestrova::testing::ScopedClock noon{kestrova::testing::local_noon_today()};
    TempDir home;
    AccountServer service{home.str("service/accounts.db")};
    std::string db_path = home.str("data/kestrova.db");
    std::string cred_path = home.str("data/credentials.json");
    // Not constant on purpose: options() reads it for each child, so a test can point later runs
    // at another address by assigning to it.
    std::string api = service.api_url();

    // The fake npx walks through its arguments, takes the one after a "ccusage..." word as the
    // slug and the one after --since as the day, without dashes. With codex and 2026-07-15 it
    // prints answers/codex-20260715.json, or an empty session list when that file does not exist.
    void SetUp() override {
        // The usage tool answers per (slug, first day asked), so each day gets its own listing.
        home.write("bin/npx", "#!/bin/sh\nprev=''; slug=''; since=''\nfor a in \"$@\"; do\n"
                              "  case \"$prev\" in ccusage*) slug=$a;; --since) since=$(printf %s \"$a\" | tr -d -);; esac\n"
                              "  prev=$a\ndone\n"
                              "cat '" + home.str("answers") + "'/\"$slug-$since.json\" 2>/dev/null || echo '{\"sessions\": []}'\n");
        // Stands in for the browser: it appends the address it is given to `opened`, one per line,
        // where pair() looks for the nonce.
        home.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + home.str("opened") + "'\n");
        for (const char* f : {"bin/npx", "bin/xdg-open"})
            std::filesystem::permissions(home.str(f), std::filesystem::perms::owner_all);
        // The tool lists Codex conversations from their logs: the folder exists (a report does not
        // run a tool that has none).
        std::filesystem::create_directories(home.str(".codex/sessions"));
    }

    platform::SubprocessOptions options() const {
        platform::SubprocessOptions o;
        o.timeout_seconds = 60;
        // The temporary bin folder comes first in PATH, so the fake xdg-open is found ahead of a
        // real one.
        o.environment = platform::Environment{
            {"HOME", home.str()}, {"PATH", home.str("bin") + ":/usr/bin:/bin"}, {"KESTROVA_DB_PATH", db_path},
            {"KESTROVA_API_URL", api}, {"KESTROVA_WEB_URL", "https://web.example"}, {"KESTROVA_KEYRING", "0"},
            {"KESTROVA_VENDOR_DIR", ""}, {"KESTROVA_NPX_BIN", home.str("bin/npx")}, {"KESTROVA_USAGE_CACHE", "0"}};
        // The child needs the same zone and clock shift as the test. Otherwise the two could
        // disagree on today's date, and the usage listing written for today would not be the one
        // the child asks for.
        if (const char* tz = std::getenv("TZ")) (*o.environment)["TZ"] = tz;
        (*o.environment)["KESTROVA_CLOCK_SHIFT"] = kestrova::testing::clock_shift_env();
        return o;
    }
    platform::SubprocessResult run(std::vector<std::string> args) const {
        // After both inserts, run({"sync"}) starts the program with the arguments "account sync".
        args.insert(args.begin(), KESTROVA_BIN);
        args.insert(args.begin() + 1, "account");
        return platform::run_subprocess(args, options());
    }
    std::string status() const { return run({"status"}).stdout_text; }

    // Pairs through the command, a person claiming the link it opened on the website; the token
    // it got.
    std::string pair() {
        // Taken before the child starts, so that the waits below react to this pairing and not to
        // an earlier one in the same test.
        const auto before = service.opened().size();
        const auto links = read_file(home.str("opened")).size();
        // Its output goes to a file as it comes, for the code the person types on the website.
        const std::string printed = home.str("pair-output-" + std::to_string(before));
        // The command blocks until its link is claimed, so it runs on another thread while this
        // one plays the person at the website. In the shell line, $0 is the program and $1 the
        // output file. The child's options are built on that thread from `api`, so `api` must not
        // change until child.get() returns.
        auto child = std::async(std::launch::async, [this, printed] {
            auto r = platform::run_subprocess({"/bin/sh", "-c", "exec \"$0\" account pair --wait 30 > \"$1\"", KESTROVA_BIN, printed},
                                              options());
            // Standard output went to the file, so it is put back into the result for the checks
            // that follow.
            r.stdout_text = read_file(printed);
            return r;
        });
        EXPECT_TRUE(eventually([&] { return service.opened().size() > before; }));
        std::string nonce;
        EXPECT_TRUE(eventually([&] {
            const std::string added = read_file(home.str("opened")).substr(links);
            // A poll may catch the line half written. The nonce counts as found only once the
            // newline is there, and until then the next poll reads it afresh.
            nonce = testing::pairing_nonce(added.substr(0, added.find('\n')));
            return added.find('\n') != std::string::npos && !nonce.empty();
        }));
        // The link carries the nonce the service was told about.
        EXPECT_EQ(service.opened().back().nonce_hash, util::sha256_hex(nonce));
        // The website is slow to claim while collects fail: the wait goes on.
        EXPECT_TRUE(eventually([&] { return service.requests("/v1/pairing/collect") > 0; }));
        std::string code;
        EXPECT_TRUE(eventually([&] {
            const std::string text = read_file(printed);
            const auto at = text.find("Your code: ");
            // "Your code: " is 11 characters long and the code after it is 9. If the file ends
            // early, substr returns less and the size check makes the poll try again.
            if (at != std::string::npos) code = text.substr(at + 11, 9);
            return code.size() == 9;
        })) << read_file(printed);
        // The code is in the terminal only: not in the link the browser was given.
        EXPECT_EQ(read_file(home.str("opened")).find(code), std::string::npos);
        EXPECT_TRUE(service.claim(nonce, code));
        // Waits for the command to end, which the claim above allows it to do.
        auto r = child.get();
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        EXPECT_NE(r.stdout_text.find("https://web.example/dashboard?pair=" + nonce + "&platform=linux"), std::string::npos)
            << r.stdout_text;
        EXPECT_NE(r.stdout_text.find("Paired: this machine now uploads its usage to " + AccountServer::email() + "."), std::string::npos)
            << r.stdout_text;
        // With exceptions off, broken JSON gives a value that is not an object, so the token stays
        // empty and the check below fails instead of the parse throwing.
        auto cred = Json::parse(read_file(cred_path), nullptr, false);
        std::string token = cred.is_object() ? cred.value("token", "") : "";
        EXPECT_FALSE(token.empty());
        EXPECT_EQ(r.stdout_text.find(token), std::string::npos);
        EXPECT_EQ(r.stderr_text.find(token), std::string::npos);
        return token;
    }

    // Stores a finished session through the recording store. Times are seconds before now, so
    // `started_ago` must be the larger: 3000 and 2400 make a ten-minute session that began 50
    // minutes ago. The id from opening is needed to close and enrich it.
    std::int64_t session(recording::Store& store, const std::string& tool, double started_ago, double ended_ago,
                         const recording::Fields& fields) {
        // Static, so that each session gets its own pid, starting at 4001.
        static int pid = 4000;
        Json meta{{"pid", ++pid}, {"repo", "/home/u/proj"}, {"terminal", "kitty"}};
        auto id = store.open_session(
            recording::Event(tool, recording::EventType::SESSION_STARTED, "cli", meta, iso_ago(started_ago)));
        store.close_session(id, iso_ago(ended_ago));
        store.update_enrichment(id, fields);
        return id;
    }
    // Writes the listing the fake npx gives for Codex today. The file name depends on the date
    // alone, so a second call on the same day replaces the first answer, as if the conversation
    // had grown.
    void codex_answer(long long total) {
        const std::string today = util::today_local().text();
        std::string digits;
        for (char c : today)
            if (c != '-') digits += c;
        Json entry{{"sessionId", "chat-1"}, {"lastActivity", iso_ago(60)}, {"inputTokens", total}, {"outputTokens", 0},
                   {"cacheReadTokens", 0}, {"cacheCreationTokens", 0}, {"totalTokens", total}, {"totalCost", 0.02},
                   {"models", {{"gpt-5", Json::object()}}}};
        home.write("answers/codex-" + digits + ".json", Json{{"sessions", {entry}}}.dump());
    }
};

TEST_F(AccountE2E, PairUploadTwiceAndLoseTheTokenOnlyToARefusal) {
    EXPECT_NE(status().find("Paired: no"), std::string::npos);
    // Has to be set before pair(), whose command must live through three failed collects and
    // succeed on a later one. That is why at least four requests are expected afterwards.
    service.fail_next("/v1/pairing/collect", 3, 500);
    const std::string token = pair();
    EXPECT_GE(service.requests("/v1/pairing/collect"), 4);
    EXPECT_NE(read_file(home.str("opened")).find("https://web.example/dashboard?pair="), std::string::npos);
    struct stat st {};
    ::stat(cred_path.c_str(), &st);
    // The mask drops the file type bits. `st` starts zeroed, so a missing file fails this check
    // too.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto s = status();
    for (const auto& line : std::vector<std::string>{"Pairing: configured", "Paired: yes", "Token kept in: file " + cred_path,
                                                     "Service: accepted"})
        EXPECT_NE(s.find(line), std::string::npos) << s;
    EXPECT_EQ(s.find(token), std::string::npos);

    // A day of stored sessions: Claude, a noise row, and a Codex run whose chat travels alone.
    std::int64_t claude, codex;
    {
        // The block ends the test's own use of the database before the child program opens it.
        recording::Store store(db_path);
        claude = session(store, "Claude Code", 3000, 2400,
                         {{"enrichment_status", std::string("matched")}, {"tokens_total", std::int64_t{100}},
                          {"cost_usd", 0.5}});
        session(store, "Aider", 2000, 1990, {{"enrichment_status", std::string("too_short")}});
        // Has the same 70 tokens as the conversation listed below. The conversation's record
        // carries them, and this session is expected to arrive as "superseded", so the usage is
        // not counted twice.
        codex = session(store, "Codex CLI", 600, 300,
                        {{"enrichment_status", std::string("matched")}, {"tokens_total", std::int64_t{70}}});
    }
    codex_answer(70);
    auto first = run({"sync"});
    EXPECT_EQ(first.exit_code, 0) << first.stderr_text;
    // Three stored sessions and one conversation make four records.
    EXPECT_EQ(first.stdout_text, "Uploaded: 4 records written\n");
    const auto written = service.records();
    // ASSERT and not EXPECT, because front() on an empty list would be undefined.
    ASSERT_EQ(written.size(), 4u);
    auto conv_id = written.front().agent_session_id;
    // The conversation has no row in the local store, and its negative id keeps it apart from the
    // stored sessions.
    EXPECT_LT(conv_id, 0);

    {
        recording::Store store(db_path);
        // One stored session and the conversation both grow before the second upload, which must
        // update the four records and add none.
        store.update_enrichment(claude, {{"tokens_total", std::int64_t{150}}});
    }
    codex_answer(90);
    auto second = run({"sync"});
    EXPECT_EQ(second.stdout_text, "Uploaded: 4 records written\n") << second.stderr_text;
    auto stored = service.records();
    ASSERT_EQ(stored.size(), 4u) << "each record once";
    // Both uploads wrote every record: the second rewrote each row the first made.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].agent_session_id, written[i].agent_session_id);
        EXPECT_EQ(stored[i].day, written[i].day) << stored[i].agent_session_id;
        EXPECT_GT(stored[i].received_at, written[i].received_at) << stored[i].agent_session_id;
    }
    // The records are checked by position: the conversation first, then the sessions in the order
    // they were opened.
    EXPECT_EQ(stored[0].agent_session_id, conv_id) << "the conversation keeps its id";
    EXPECT_EQ(stored[0].record["tokens_total"], 90);
    EXPECT_EQ(stored[0].record["enrichment_source"], "conversation");
    EXPECT_EQ(stored[1].agent_session_id, claude);
    EXPECT_EQ(stored[1].record["tokens_total"], 150);
    EXPECT_EQ(stored[3].agent_session_id, codex);
    EXPECT_EQ(stored[3].record["enrichment_status"], "superseded");

    // A failing or absent service: one line, and the token stays.
    service.fail_next("/v1/sessions", 1, 500);
    auto failed = run({"sync"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.stderr_text, "kestrova: upload failed: HTTP Error 500: Internal Server Error\n");
    const std::string live_api = api;
    api = "http://127.0.0.1:1";
    auto down = run({"sync"});
    EXPECT_EQ(down.exit_code, 1);
    // The wording of a connection error can vary, so only the number of lines is checked.
    EXPECT_EQ(std::count(down.stderr_text.begin(), down.stderr_text.end(), '\n'), 1) << down.stderr_text;
    EXPECT_NE(status().find("Service: unknown"), std::string::npos);
    api = live_api;
    EXPECT_NE(status().find("Paired: yes"), std::string::npos);

    // Revoked on the service: status says refused and keeps the token; the upload unpairs.
    ASSERT_TRUE(service.revoke_device(Json::parse(read_file(cred_path))["device_id"].get<std::string>()));
    // Status has to come before the sync: it reports the refusal but leaves the token, while the
    // sync deletes it.
    EXPECT_NE(status().find("Service: refused"), std::string::npos);
    auto refused = run({"sync"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.stderr_text, "kestrova: upload failed: device token rejected; unpaired\n");
    EXPECT_NE(status().find("Paired: no"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(cred_path));
    for (const auto& out : {first, second, failed, down, refused}) {
        EXPECT_EQ(out.stdout_text.find(token), std::string::npos);
        EXPECT_EQ(out.stderr_text.find(token), std::string::npos);
    }
}

TEST_F(AccountE2E, UnpairAndSettingsThatStopAnAction) {
    pair();
    auto un = run({"unpair"});
    EXPECT_EQ(un.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(cred_path));
    EXPECT_NE(status().find("Paired: no"), std::string::npos);
    EXPECT_EQ(run({"unpair"}).exit_code, 0) << "unpairing twice is fine";

    struct Case {
        std::string api;
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"", {"pair"}, 2, "kestrova: pairing is not configured: KESTROVA_API_URL is not set\n"},
        {"", {"sync"}, 2, "kestrova: upload is not configured: KESTROVA_API_URL is not set\n"},
        {service.api_url(), {"sync"}, 1, "kestrova: upload failed: this machine is not paired\n"},
        {"http://api.example.com", {"pair"}, 1,
         "kestrova: KESTROVA_API_URL must be an https:// address (plain http:// is accepted only for this machine): "
         "http://api.example.com\n"},
    };
    for (const auto& c : cases) {
        api = c.api;
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, c.code) << c.args[0] << " " << c.api;
        EXPECT_EQ(r.stderr_text, c.err);
    }
}

}  // namespace
}  // namespace kestrova::account
