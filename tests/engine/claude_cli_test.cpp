// The real Claude Code CLI against the Anthropic stand-in, reporting to a small OTLP sink: the
// test support the telemetry receiver's tests rely on, checked against what the CLI exports.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/api_standin.h"
#include "support/claude_cli.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using kestrova::testing::AnsweredRequest;
using kestrova::testing::ApiStandin;
using kestrova::testing::eventually;
using kestrova::testing::TempDir;
namespace claude = kestrova::testing::claude;

// An OTLP/HTTP JSON endpoint that keeps each log record's attributes.
class OtlpSink {
public:
    explicit OtlpSink(std::string token) : token_(std::move(token)) {
        auto take = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            if (req.get_header_value("Authorization") != "Bearer " + token_) {
                ++refused_;
                res.status = 401;
                return;
            }
            bodies_.push_back(req.body);
            json j = json::parse(req.body, nullptr, false);
            if (req.path == "/v1/logs" && j.is_object()) collect_logs(j);
            res.set_content("{}", "application/json");
        };
        svr_.Post("/v1/logs", take);
        svr_.Post("/v1/metrics", take);
        svr_.Post("/v1/traces", take);
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        eventually([this] { return svr_.is_running(); }, 5s, 2ms);
    }
    ~OtlpSink() {
        svr_.stop();
        thread_.join();
    }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Attributes of each record named `body`, values as OTLP JSON gives them.
    std::vector<std::map<std::string, json>> records(const std::string& body) const {
        std::lock_guard lock(mu_);
        std::vector<std::map<std::string, json>> out;
        for (const auto& [name, attrs] : records_)
            if (name == body) out.push_back(attrs);
        return out;
    }
    std::vector<std::string> bodies() const {
        std::lock_guard lock(mu_);
        return bodies_;
    }
    int refused() const {
        std::lock_guard lock(mu_);
        return refused_;
    }

private:
    void collect_logs(const json& j) {
        for (const auto& rl : j.value("resourceLogs", json::array()))
            for (const auto& sl : rl.value("scopeLogs", json::array()))
                for (const auto& rec : sl.value("logRecords", json::array())) {
                    std::map<std::string, json> attrs;
                    for (const auto& a : rec.value("attributes", json::array())) {
                        const json v = a.value("value", json::object());
                        if (!v.empty()) attrs[a.value("key", "")] = v.begin().value();
                    }
                    records_.emplace_back(rec.value("body", json::object()).value("stringValue", ""), attrs);
                }
    }

    std::string token_;
    httplib::Server svr_;
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::map<std::string, json>>> records_;
    std::vector<std::string> bodies_;
    int refused_ = 0;
};

// OTLP JSON writes 64-bit integers as strings; this CLI writes numbers. Either is accepted.
std::optional<double> number(const std::map<std::string, json>& attrs, const std::string& key) {
    auto it = attrs.find(key);
    if (it == attrs.end()) return std::nullopt;
    if (it->second.is_number()) return it->second.get<double>();
    if (it->second.is_string()) {
        try {
            return std::stod(it->second.get<std::string>());
        } catch (...) {
        }
    }
    return std::nullopt;
}

std::string text(const std::map<std::string, json>& attrs, const std::string& key) {
    auto it = attrs.find(key);
    return it != attrs.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

std::string random_word() {
    std::random_device rd;
    return std::to_string(rd()) + std::to_string(rd());
}

TEST(ClaudeCli, ExportsEveryAnsweredRequestOnceWithItsUsage) {
    KESTROVA_REQUIRE_CLAUDE_CLI();
    TempDir tmp;
    const auto home = tmp.path() / "home";
    const auto project = tmp.path() / "project";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(project);

    ApiStandin api;
    api.set_reply_text([](std::size_t n) { return "Stand-in answer number " + std::to_string(n) + "."; });
    const std::string token = "sink-" + random_word();
    OtlpSink sink(token);
    claude::write_settings_env(home, {{"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
                                      {"OTEL_LOGS_EXPORTER", "otlp"},
                                      {"OTEL_METRICS_EXPORTER", "otlp"},
                                      {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
                                      {"OTEL_EXPORTER_OTLP_ENDPOINT", sink.endpoint()},
                                      {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer " + token},
                                      {"OTEL_LOGS_EXPORT_INTERVAL", "1000"},
                                      {"OTEL_METRIC_EXPORT_INTERVAL", "5000"}});
    claude::CliOptions opt;
    opt.home = home;
    opt.cwd = project;
    // Distinct words, so a prompt leaking into telemetry cannot be mistaken for anything else.
    const std::vector<std::string> prompts = {"print prompt " + random_word(), "first typed " + random_word(),
                                              "second typed " + random_word()};

    const auto print = claude::run_print(api, opt, prompts[0]);
    ASSERT_EQ(print.exit_code, 0) << print.stuck << "\n" << print.output;
    ASSERT_GE(api.answered_count(), 1u);
    // What it printed is one of the stand-in's answers.
    EXPECT_NE(print.output.find("Stand-in answer number "), std::string::npos) << print.output;
    const std::size_t after_print = api.answered_count();

    const auto session = claude::run_interactive(api, opt, {prompts[1], prompts[2]});
    ASSERT_EQ(session.exit_code, 0) << session.stuck << "\n" << claude::plain_text(session.output);
    ASSERT_EQ(session.answered_after_turn.size(), 2u);
    EXPECT_GT(session.answered_after_turn[0], after_print);
    EXPECT_GT(session.answered_after_turn[1], session.answered_after_turn[0]);

    const std::vector<AnsweredRequest> answered = api.answered();
    std::set<std::string> ids;
    for (const auto& a : answered) ids.insert(a.request_id);
    ASSERT_EQ(ids.size(), answered.size()) << "the stand-in gave two answers one id";
    // The CLI exports every few hundred milliseconds and again on exit.
    eventually(
        [&] {
            std::set<std::string> seen;
            for (const auto& r : sink.records("claude_code.api_request")) seen.insert(text(r, "request_id"));
            return std::includes(seen.begin(), seen.end(), ids.begin(), ids.end());
        },
        15s, 100ms);

    const auto records = sink.records("claude_code.api_request");
    std::map<std::string, std::vector<std::map<std::string, json>>> by_id;
    for (const auto& r : records) by_id[text(r, "request_id")].push_back(r);
    for (const auto& a : answered) {
        SCOPED_TRACE(a.request_id + " " + a.model);
        const auto found = by_id.find(a.request_id);
        const std::size_t times = found == by_id.end() ? 0 : found->second.size();
        ASSERT_EQ(times, 1u) << "times this answered request was exported";
        const auto& r = found->second.front();
        EXPECT_EQ(text(r, "model"), a.model);
        EXPECT_EQ(number(r, "input_tokens"), a.input_tokens);
        EXPECT_EQ(number(r, "output_tokens"), a.output_tokens);
        EXPECT_EQ(number(r, "cache_creation_tokens"), a.cache_creation_input_tokens);
        EXPECT_EQ(number(r, "cache_read_tokens"), a.cache_read_input_tokens);
        const auto cost = number(r, "cost_usd");
        ASSERT_TRUE(cost.has_value()) << "no cost_usd";
        EXPECT_GT(*cost, 0.0);
    }
    EXPECT_EQ(by_id.size(), answered.size()) << "a request the stand-in never answered was exported";
    EXPECT_EQ(sink.refused(), 0) << "the CLI sent telemetry without the configured bearer token";

    // Prompts are redacted where they are named, and absent everywhere else.
    const auto typed = sink.records("claude_code.user_prompt");
    EXPECT_GE(typed.size(), 3u);
    for (const auto& r : typed) {
        if (r.count("prompt")) {
            EXPECT_EQ(text(r, "prompt"), "<REDACTED>");
        }
    }
    for (const auto& body : sink.bodies())
        for (const auto& p : prompts) EXPECT_EQ(body.find(p), std::string::npos) << "prompt text exported: " << p;

    std::set<std::string> sources;
    for (const auto& r : records) sources.insert(text(r, "query_source"));
    std::string seen_sources;
    for (const auto& s : sources) seen_sources += s + " ";
    std::string unknown;
    for (const auto& u : api.unknown_paths()) unknown += u + "; ";
    std::cout << "answered " << answered.size() << " (print " << after_print << "), query sources: " << seen_sources
              << "\nprint took " << print.took.count() << " ms, session " << session.took.count() << " ms"
              << (unknown.empty() ? "" : "\nnot served: " + unknown) << "\n";
}

}  // namespace
