#include "browser/native_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "support/host_process.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::browser;
namespace fs = std::filesystem;
using util::Json;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> reports_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& n : names_in(dir))
        if (n.ends_with(".json")) out.push_back(n);
    return out;
}

Json base(const char* event = "usage_update") { return {{"event", event}, {"tool", "ChatGPT"}, {"external_id", "tab-1"}}; }

}  // namespace

TEST(CheckReport, KeepsOnlyTheReportKeysOfTheirKind) {
    struct Case {
        const char* label;
        std::string message;
        std::optional<Json> want;  // nullopt: refused
        const char* error_part = "";
    };
    Json full = {{"event", "session_ended"}, {"tool", "ChatGPT"}, {"external_id", "tab-1"},
                 {"timestamp", "2026-07-15T10:00:00+00:00"}, {"host", "chatgpt.com"}, {"browser", "Chromium"},
                 {"tier", "plus"}, {"tokens_input", 1}, {"tokens_output", 2}, {"tokens_cache_read", 3},
                 {"tokens_cache_creation", 4}, {"tokens_total", nullptr}, {"cost_usd", 0.5}, {"messages", 6},
                 {"api_equivalent_usd", 1}, {"models", {"a", "b"}}};
    Json extra = base();
    extra["prompt"] = "tell me a secret";
    extra["url"] = "https://chatgpt.com/c/123";
    extra["tokens_total"] = 5;
    Case cases[] = {
        {"every key kept in order", full.dump(), full},
        {"extra fields dropped", extra.dump(), Json{{"event", "usage_update"}, {"tool", "ChatGPT"}, {"external_id", "tab-1"}, {"tokens_total", 5}}},
        {"not JSON", "{\"event\": ", std::nullopt, "JSON"},
        {"invalid UTF-8", "{\"event\": \"usage_update\", \"tool\": \"\xff\"}", std::nullopt, "JSON"},
        {"not an object", "[1]", std::nullopt, "object"},
        {"unknown event", Json{{"event", "tab_closed"}, {"tool", "x"}, {"external_id", "y"}}.dump(), std::nullopt, "event"},
        {"missing tool", Json{{"event", "usage_update"}, {"external_id", "y"}}.dump(), std::nullopt, "tool"},
        {"empty external id", Json{{"event", "usage_update"}, {"tool", "x"}, {"external_id", ""}}.dump(), std::nullopt, "external_id"},
        {"count as text", [] { auto j = base(); j["tokens_input"] = "12"; return j.dump(); }(), std::nullopt, "tokens_input"},
        {"negative count", [] { auto j = base(); j["messages"] = -1; return j.dump(); }(), std::nullopt, "messages"},
        {"fractional count", [] { auto j = base(); j["tokens_total"] = 1.5; return j.dump(); }(), std::nullopt, "tokens_total"},
        {"amount as list", [] { auto j = base(); j["cost_usd"] = Json::array({1}); return j.dump(); }(), std::nullopt, "cost_usd"},
        // Numbers no report may carry: one would turn every total it joins into nonsense.
        {"huge amount", R"({"event": "usage_update", "tool": "ChatGPT", "external_id": "tab-1", "cost_usd": 1e308})", std::nullopt, "cost_usd"},
        {"amount past a million", [] { auto j = base(); j["api_equivalent_usd"] = 1000000.5; return j.dump(); }(), std::nullopt, "api_equivalent_usd"},
        {"negative amount", [] { auto j = base(); j["cost_usd"] = -0.01; return j.dump(); }(), std::nullopt, "cost_usd"},
        {"count past 1e12", [] { auto j = base(); j["tokens_output"] = 1000000000001; return j.dump(); }(), std::nullopt, "tokens_output"},
        {"count past int64", R"({"event": "usage_update", "tool": "ChatGPT", "external_id": "tab-1", "tokens_input": 18446744073709551615})", std::nullopt, "tokens_input"},
        {"stamp before 1970", [] { auto j = base(); j["timestamp"] = "1969-12-31T23:59:59+00:00"; return j.dump(); }(), std::nullopt, "timestamp"},
        {"bounds themselves kept", [] { auto j = base(); j["tokens_input"] = 1000000000000; j["cost_usd"] = 1000000; j["timestamp"] = "9999-12-31T23:59:59+00:00"; return j.dump(); }(),
         Json{{"event", "usage_update"}, {"tool", "ChatGPT"}, {"external_id", "tab-1"}, {"timestamp", "9999-12-31T23:59:59+00:00"}, {"tokens_input", 1000000000000}, {"cost_usd", 1000000}}},
        {"host as number", [] { auto j = base("session_started"); j["host"] = 7; return j.dump(); }(), std::nullopt, "host"},
        {"models with a number", [] { auto j = base(); j["models"] = Json::array({"a", 1}); return j.dump(); }(), std::nullopt, "models"},
    };
    for (const auto& c : cases) {
        auto got = check_report(c.message);
        if (c.want) {
            ASSERT_TRUE(got.report) << c.label << ": " << got.error;
            EXPECT_EQ(got.report->dump(), c.want->dump()) << c.label;
        } else {
            EXPECT_FALSE(got.report) << c.label;
            EXPECT_NE(got.error.find(c.error_part), std::string::npos) << c.label << ": " << got.error;
        }
    }
}

TEST(SpoolWriter, NamesFollowTheOrderOfWritingAcrossWritersAndRestarts) {
    kestrova::testing::TempDir dir;
    fs::path spool = dir.path() / "spool";
    std::vector<std::string> written;
    for (int run = 0; run < 3; ++run) {
        SpoolWriter w(spool.string());  // a restarted host
        for (int i = 0; i < 5; ++i) written.push_back(w.write(Json{{"n", run * 5 + i}}));
    }
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
    EXPECT_EQ(std::set<std::string>(written.begin(), written.end()).size(), written.size());
    auto names = reports_in(spool);
    ASSERT_EQ(names, written);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(Json::parse(kestrova::testing::read_file(spool / names[i]))["n"], i) << names[i];
    // Only the lock is left beside the reports: no temporary file.
    EXPECT_EQ(names_in(spool).size(), names.size() + 1);

    // Several writers at once: every name distinct, each writer's own names rising.
    constexpr int WRITERS = 4, EACH = 200;
    std::vector<std::vector<std::string>> per(WRITERS);
    std::vector<std::thread> threads;
    for (int t = 0; t < WRITERS; ++t)
        threads.emplace_back([&, t] {
            SpoolWriter w(spool.string());
            for (int i = 0; i < EACH; ++i) per[t].push_back(w.write(Json{{"t", t}, {"i", i}}));
        });
    for (auto& th : threads) th.join();
    std::set<std::string> all(written.begin(), written.end());
    for (const auto& names_of : per) {
        EXPECT_TRUE(std::is_sorted(names_of.begin(), names_of.end()));
        all.insert(names_of.begin(), names_of.end());
    }
    EXPECT_EQ(all.size(), written.size() + WRITERS * EACH);
    EXPECT_EQ(reports_in(spool).size(), all.size());
}

TEST(NativeHost, AnswersEachFrameAndWritesValidReports) {
    kestrova::testing::TempDir dir;
    fs::path spool = dir.path() / "spool";
    kestrova::testing::HostProcess host(KESTROVA_NATIVE_HOST_BIN, {{"HOME", dir.str()}, {"KESTROVA_BROWSER_SPOOL", spool.string()}});
    ASSERT_TRUE(host.running());
    EXPECT_EQ(host.ask(base().dump()), R"({"ok":true})");
    auto bad = host.ask("{\"event\": \"usage_update\"}");
    ASSERT_TRUE(bad);
    EXPECT_EQ(Json::parse(*bad)["ok"], false);
    EXPECT_NE(Json::parse(*bad)["error"].get<std::string>().find("tool"), std::string::npos);
    // So is one nested past the limit.
    auto deep = host.ask("{\"event\":" + std::string(50000, '[') + std::string(50000, ']') + "}");
    ASSERT_TRUE(deep);
    EXPECT_EQ(Json::parse(*deep)["ok"], false);
    // An empty message is a message, not the end.
    EXPECT_EQ(Json::parse(host.ask("").value_or("{}")).value("ok", true), false);
    EXPECT_EQ(host.ask(base("session_ended").dump()), R"({"ok":true})");
    host.close_input();
    EXPECT_EQ(host.wait(), 0);
    auto names = reports_in(spool);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(Json::parse(kestrova::testing::read_file(spool / names[1]))["event"], "session_ended");
}

TEST(NativeHost, FramesThatCannotBeReadEndTheHostAndLeaveNoReport) {
    struct Case {
        const char* label;
        std::string bytes;
        bool answered;  // an error answer comes back before the host ends
    };
    auto length_only = [](std::uint32_t n) {
        std::string s(4, '\0');
        std::memcpy(s.data(), &n, 4);
        return s;
    };
    const std::string good = base().dump();
    Case cases[] = {
        {"length past the end of input", length_only(500) + good, true},
        {"over 1 MiB", length_only(1024 * 1024 + 1) + std::string(64, ' '), true},
        {"length cut short", std::string("\x05\x00", 2), true},
    };
    for (const auto& c : cases) {
        kestrova::testing::TempDir dir;
        fs::path spool = dir.path() / "spool";
        kestrova::testing::HostProcess host(KESTROVA_NATIVE_HOST_BIN, {{"HOME", dir.str()}, {"KESTROVA_BROWSER_SPOOL", spool.string()}});
        ASSERT_TRUE(host.send_raw(c.bytes)) << c.label;
        host.close_input();
        auto reply = host.answer();
        ASSERT_EQ(reply.has_value(), c.answered) << c.label;
        if (reply) {
            EXPECT_EQ(Json::parse(*reply)["ok"], false) << c.label << ": " << *reply;
        }
        EXPECT_EQ(host.wait(), 1) << c.label;
        if (fs::exists(spool)) {
            EXPECT_TRUE(reports_in(spool).empty()) << c.label;
        }
    }
    // Exactly 1 MiB is allowed (and refused only as a report).
    kestrova::testing::TempDir dir;
    kestrova::testing::HostProcess host(KESTROVA_NATIVE_HOST_BIN, {{"HOME", dir.str()}, {"KESTROVA_BROWSER_SPOOL", dir.str("spool")}});
    auto big = base();
    big["padding"] = std::string(MAX_MESSAGE_BYTES - base().dump().size() - 13, 'x');
    ASSERT_EQ(big.dump().size(), MAX_MESSAGE_BYTES);
    EXPECT_EQ(host.ask(big.dump()), R"({"ok":true})");
    auto names = reports_in(dir.path() / "spool");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(kestrova::testing::read_file(dir.path() / "spool" / names[0]).find("xxx"), std::string::npos);
}
