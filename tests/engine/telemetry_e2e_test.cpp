// The real Claude Code CLI, switched on with `kestrova telemetry on`, reporting to the real
// `kestrova monitor` while it talks to a local stand-in of its API. A pass-through in between
// notes the cost Claude Code itself reported for each request.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <mutex>

#include "monitor_fixture.h"
#include "support/api_standin.h"
#include "support/squatter.h"
#include "support/claude_cli.h"
#include "util/json_text.h"

namespace {

using namespace kestrova::testing::e2e;
using kestrova::util::Json;
namespace claude = kestrova::testing::claude;

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Forwards every export to the receiver as sent, keeping each api_request's conversation and cost.
class PassThrough {
public:
    explicit PassThrough(int to) : to_(to) {
        server_.Post(R"(/v1/(logs|metrics))", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/v1/logs") note(req.body);
            httplib::Client client("127.0.0.1", to_);
            httplib::Headers headers = {{"Authorization", req.get_header_value("Authorization")}};
            auto answer = client.Post(req.path.c_str(), headers, req.body, "application/json");
            res.status = answer ? answer->status : 502;
            if (answer) res.set_content(answer->body, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~PassThrough() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    struct Told {
        std::string conversation;
        double cost;
    };
    std::map<std::string, Told> told() const {
        std::lock_guard lock(mu_);
        return told_;
    }

private:
    void note(const std::string& body) {
        auto doc = Json::parse(body, nullptr, false);
        std::lock_guard lock(mu_);
        for (const auto& rl : doc.value("resourceLogs", Json::array()))
            for (const auto& sl : rl.value("scopeLogs", Json::array()))
                for (const auto& r : sl.value("logRecords", Json::array())) {
                    if (r.value("body", Json::object()).value("stringValue", "") != "claude_code.api_request") continue;
                    std::map<std::string, Json> a;
                    for (const auto& kv : r.value("attributes", Json::array())) a[kv.value("key", "")] = kv["value"];
                    told_[a["request_id"].value("stringValue", "")] = {a["session.id"].value("stringValue", ""),
                                                                       a["cost_usd"].value("doubleValue", -1.0)};
                }
    }
    int to_, port_ = 0;
    httplib::Server server_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<std::string, Told> told_;
};

struct TelemetryE2E : MonitorTest {
    int receiver_port = free_port();
    const std::string original = "{\n  \"theme\": \"dark\",\n  \"permissions\": {\"allow\": [\"Bash(ls)\"]}\n}\n";
    fs::path settings = home / ".claude" / "settings.json";

    void SetUp() override {
        MonitorTest::SetUp();
        price_with_real_ccusage();
        extra_env["KESTROVA_VENDOR_DIR"] = kestrova::testing::CCUSAGE_VENDOR;
        extra_env["KESTROVA_TELEMETRY_PORT"] = std::to_string(receiver_port);
        extra_env["NO_COLOR"] = "1";
        fs::create_directories(settings.parent_path());
        std::ofstream(settings) << original;
    }


};

TEST_F(TelemetryE2E, ClaudeCodesOwnFiguresPriceEveryRequestItMade) {
    KESTROVA_REQUIRE_CLAUDE_CLI();
    kestrova::testing::ApiStandin api;
    PassThrough pass(receiver_port);
    // Switched on toward the pass-through; the monitor's receiver listens behind it.
    auto on = run({"telemetry", "on"}, {{"KESTROVA_TELEMETRY_PORT", std::to_string(pass.port())}});
    ASSERT_EQ(on.status, 0) << on.err;
    const std::string switched = read_file(settings);
    EXPECT_NE(switched.find("\"theme\": \"dark\""), std::string::npos);
    EXPECT_EQ(switched.find("OTEL_LOG_USER_PROMPTS"), std::string::npos);

    Child m = monitor();
    ASSERT_TRUE(eventually([&] { return httplib::Client("127.0.0.1", receiver_port).Post("/v1/logs").error() == httplib::Error::Success; }, 10s));

    claude::CliOptions opt;
    opt.home = home;
    opt.cwd = project;
    auto once = claude::run_print(api, opt, "say hello");
    ASSERT_EQ(once.exit_code, 0) << once.output;
    auto talk = claude::run_interactive(api, opt, {"first question please", "and a second one"});
    ASSERT_EQ(talk.exit_code, 0) << talk.stuck << claude::plain_text(talk.output);

    const auto answered = api.answered();
    ASSERT_GE(answered.size(), 3u);
    ASSERT_TRUE(eventually([&] { return pass.told().size() >= answered.size(); }, 20s))
        << pass.told().size() << " of " << answered.size();
    auto told = pass.told();

    // What the stand-in answered, per conversation, against the day's rows.
    struct Sum {
        long long input = 0, output = 0, read = 0, created = 0;
        double cost = 0;
    };
    std::map<std::string, Sum> expected;
    for (const auto& a : answered) {
        ASSERT_TRUE(told.count(a.request_id)) << a.request_id;
        auto& s = expected[told[a.request_id].conversation];
        s.input += a.input_tokens;
        s.output += a.output_tokens;
        s.read += a.cache_read_input_tokens;
        s.created += a.cache_creation_input_tokens;
        s.cost += told[a.request_id].cost;
    }
    ASSERT_EQ(expected.size(), 2u);
    Json day;
    ASSERT_TRUE(eventually([&] {
        auto r = run({"today", "--json", "--all"});
        day = Json::parse(r.out, nullptr, false);
        long long tokens = 0;
        for (const auto& row : day.value("sessions", Json::array()))
            if (row.value("priced_by", Json()) == "telemetry" && row["tokens_total"].is_number())
                tokens += row["tokens_total"].get<long long>();
        long long want = 0;
        for (const auto& [conv, s] : expected) want += s.input + s.output + s.read + s.created;
        return tokens == want;
    }, 30s)) << day.dump(2);
    std::map<std::string, Sum> shown;
    for (const auto& row : day["sessions"]) {
        if (!row["conversation_id"].is_string() || row.value("priced_by", Json()) != "telemetry") continue;
        auto& s = shown[row["conversation_id"].get<std::string>()];
        s.input += row["tokens_input"].get<long long>();
        s.output += row["tokens_output"].get<long long>();
        s.read += row["tokens_cache_read"].get<long long>();
        s.created += row["tokens_cache_creation"].get<long long>();
        s.cost += row["cost_usd"].get<double>();
    }
    for (const auto& [conv, want] : expected) {
        ASSERT_TRUE(shown.count(conv)) << conv << day.dump(2);
        const auto& got = shown[conv];
        EXPECT_EQ(got.input, want.input) << conv;
        EXPECT_EQ(got.output, want.output) << conv;
        EXPECT_EQ(got.read, want.read) << conv;
        EXPECT_EQ(got.created, want.created) << conv;
        EXPECT_NEAR(got.cost, want.cost, 1e-9) << conv;
        EXPECT_GT(got.cost, 0) << conv;
    }
    // The default model has no price in ccusage; the day is priced all the same.
    EXPECT_TRUE(day["totals"]["unpriced_models"].empty()) << day["totals"].dump();
    auto check = run({"check"});
    EXPECT_NE(check.out.find("telemetry"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("requests its logs never hold"), std::string::npos) << check.out;
    // Beside the logs' agreement with ccusage, the figure `today` shows against the assistant's own.
    EXPECT_NE(check.out.find("logs: reconciled"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("telemetry: reconciled"), std::string::npos) << check.out;
    EXPECT_EQ(check.status, 0) << check.out;

    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(20s), 0) << read_file(err(runs));
    auto off = run({"telemetry", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(read_file(settings), original);
}

// `on` chooses a port free at that moment rather than a fixed one every user knows, keeps it
// while it is still this user's, and leaves it for another when someone else took it;
// `status` says whose the listener is.
TEST_F(TelemetryE2E, TheReceiversPortIsOneOfThisUsersOwnChoosing) {
    ASSERT_EQ(::geteuid(), 0u) << "this test starts a listener as nobody: it runs as root";
    // Unset, as it is for a user: the chosen port counts. (Every test program sets it to 0.)
    extra_env.erase("KESTROVA_TELEMETRY_PORT");
    ::unsetenv("KESTROVA_TELEMETRY_PORT");
    struct Restore {
        ~Restore() { ::setenv("KESTROVA_TELEMETRY_PORT", "0", 1); }
    } restore;
    const fs::path record = fs::path(db).parent_path() / "telemetry-settings.json";
    auto chosen = [&] { return Json::parse(read_file(record), nullptr, false).value("port", 0); };
    auto on = run({"telemetry", "on"});
    ASSERT_EQ(on.status, 0) << on.err;
    const int first = chosen();
    EXPECT_GT(first, 0);
    EXPECT_NE(first, 8421);
    const std::string endpoint = "\"OTEL_EXPORTER_OTLP_ENDPOINT\": \"http://127.0.0.1:" + std::to_string(first) + "\"";
    EXPECT_NE(read_file(settings).find(endpoint), std::string::npos) << read_file(settings);
    EXPECT_NE(on.out.find("http://127.0.0.1:" + std::to_string(first)), std::string::npos) << on.out;
    auto status = run({"telemetry", "status"});
    EXPECT_NE(status.out.find("Claude Code: on"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Receiver: http://127.0.0.1:" + std::to_string(first) + ", not listening"), std::string::npos)
        << status.out;
    ASSERT_EQ(run({"telemetry", "on"}).status, 0);
    EXPECT_EQ(chosen(), first) << "kept while nobody else holds it";

    kestrova::testing::Squatter squatter("127.0.0.1", first);
    ASSERT_EQ(squatter.port(), first);
    status = run({"telemetry", "status"});
    EXPECT_NE(status.out.find("port " + std::to_string(first) + " taken by another user (uid 65534)"), std::string::npos)
        << status.out;
    ASSERT_EQ(run({"telemetry", "on"}).status, 0);
    const int second = chosen();
    EXPECT_NE(second, first);
    EXPECT_NE(read_file(settings).find("http://127.0.0.1:" + std::to_string(second)), std::string::npos);
    EXPECT_NE(run({"telemetry", "status"}).out.find("Claude Code: on"), std::string::npos);
    ASSERT_EQ(run({"telemetry", "off"}).status, 0);
    EXPECT_EQ(read_file(settings), original);
}

TEST_F(TelemetryE2E, TheSwitchTakesBackOnlyWhatItSetAndNeverEditsBrokenSettings) {
    std::ofstream(settings) << "{\"theme\": \"dark\",\n";
    auto broken = run({"telemetry", "on"});
    EXPECT_EQ(broken.status, 1);
    // Placed by line and column, as an editor jumps to it.
    EXPECT_EQ(broken.err,
              "kestrova: " + settings.string() + ":2:1: the file ends before its JSON does; nothing was changed\n");
    EXPECT_EQ(read_file(settings), "{\"theme\": \"dark\",\n");

    const std::string mine = "{\n  \"env\": {\n    \"OTEL_LOGS_EXPORTER\": \"console\",\n    \"FOO\": \"1\"\n  }\n}\n";
    std::ofstream(settings) << mine;
    ASSERT_EQ(run({"telemetry", "on"}).status, 0);
    auto status = run({"telemetry", "status"});
    EXPECT_NE(status.out.find("Claude Code: on"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Gemini CLI: not supported"), std::string::npos) << status.out;
    ASSERT_EQ(run({"telemetry", "off"}).status, 0);
    EXPECT_EQ(read_file(settings), mine);  // the user's own exporter is back

    // A value the user changed after `on` is theirs: `off` leaves it.
    ASSERT_EQ(run({"telemetry", "on"}).status, 0);
    std::string text = read_file(settings);
    const std::string from = "\"OTEL_LOGS_EXPORT_INTERVAL\": \"1000\"";
    text.replace(text.find(from), from.size(), "\"OTEL_LOGS_EXPORT_INTERVAL\": \"2000\"");
    std::ofstream(settings) << text;
    auto off = run({"telemetry", "off"});
    EXPECT_NE(off.out.find("OTEL_LOGS_EXPORT_INTERVAL was changed since"), std::string::npos) << off.out;
    text = read_file(settings);
    EXPECT_NE(text.find("\"OTEL_LOGS_EXPORT_INTERVAL\": \"2000\""), std::string::npos) << text;
    EXPECT_EQ(text.find("OTEL_EXPORTER_OTLP_HEADERS"), std::string::npos) << text;
    EXPECT_NE(text.find("\"OTEL_LOGS_EXPORTER\": \"console\""), std::string::npos) << text;
}

}  // namespace
