#include "usage/copilot_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "detection/detectors/catalogue.h"
#include "usage/enrichment.h"
#include "usage/usage_slice.h"
#include "support/temp_home_settings.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::detection;
using kestrova::usage::copilot_sessions;
using kestrova::testing::ScopedTz;
using kestrova::testing::TempDir;
using kestrova::testing::local_iso;
using namespace kestrova::util::literals;
using util::Json;

namespace {

// A temp HOME whose default session-state folder the settings point at.
struct Home : kestrova::testing::LogHome {
    std::string state(const std::string& rel = "") const {
        return rel.empty() ? s.COPILOT_SESSION_STATE_DIR : s.COPILOT_SESSION_STATE_DIR + "/" + rel;
    }
    std::vector<Json> read(const std::string& since = "2026-08-01", const std::string& until = "2026-09-01") const {
        return copilot_sessions(s, since, until);
    }
};

std::string event(const std::string& type, const std::string& timestamp, const std::string& data,
                  const std::string& extra = "") {
    return R"({"type":")" + type + R"(","timestamp":")" + timestamp + R"(","data":)" + data + extra + "}\n";
}

std::string message(const std::string& timestamp, int tokens, const std::string& request) {
    return event("assistant.message", timestamp,
                 R"({"content":"the answer","reasoningText":"thinking","outputTokens":)" + std::to_string(tokens) +
                     R"(,"requestId":")" + request + R"("})");
}

// One realistic conversation: a start whose model sits on the event itself, a user turn, three
// messages answering two requests, lines written out of time order.
std::string conversation() {
    return event("session.start", "2026-08-25T09:00:00.000Z", R"({"selectedModel":""})",
                 R"(,"selectedModel":"gpt-5")") +
           event("user.message", "2026-08-25T09:00:05.000Z", R"({"content":"please fix it"})") +
           message("2026-08-25T09:00:10.000Z", 10, "req-1") + message("2026-08-25T09:00:20.000Z", 20, "req-1") +
           message("2026-08-25T09:01:00.000Z", 30, "req-2") +
           event("session.start", "2026-08-25T08:59:59.000Z", R"({"selectedModel":"claude-sonnet-4"})");
}

}  // namespace

TEST(CopilotUsage, OneConversationGivesTheEntry) {
    Home h;
    h.copilot("conv-1/events.jsonl", conversation());
    h.copilot("conv-1/workspace.yaml", "id: conv-1\ncwd: /home/u/proj\nsummary: x\n");
    auto entries = h.read();
    ASSERT_EQ(entries.size(), 1u);
    // Every message of a request adds its tokens; the request counts once. The model comes
    // from the first start, off the event itself since data.selectedModel is empty.
    const Json want = Json::parse(R"({
        "sessionId": "conv-1",
        "firstActivity": "2026-08-25T08:59:59.000Z",
        "lastActivity": "2026-08-25T09:01:00.000Z",
        "inputTokens": 0, "cacheReadTokens": 0, "cacheCreationTokens": 0,
        "outputTokens": 60, "totalTokens": 60, "totalCost": null,
        "modelsUsed": ["gpt-5"], "messages": 2, "projectPath": "/home/u/proj"})");
    EXPECT_EQ(entries[0], want);
    EXPECT_EQ(entries[0].dump(), want.dump());  // key order too
}

TEST(CopilotUsage, ModelOfTheStartEvent) {
    struct Case {
        std::string start;  // the session.start line(s)
        Json want;
    } cases[] = {
        {event("session.start", "2026-08-25T09:00:00Z", R"({"selectedModel":"gpt-5"})", R"(,"selectedModel":"x")"),
         Json::array({"gpt-5"})},
        {event("session.start", "2026-08-25T09:00:00Z", R"({})", R"(,"selectedModel":"gpt-5")"), Json::array({"gpt-5"})},
        {event("session.start", "2026-08-25T09:00:00Z", R"({"selectedModel":null})", R"(,"selectedModel":"gpt-5")"),
         Json::array({"gpt-5"})},
        {event("session.start", "2026-08-25T09:00:00Z", R"("not an object")", R"(,"selectedModel":"gpt-5")"),
         Json::array({"gpt-5"})},
        {event("session.start", "2026-08-25T09:00:00Z", R"({"selectedModel":7})"), Json::array()},
        {event("session.start", "2026-08-25T09:00:00Z", R"({"selectedModel":""})"), Json::array()},
        // A start that names no model leaves the next one to name it.
        {event("session.start", "2026-08-25T09:00:00Z", R"({})") +
             event("session.start", "2026-08-25T09:00:01Z", R"({"selectedModel":"o3"})"),
         Json::array({"o3"})},
        // Only a session.start names the model.
        {event("assistant.message", "2026-08-25T09:00:00Z", R"({"selectedModel":"gpt-5"})"), Json::array()},
    };
    for (const auto& c : cases) {
        Home h;
        h.copilot("c/events.jsonl", c.start);
        auto entries = h.read();
        ASSERT_EQ(entries.size(), 1u) << c.start;
        EXPECT_EQ(entries[0]["modelsUsed"], c.want) << c.start;
    }
}

// Windows are of local dates, so a session's day is the local date of its last activity: 23:30
// UTC on 25 August is the 26th in Tokyo and Kiritimati, still the 25th in Los Angeles.
TEST(CopilotUsage, DayIsTheLocalDateOfTheLastActivity) {
    Home h;
    h.copilot("late/events.jsonl", message("2026-08-25T08:00:00.000Z", 5, "r") + message("2026-08-25T23:30:00.000Z", 5, "s"));
    struct Case {
        const char* tz;
        const char* day;
    } cases[] = {{"UTC0", "2026-08-25"}, {"JST-9", "2026-08-26"}, {"PST8", "2026-08-25"}, {"LINT-14", "2026-08-26"}};
    for (const auto& c : cases) {
        ScopedTz zone(c.tz);
        const std::string next = *util::add_days(c.day, 1), before = *util::add_days(c.day, -1);
        EXPECT_EQ(h.read(c.day, next).size(), 1u) << c.tz;
        EXPECT_TRUE(h.read(next, *util::add_days(next, 1)).empty()) << c.tz;
        EXPECT_TRUE(h.read(before, c.day).empty()) << c.tz << ": until is exclusive";
    }
}

TEST(CopilotUsage, WindowTestsTheLastActivityOnly) {
    Home h;
    // Started before the window, last active inside it.
    const std::string first = local_iso("2026-08-20"_day, 10), last = local_iso("2026-08-25"_day, 10);
    h.copilot("long/events.jsonl", message(first, 1, "a") + message(last, 1, "b"));
    // Last timestamp is not a date: never in any window.
    h.copilot("odd/events.jsonl", message(last, 1, "a") + message("later", 1, "b"));
    auto entries = h.read("2026-08-25", "2026-08-26");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["sessionId"], "long");
    EXPECT_EQ(entries[0]["firstActivity"], first);
    EXPECT_TRUE(h.read("2026-08-20", "2026-08-21").empty());
}

TEST(CopilotUsage, WorkspaceCwd) {
    struct Case {
        std::optional<std::string> yaml;
        Json want;
    } cases[] = {
        {"cwd: /home/u/proj\n", "/home/u/proj"},
        {"id: x\ncwd:/home/u/proj  \r\nother: y\n", "/home/u/proj"},
        {"cwd: /home/u/a: b\n", "/home/u/a: b"},               // text after the first ":"
        {"cwd: \"/home/u/quoted\"\n", "\"/home/u/quoted\""},  // no YAML parsing
        {"  cwd: /home/u/indented\n", nullptr},
        {"\tcwd: /home/u/indented\n", nullptr},
        {"cwd:   \ncwd: /home/u/second\n", nullptr},  // the first cwd line decides
        {"workdir: /home/u/proj\n", nullptr},
        {"cwd: /home/u/\xff\xfe\n", nullptr},  // not text
        {"", nullptr},
        {std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        Home h;
        h.copilot("c/events.jsonl", message("2026-08-25T10:00:00Z", 1, "r"));
        if (c.yaml) h.copilot("c/workspace.yaml", *c.yaml);
        auto entries = h.read();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]["projectPath"], c.want) << c.yaml.value_or("(no file)");
    }
}

TEST(CopilotUsage, WhatIsNotAConversationIsPassedOver) {
    Home h;
    h.copilot("only-workspace/workspace.yaml", "cwd: /home/u/proj\n");
    h.copilot("no-timestamps/events.jsonl", R"({"type":"assistant.message","data":{"outputTokens":5,"requestId":"r"}})" "\n");
    h.copilot("empty/events.jsonl", "");
    std::filesystem::create_directories(h.state("events-is-a-folder/events.jsonl"));
    std::filesystem::create_directories(h.state("fifo"));
    ASSERT_EQ(::mkfifo(h.state("fifo/events.jsonl").c_str(), 0600), 0);  // would block a blind open
    h.copilot("top-level-file", message("2026-08-25T10:00:00Z", 1, "r"));
    h.copilot("top-level.jsonl", message("2026-08-25T10:00:00Z", 1, "r"));
    h.copilot("real/events.jsonl", message("2026-08-25T10:00:00Z", 7, "r"));
    auto entries = h.read();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["sessionId"], "real");
    EXPECT_EQ(entries[0]["outputTokens"], 7);

    Home missing;
    EXPECT_TRUE(missing.read().empty());
    Home root_is_file;
    root_is_file.tmp.write(".copilot/session-state", "not a folder");
    EXPECT_TRUE(root_is_file.read().empty());
}

TEST(CopilotUsage, BadLinesArePassedOver) {
    Home h;
    h.copilot("c/events.jsonl",
            message("2026-08-25T10:00:00Z", 10, "r1") +
                "not json at all\n"
                "[1, 2, 3]\n"
                "\"a string\"\n"
                "\n"
                // Valid object with more after it.
                R"({"type":"assistant.message","timestamp":"2026-08-25T22:00:00Z","data":{"outputTokens":100,"requestId":"x1"}} {})" "\n"
                // Not UTF-8.
                R"({"type":"assistant.message","timestamp":"2026-08-25T22:00:01Z","data":{"outputTokens":100,"requestId":"x2","content":")" "\xff" R"("}})" "\n"
                // Counts that are not whole numbers in range add nothing; their requests still count.
                R"({"type":"assistant.message","timestamp":"2026-08-25T10:00:01Z","data":{"outputTokens":"5","requestId":"r2"}})" "\n"
                R"({"type":"assistant.message","timestamp":"2026-08-25T10:00:02Z","data":{"outputTokens":2.5,"requestId":"r3"}})" "\n"
                R"({"type":"assistant.message","timestamp":"2026-08-25T10:00:03Z","data":{"outputTokens":-4,"requestId":"r4"}})" "\n"
                R"({"type":"assistant.message","timestamp":"2026-08-25T10:00:04Z","data":{"outputTokens":3,"requestId":42}})" "\n"
                R"({"type":7,"timestamp":"2026-08-25T10:00:05Z","data":{"outputTokens":100,"requestId":"x3"}})" "\n" +
                message("2026-08-25T10:00:06Z", 20, "r1") +
                // Copilot still writing: the half line's tokens and later timestamp must not count.
                R"({"type":"assistant.message","timestamp":"2026-08-25T23:59:00Z","data":{"outputTokens":500,"requestId":"x4")");
    auto entries = h.read();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["outputTokens"], 33);
    EXPECT_EQ(entries[0]["totalTokens"], 33);
    EXPECT_EQ(entries[0]["messages"], 4);  // r1, r2, r3, r4
    EXPECT_EQ(entries[0]["firstActivity"], "2026-08-25T10:00:00Z");
    EXPECT_EQ(entries[0]["lastActivity"], "2026-08-25T10:00:06Z");
}

TEST(CopilotUsage, ConversationsInDirectoryOrder) {
    Home h;
    for (const char* id : {"b", "a", "c", "d"}) h.copilot(std::string(id) + "/events.jsonl", message("2026-08-25T10:00:00Z", 1, "r"));
    std::vector<Json> listed;
    for (const auto& e : std::filesystem::directory_iterator(h.state())) listed.push_back(e.path().filename().string());
    std::vector<Json> read;
    for (const auto& e : h.read()) read.push_back(e["sessionId"]);
    EXPECT_EQ(read, listed);
}

TEST(CopilotUsage, DatesThatAreNotDatesAreACallerError) {
    Home h;
    for (auto [since, until] : {std::pair{"2026-08-25", "tomorrow"}, {"", "2026-08-26"}, {"2026-8-25", "2026-08-26"},
                                {"2026-02-30", "2026-03-01"}})
        EXPECT_THROW(copilot_sessions(h.s, since, until), std::invalid_argument) << since << " " << until;
}

// The conversation list and the day slices read one log by one rule: several messages of one
// request are separate model calls, each billed for its own output, so the total is every
// message's output and equals the sum of its days.
TEST(CopilotUsage, SessionTotalIsTheSumOfItsDaySlices) {
    ScopedTz zone("UTC0");
    Home h;
    h.copilot("multi/events.jsonl",
            event("session.start", "2026-08-24T22:00:00Z", R"({"selectedModel":"gpt-5"})") +
                message("2026-08-24T22:10:00Z", 40, "req-1") + message("2026-08-24T22:11:00Z", 60, "req-1") +
                message("2026-08-25T09:00:00Z", 30, "req-2") + message("2026-08-25T09:00:30Z", 50, "req-2") +
                message("2026-08-25T09:01:00Z", 20, "req-2") + message("2026-08-26T08:00:00Z", 7, "req-3"));
    auto entries = copilot_sessions(h.s, "2026-08-26", "2026-08-27");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["outputTokens"], 207);
    EXPECT_EQ(entries[0]["messages"], 3);

    struct Day {
        const char* since;
        const char* until;
        std::int64_t tokens;
    } days[] = {{"2026-08-24", "2026-08-25", 100}, {"2026-08-25", "2026-08-26", 100}, {"2026-08-26", "2026-08-27", 7}};
    std::int64_t sum = 0;
    for (const auto& d : days) {
        auto slice = usage::slice_usage(h.s, "copilot-local", "multi", d.since, d.until);
        ASSERT_TRUE(slice.has_value()) << d.since;
        EXPECT_EQ(slice->window_total, d.tokens) << d.since;
        EXPECT_EQ(slice->lifetime_total, entries[0]["totalTokens"].get<std::int64_t>()) << d.since;
        sum += slice->window_total;
    }
    EXPECT_EQ(sum, entries[0]["totalTokens"].get<std::int64_t>());
}

TEST(CopilotUsage, BothCopilotDetectorsHaveTheReader) {
    kestrova::testing::TempHome home;
    std::vector<std::string> readers;
    for (const auto& d : make_catalogue(home.s)) {
        auto* reader = dynamic_cast<const LocalUsageReader*>(d.get());
        if (!reader) continue;
        readers.emplace_back(d->tool_name());
        EXPECT_EQ(reader->usage_slice_slug(), "copilot-local");
    }
    EXPECT_EQ(readers, (std::vector<std::string>{"GitHub Copilot CLI", "Copilot Desktop"}));

    // The CLI detector is still the generic rule with its catalogue row.
    CopilotCliDetector cli(std::make_shared<const kestrova::config::Settings>(home.s));
    EXPECT_EQ(cli.ccusage_slug(), std::optional<std::string_view>("copilot"));
    ProcessInfo proc(1234, 1, "copilot", std::nullopt, {"copilot"}, 0, std::nullopt);
    EXPECT_TRUE(cli.matches(proc));

    Home h;
    h.copilot("conv-1/events.jsonl", message(local_iso("2026-08-25"_day, 9), 60, "req-1"));
    // The usage layer reads a catalogue detector's conversations with the settings it is given.
    for (const auto& d : make_catalogue(h.s)) {
        auto* reader = dynamic_cast<const LocalUsageReader*>(d.get());
        if (!reader) continue;
        auto entries = usage::local_usage_sessions(h.s, *reader, "2026-08-25", "2026-08-26");
        ASSERT_EQ(entries.size(), 1u) << d->tool_name();
        EXPECT_EQ(entries[0]["outputTokens"], 60);
        EXPECT_TRUE(usage::local_usage_sessions(h.s, *reader, "2026-08-26", "2026-08-27").empty());
        // Asked directly, a detector without an attached reader says so rather than reading
        // some other folder.
        EXPECT_THROW(reader->local_usage_sessions("2026-08-25", "2026-08-26"), std::logic_error);
    }

    // A reader function attached to the capability is what it answers with.
    auto attached = [&](std::string_view since, std::string_view until) { return copilot_sessions(h.s, since, until); };
    const auto shared = std::make_shared<const kestrova::config::Settings>(h.s);
    std::vector<std::shared_ptr<BaseDetector>> detectors = {std::make_shared<CopilotCliDetector>(shared, attached),
                                                            std::make_shared<CopilotDesktopDetector>(shared, attached)};
    for (const auto& d : detectors) {
        auto* reader = dynamic_cast<const LocalUsageReader*>(d.get());
        ASSERT_NE(reader, nullptr) << d->tool_name();
        auto entries = reader->local_usage_sessions("2026-08-25", "2026-08-26");
        ASSERT_EQ(entries.size(), 1u) << d->tool_name();
        EXPECT_EQ(entries[0]["outputTokens"], 60);
    }
}

namespace {

// The events Copilot 1.0.102 writes for one model call: a usage record, a message without
// outputTokens, and at the end a shutdown summary of the same call.
std::string usage_record(const std::string& timestamp, const std::string& model, int input, int output, int cache_read,
                         int cache_write) {
    return event("session.usage_record", timestamp,
                 R"({"usage":{"model":")" + model + R"(","inputTokens":)" + std::to_string(input) +
                     R"(,"outputTokens":)" + std::to_string(output) + R"(,"cacheReadTokens":)" +
                     std::to_string(cache_read) + R"(,"cacheWriteTokens":)" + std::to_string(cache_write) +
                     R"(,"cost":0,"apiCallId":"chatcmpl-1","accounting":{"sequence":1}}})");
}
std::string shutdown(const std::string& timestamp, const std::string& metrics) {
    return event("session.shutdown", timestamp,
                 R"({"shutdownType":"routine","accountingSnapshot":{"modelMetrics":{}},"modelMetrics":)" + metrics + "}");
}
const std::string NEW_MESSAGE = event("assistant.message", "2026-08-25T09:00:02.669Z",
                                      R"({"messageId":"m1","content":"Done.","model":"gpt-4o","interactionId":"i-1","apiCallId":"c1"})");

}  // namespace

TEST(CopilotUsage, CurrentFormatFiguresFromUsageRecordsElseTheShutdown) {
    const std::string start = event("session.start", "2026-08-25T09:00:00.000Z", R"({"selectedModel":"gpt-4o"})");
    const std::string metrics =
        R"({"gpt-4o":{"requests":{"count":2,"cost":0},"usage":{"inputTokens":3000,"outputTokens":500,"cacheReadTokens":100,"cacheWriteTokens":7}},)"
        R"("gpt-5-mini":{"requests":{"count":1,"cost":0},"usage":{"inputTokens":50,"outputTokens":5,"cacheReadTokens":0,"cacheWriteTokens":0}}})";
    struct Case {
        const char* label;
        std::string events;
        std::int64_t input, output, cache_read, cache_write;
        std::vector<std::string> models;
    } cases[] = {
        {"usage records, the shutdown repeating them is not added again",
         start + usage_record("2026-08-25T09:00:01.000Z", "gpt-4o", 1000, 200, 100, 7) + NEW_MESSAGE +
             usage_record("2026-08-25T09:00:05.000Z", "gpt-4o", 2000, 300, 0, 0) +
             usage_record("2026-08-25T09:00:06.000Z", "gpt-5-mini", 50, 5, 0, 0) + shutdown("2026-08-25T09:00:09.000Z", metrics),
         3050, 505, 100, 7, {"gpt-4o", "gpt-5-mini"}},
        {"no usage records (still open, or written before them): the shutdown summary",
         start + NEW_MESSAGE + shutdown("2026-08-25T09:00:09.000Z", metrics), 3050, 505, 100, 7, {"gpt-4o", "gpt-5-mini"}},
        {"neither: nothing, and the start's model", start + NEW_MESSAGE, 0, 0, 0, 0, {"gpt-4o"}},
        {"a record with a count that is no count is passed over",
         start + usage_record("2026-08-25T09:00:01.000Z", "gpt-4o", 1000, 200, 0, 0) +
             event("session.usage_record", "2026-08-25T09:00:02.000Z", R"({"usage":{"model":"gpt-4o","inputTokens":-5}})"),
         1000, 200, 0, 0, {"gpt-4o"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Home h;
        h.copilot("c/events.jsonl", c.events);
        auto entries = h.read();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]["inputTokens"], c.input);
        EXPECT_EQ(entries[0]["outputTokens"], c.output);
        EXPECT_EQ(entries[0]["cacheReadTokens"], c.cache_read);
        EXPECT_EQ(entries[0]["cacheCreationTokens"], c.cache_write);
        EXPECT_EQ(entries[0]["totalTokens"], c.input + c.output + c.cache_read + c.cache_write);
        EXPECT_EQ(entries[0]["modelsUsed"], Json(c.models));
        EXPECT_TRUE(entries[0]["totalCost"].is_null());
        // One user request, named by its interaction id.
        EXPECT_EQ(entries[0]["messages"], c.events.find(NEW_MESSAGE) != std::string::npos ? 1 : 0);
        // The day slices read the same records (a conversation without any has no slice).
        if (c.input + c.output == 0) continue;
        auto slice = usage::slice_usage(h.s, "copilot-local", "c", "2026-08-25", "2026-08-26");
        ASSERT_TRUE(slice.has_value());
        EXPECT_EQ(slice->lifetime_total, entries[0]["totalTokens"].get<std::int64_t>());
    }
}
