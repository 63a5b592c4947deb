/*
 * Checks the code that turns the local logs of coding assistants into token counts, weights and
 * day slices. The helpers build log lines in each tool's shape, a temporary home folder holds them
 * at the paths the readers search, and the assertions compare the resulting records or slices with
 * hand-worked totals. Most tests set a time zone first, because a record's day is its local day
 * and so changes with the zone. The later tests change, cut or replace a log between two calls in
 * one process, so they also cover what is kept from an earlier read.
 */
#include "usage/usage_slice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/temp_home_settings.h"
#include "support/test_support.h"
#include "util/json_lines.h"

using namespace kestrova;
using namespace kestrova::usage;
using kestrova::testing::ScopedTz;
using kestrova::testing::TempDir;
using util::Json;

namespace {

using Home = kestrova::testing::LogHome;

// One assistant line as Claude Code writes it (compact JSON, one line per content block).
std::string claude_line(const std::string& ts, Json msg_id, Json req_id, const std::string& model, Json usage) {
    Json line = {{"parentUuid", nullptr}, {"isSidechain", false}, {"userType", "external"}, {"cwd", "/home/u/proj"},
                 {"sessionId", "s"},      {"version", "1.0.0"}};
    // The kernel test uses this text as a marker and swaps it for awkward bytes. If the wording
    // changes here, that swap finds nothing and the test runs on ordinary lines.
    Json message = {{"type", "message"}, {"role", "assistant"}, {"model", model},
                    {"content", Json::array({{{"type", "text"}, {"text", "usage is fine"}}})}};
    // A null id leaves the key out altogether instead of writing a null, which gives the reader a
    // reply that it cannot match with another line.
    if (!msg_id.is_null()) message["id"] = msg_id;
    message["usage"] = usage;
    line["message"] = message;
    if (!req_id.is_null()) line["requestId"] = req_id;
    line["type"] = "assistant";
    line["timestamp"] = ts;
    return line.dump() + "\n";
}

// Changes the first match only, and returns the text as it was when there is no match. Edits are
// made after the JSON is dumped, so they can put in wrong types, raw escapes or broken bytes that
// the JSON builder would not write itself.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// The cache creation figure here is the flat total. Tests that need the one-hour and five-minute
// parts add a "cache_creation" object next to it.
Json usage_of(long long in, long long out, long long cache_read = 0, long long cache_creation = 0) {
    return {{"input_tokens", in},
            {"cache_creation_input_tokens", cache_creation},
            {"cache_read_input_tokens", cache_read},
            {"output_tokens", out}};
}

std::string user_line(const std::string& ts) {
    return Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "how is my usage?"}}}, {"timestamp", ts}}
               .dump() +
           "\n";
}

// Takes running totals for the session, not the amounts of one turn. The same figures are also
// written as the last usage, so a reader that added those up would give other results than the
// differences the tests expect. Cached input is part of the input, so the total is input plus
// output.
std::string codex_token_line(const std::string& ts, long long in, long long cached, long long out,
                             long long cache_write = 0) {
    Json total = {{"input_tokens", in}, {"cached_input_tokens", cached}, {"output_tokens", out},
                  {"reasoning_output_tokens", 0}, {"total_tokens", in + out}};
    // The key is written for a nonzero count only, so most lines also show that its absence reads
    // as zero.
    if (cache_write) total["cache_write_input_tokens"] = cache_write;
    return Json{{"timestamp", ts},
                {"type", "event_msg"},
                {"payload", {{"type", "token_count"}, {"info", {{"total_token_usage", total}, {"last_token_usage", total}}}}}}
               .dump() +
           "\n";
}

// Carries no token counts, so a rollout made of this line alone opens and parses but yields no
// records.
std::string codex_meta(const std::string& ts, const std::string& originator, const std::string& cwd) {
    return Json{{"timestamp", ts},
                {"type", "session_meta"},
                {"payload", {{"id", "x"}, {"timestamp", ts}, {"cwd", cwd}, {"originator", originator}}}}
               .dump() +
           "\n";
}

// Names the model for token lines that follow it, since those lines carry no model of their own.
std::string codex_model(const std::string& ts, const std::string& model) {
    return Json{{"timestamp", ts}, {"type", "turn_context"}, {"payload", {{"cwd", "/p"}, {"model", model}}}}.dump() + "\n";
}

// Reports a failed read without stopping, then hands back an empty list. The caller's own size
// assertion then ends the test before anything is indexed.
std::vector<Record> records(const Home& h, const std::string& slug, const std::string& id) {
    auto r = detail::read_records(h.s, slug, id);
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<Record>{});
}

// The arguments are positional: fresh input, output, cache reads, one-hour cache writes,
// five-minute cache writes. Swapping the last two would still compile but change the expected
// weight, as the two are charged at different rates.
BilledTokens counts(long long in, long long out, long long cr = 0, long long w1 = 0, long long w5 = 0) {
    return BilledTokens{in, out, cr, w1, w5};
}

// The zone strings are in POSIX form, where the sign is reversed: "JST-9" is nine hours ahead of
// UTC and "EST5" five hours behind. So 23:30Z becomes 08:30 the next day in the first, while
// 03:30Z on the 21st becomes 22:30 on the 20th in the second. An offset in the timestamp is
// applied before the local zone: 23:30-05:00 is 04:30Z the next day.
TEST(LocalDate, HonoursTheLocalZoneAndTheTimestampsOwnOffset) {
    struct Case {
        const char* tz;
        const char* ts;
        std::optional<std::string> date;
    } cases[] = {
        {"JST-9", "2026-12-20T23:30:00Z", "2026-12-21"},          // east of UTC: next day
        {"EST5", "2026-12-20T23:30:00Z", "2026-12-20"},           // west of UTC: same day
        {"EST5", "2026-12-21T03:30:00.123456Z", "2026-12-20"},
        {"UTC0", "2026-12-20T23:30:00-05:00", "2026-12-21"},
        {"JST-9", "2026-12-20T23:30:00", "2026-12-20"},           // no offset: local already
        {"UTC0", "2026-12-20", "2026-12-20"},
        {"UTC0", "", std::nullopt},
        {"UTC0", "yesterday", std::nullopt},
        {"UTC0", "2026-13-01T00:00:00Z", std::nullopt},
        {"UTC0", "2026-12-31T23:30:00-05:00", "2027-01-01"},      // into the next year
        {"JST-9", "9999-12-31T23:30:00Z", std::nullopt},         // a day past 9999-12-31 has no text
        {"UTC0", "1970-01-01T00:00:00Z", "1970-01-01"},           // the shared bounds: 1970 to 9999
        {"UTC0", "1969-12-31T23:59:59Z", std::nullopt},
        {"UTC0", "0001-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        // The zone is set inside the loop, so it is in force before the conversion and ends with
        // its own case.
        ScopedTz tz(c.tz);
        EXPECT_EQ(local_date(std::string_view(c.ts)), c.date) << c.tz << " " << c.ts;
    }
    // A JSON value that is not a string gives no date, the same answer as text that cannot be
    // parsed.
    EXPECT_EQ(local_date(Json(17)), std::nullopt);
    EXPECT_EQ(local_date(Json(nullptr)), std::nullopt);
}

// The expected sums spell out the claude row: input counts 1, output 5, cache reads 0.1, one-hour
// writes 2 and five-minute writes 1.25. For 10 output, 100 read, 10 one-hour and 8 five-minute
// tokens that is 50 + 10 + 20 + 10 = 90.
TEST(Weights, RowsAndReportedWeight) {
    EXPECT_DOUBLE_EQ(weight(counts(1000, 100)), 1500.0);
    EXPECT_DOUBLE_EQ(weight(counts(0, 10, 100, 10, 8), "claude"), 50 + 10 + 20 + 10);
    // Output counts 8 in this row, so ten tokens weigh 80 where the claude row gives 50.
    EXPECT_DOUBLE_EQ(weight(counts(0, 10), "codex"), 80.0);
    EXPECT_DOUBLE_EQ(weight(counts(1, 1, 1, 1, 1), "gemini"), 5.0);
    EXPECT_DOUBLE_EQ(weight(counts(0, 10), "opencode"), 50.0);  // no row: the claude row
    EXPECT_EQ(total(counts(1, 2, 3, 4, 5)), 15);

    // Reported counts give cache creation as one number, so the share says how much of it is
    // charged at the one-hour rate. With 100 tokens and a share of 0.25, 25 are charged at 2 and
    // 75 at 1.25. Absent cache counts are taken as zero, but an absent, null or non-numeric input
    // or output count voids the whole weight.
    struct Case {
        Json counts;
        double share;
        std::optional<double> expected;
    } cases[] = {
        {{{"inputTokens", 1500}, {"outputTokens", 200}}, 0.0, 2500.0},
        {{{"inputTokens", 0}, {"outputTokens", 0}, {"cacheReadTokens", 1000}, {"cacheCreationTokens", 100}},
         0.25,
         100.0 + 100 * 0.25 * 2.0 + 100 * 0.75 * 1.25},
        {{{"inputTokens", 10}, {"outputTokens", nullptr}}, 0.0, std::nullopt},
        {{{"outputTokens", 10}}, 0.0, std::nullopt},
        {{{"inputTokens", "10"}, {"outputTokens", 1}}, 0.0, std::nullopt},
        {Json::array({1, 2}), 0.0, std::nullopt},
        {Json(3), 0.0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = weight_reported(c.counts, c.share, "claude");
        // Presence must agree before the value is read. The fatal assertion stops the test here,
        // so a wrong null is reported as such and the dereference below happens only when both
        // sides hold a number.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.counts.dump();
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.expected) << c.counts.dump();
        }
    }
}

// Six billable lines and one subagent repeat reduce to four records. The three lines of msg_1
// become one with 50 output tokens, the two lines without ids stay apart, and msg_2 comes from the
// subagent. The subagent's copy of msg_1 adds nothing, so repeats are recognised across the files
// of one conversation.
TEST(ClaudeReader, OneRecordPerReplyKeepingTheFullestLineAndReadingSubagents) {
    ScopedTz tz("UTC0");
    Home h;
    std::string main;
    // Three content blocks of one reply; the early ones carry a partial output count.
    main += user_line("2026-12-20T10:00:00.000Z");
    main += claude_line("2026-12-20T10:00:01.000Z", "msg_1", "req_1", "claude-sonnet-4", usage_of(1000, 1));
    main += claude_line("2026-12-20T10:00:02.000Z", "msg_1", "req_1", "claude-sonnet-4", usage_of(1000, 50));
    main += claude_line("2026-12-20T10:00:03.000Z", "msg_1", "req_1", "claude-sonnet-4", usage_of(1000, 50));
    // Lines without either id are never repeats.
    main += claude_line("2026-12-20T11:00:00.000Z", nullptr, nullptr, "claude-sonnet-4", usage_of(7, 1));
    main += claude_line("2026-12-20T11:00:01.000Z", nullptr, nullptr, "claude-sonnet-4", usage_of(7, 1));
    // Not billed.
    main += claude_line("2026-12-20T12:00:00.000Z", "msg_s", "req_s", "<synthetic>", usage_of(5, 5));
    main += claude_line("2026-12-20T12:00:01.000Z", "msg_e", "req_e", "claude-sonnet-4", Json::object());
    // The conversation id is the file's stem. Its subagent logs sit in a folder of the same name
    // beside it, and the project folder is not part of the id.
    h.claude("-home-u-proj/conv.jsonl", main);
    // A subagent repeats one of the parent's replies and adds its own.
    h.claude("-home-u-proj/conv/subagents/agent-1.jsonl",
             claude_line("2026-12-20T10:00:02.000Z", "msg_1", "req_1", "claude-sonnet-4", usage_of(1000, 50)) +
                 claude_line("2026-12-20T10:05:00.000Z", "msg_2", "req_2", "claude-haiku-4", usage_of(30, 3)));
    // A different conversation in another project is not read.
    h.claude("-other/other.jsonl", claude_line("2026-12-20T10:00:00.000Z", "msg_9", "req_9", "m", usage_of(9, 9)));

    auto r = records(h, "claude", "conv");
    // The order checked below is that of first sight, with the conversation's own file ahead of
    // its subagents.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].tokens, counts(1000, 50));
    EXPECT_EQ(r[0].model, "claude-sonnet-4");
    EXPECT_EQ(r[0].date, "2026-12-20");
    EXPECT_EQ(r[1].tokens, counts(7, 1));
    EXPECT_EQ(r[2].tokens, counts(7, 1));
    EXPECT_EQ(r[3].tokens, counts(30, 3));
    EXPECT_EQ(r[3].model, "claude-haiku-4");
}

TEST(ClaudeReader, CacheWriteLifetimesStaySeparate) {
    ScopedTz tz("UTC0");
    Home h;
    // The flat count and the one-hour part are both 100. The result must be 100 one-hour tokens
    // and none for five minutes, not 100 of each.
    Json both = usage_of(1, 1, 0, 100);
    both["cache_creation"] = {{"ephemeral_1h_input_tokens", 100}};
    Json split = usage_of(1, 1, 0, 70);
    split["cache_creation"] = {{"ephemeral_1h_input_tokens", 30}, {"ephemeral_5m_input_tokens", 40}};
    // The object is there but names no lifetime, so the flat count of 25 is charged as five-minute
    // writes.
    Json empty_object = usage_of(1, 1, 0, 25);
    empty_object["cache_creation"] = Json::object();
    h.claude("p/c.jsonl", claude_line("2026-12-20T10:00:00Z", "a", "1", "m", both) +
                              claude_line("2026-12-20T10:00:00Z", "b", "2", "m", split) +
                              claude_line("2026-12-20T10:00:00Z", "c", "3", "m", empty_object));
    auto r = records(h, "claude", "c");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].tokens, counts(1, 1, 0, 100, 0));
    EXPECT_EQ(r[1].tokens, counts(1, 1, 0, 30, 40));
    EXPECT_EQ(r[2].tokens, counts(1, 1, 0, 0, 25));
}

// Each bad line has an id pair of its own. If one were accepted it would show up as a second
// record and could not hide as a repeat of the good reply.
TEST(ClaudeReader, PassesOverLinesItCannotTrust) {
    ScopedTz tz("UTC0");
    Home h;
    const std::string good = claude_line("2026-12-20T10:00:00Z", "ok", "ok", "m", usage_of(100, 10));
    // The numeric cases cover a string, a fraction, a negative, a value too large for 64 bits, and
    // one that fits in 64 bits but is still refused as a count. One bad counter drops the whole
    // line; the valid input count beside it is not kept.
    std::vector<std::string> bad = {
        "{\"message\":{\"id\":\"cut\",\"model\":\"m\",\"usage\":{\"input_tokens\":5,\"output_tok",  // cut short
        "[\"usage\",1]",                                                                             // not an object
        "\"usage\"",
        replaced(claude_line("2026-12-20T10:00:00Z", "utf", "utf", "mXX", usage_of(5, 5)), "mXX", "m\xff\xfe"),  // invalid UTF-8
        replaced(claude_line("2026-12-20T10:00:00Z", "str", "str", "m", usage_of(5, 5)), "\"output_tokens\":5", "\"output_tokens\":\"5\""),
        replaced(claude_line("2026-12-20T10:00:00Z", "flt", "flt", "m", usage_of(5, 5)), "\"output_tokens\":5", "\"output_tokens\":5.5"),
        replaced(claude_line("2026-12-20T10:00:00Z", "neg", "neg", "m", usage_of(5, 5)), "\"output_tokens\":5", "\"output_tokens\":-5"),
        replaced(claude_line("2026-12-20T10:00:00Z", "big", "big", "m", usage_of(5, 5)), "\"output_tokens\":5", "\"output_tokens\":99999999999999999999999"),
        replaced(claude_line("2026-12-20T10:00:00Z", "huge", "huge", "m", usage_of(5, 5)), "\"output_tokens\":5", "\"output_tokens\":9000000000000000"),
        "{\"message\":\"usage\",\"timestamp\":\"2026-12-20T10:00:00Z\"}",                           // message not an object
        replaced(claude_line("2026-12-20T10:00:00Z", "notime", "notime", "m", usage_of(5, 5)), "2026-12-20T10:00:00Z", "soon"),
        replaced(claude_line("2026-12-20T10:00:00Z", "two", "two", "m", usage_of(5, 5)), "\n", "") + "{\"usage\":1}",  // two documents
        "   ",
        "",
    };
    std::string text = good;
    // Lines made by claude_line already end in a newline and the literals do not, so one is added
    // where it is missing. The emptiness check must come first, because back() on an empty string
    // is undefined.
    for (const auto& b : bad) text += (b.empty() || b.back() != '\n') ? b + "\n" : b;
    // A half-written last line.
    text += claude_line("2026-12-20T10:00:00Z", "half", "half", "m", usage_of(5, 5)).substr(0, 120);
    h.claude("p/c.jsonl", text);

    auto r = records(h, "claude", "c");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tokens, counts(100, 10));

    // A complete last line without its newline is read.
    const std::string last_line = claude_line("2026-12-20T10:00:00Z", "last", "last", "m", usage_of(1, 1));
    // Only the newline is cut off, so the last line is whole JSON. Both replies count, in contrast
    // to the half-written line above, which does not parse.
    h.claude("p/d.jsonl", good + last_line.substr(0, last_line.size() - 1));
    auto last = records(h, "claude", "d");
    EXPECT_EQ(last.size(), 2u);
}

// simdjson finds a line's structure, checks its UTF-8 and unescapes its strings in a kernel
// chosen for the CPU at run time; the records must not depend on which one ran. The lines put
// backslash runs before a quote and bad UTF-8 at every offset of a 64-byte block, and write the
// same reply key once plainly and once escaped.
TEST(ClaudeReader, EveryKernelGivesTheSameRecords) {
    ScopedTz tz("UTC0");
    const std::string ts = "2026-12-20T10:00:00Z";
    const std::vector<std::string> bad_utf8 = {"\xff", "\xc3\x28", "\xe2\x82", "\xed\xa0\x80", "\xf0\x82\x82\xac", "\xf4\x90\x80\x80"};
    std::string text;
    // One pass for each position in a 64-byte block. The filler grows by one byte a pass, which
    // moves the awkward bytes across the block boundary whatever the length of the JSON in front
    // of them.
    for (int off = 0; off < 64; ++off) {
        const std::string id = "k" + std::to_string(off);
        // Seven backslashes then an escaped quote in the reply's text: a kernel that miscounts
        // them ends the string early and sees a "usage" that is not there.
        std::string a = claude_line(ts, id, "r" + id, "op\u00e9", usage_of(10, off + 1));
        // The odd run of backslashes leaves the quote escaped, so the string goes on and the
        // braces after it are still reply text. The count must come from the real usage object,
        // which holds off + 1.
        a = replaced(a, "usage is fine", std::string(static_cast<std::size_t>(off), 'a') + "\\\\\\\\\\\\\\\"usage\\\":{\\\"output_tokens\\\":9}");
        // Bad UTF-8 in the text of a line that is otherwise fine: never a record.
        std::string b = claude_line(ts, "bad" + id, "bad" + id, "op", usage_of(10, 5));
        // The samples are taken in turn, so each one meets ten or eleven of the 64 offsets. They
        // go in after the dump, as raw bytes in the finished line.
        b = replaced(b, "usage is fine", std::string(static_cast<std::size_t>(off), 'b') + bad_utf8[off % bad_utf8.size()] + "z");
        // One reply key written plainly, then escaped with a larger count: one record, the second's.
        std::string d = claude_line(ts, "e" + std::to_string(off), "q" + id, "op\u00e9", usage_of(10, 1));
        std::string c = claude_line(ts, "@" + std::to_string(off), "q" + id, "opX", usage_of(10, 1000 + off));
        c = replaced(replaced(c, "\"@", "\"\\u0065"), "opX", "op\\u00e9");
        // This order fixes the indexes used below: the backslash line gives record 2 * off, the
        // bad line gives none, and the plain and escaped pair share record 2 * off + 1.
        text += a + b + d + c;
    }

    // Puts back the kernel that was in use before the test. It works from a destructor because a
    // failed ASSERT returns early, and later tests would otherwise run on whichever kernel was set
    // last.
    struct Restore {
        std::string name{util::jsonl::kernel()};
        ~Restore() { util::jsonl::use_kernel(name); }
    } restore;
    const auto kernels = util::jsonl::runnable_kernels();
    // The portable kernel must be in the list, so the loop below runs at least once on any
    // machine.
    ASSERT_NE(std::find(kernels.begin(), kernels.end(), "fallback"), kernels.end());
    // An unknown name is refused through the return value, which the loop relies on to tell that a
    // switch took place.
    EXPECT_FALSE(util::jsonl::use_kernel("no-such-kernel"));
    std::vector<Record> expected;
    for (const auto& kernel : kernels) {
        SCOPED_TRACE(kernel);
        ASSERT_TRUE(util::jsonl::use_kernel(kernel));
        EXPECT_EQ(util::jsonl::kernel(), kernel);
        Home h;  // a folder of its own, so nothing read under another kernel is reused
        h.claude("p/c.jsonl", text);
        auto r = records(h, "claude", "c");
        // Two records for each of the 64 offsets. The size must hold before the loop below indexes
        // up to 127.
        ASSERT_EQ(r.size(), 128u);
        for (std::size_t off = 0; off < 64; ++off) {
            EXPECT_EQ(r[2 * off].tokens, counts(10, static_cast<long long>(off) + 1)) << off;
            EXPECT_EQ(r[2 * off + 1].tokens, counts(10, 1000 + static_cast<long long>(off))) << off;
            EXPECT_EQ(r[2 * off].model, "op\u00e9") << off;
            EXPECT_EQ(r[2 * off + 1].model, "op\u00e9") << off;
        }
        // The first kernel's records become the reference for the others. Dates and times have no
        // literal expectation above, so they are compared between kernels here.
        if (expected.empty()) expected = r;
        for (std::size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].date, expected[i].date);
            EXPECT_EQ(r[i].at_us, expected[i].at_us);
        }
    }
}

TEST(Readers, ConversationIdsCannotLeaveTheLogFolders) {
    ScopedTz tz("UTC0");
    Home h;
    // A billable reply inside the window asked for. If one of the ids below reached a copy of it,
    // the call would return a slice and the test would fail.
    const std::string line = claude_line("2026-12-20T10:00:00Z", "x", "x", "m", usage_of(100, 10));
    h.claude("p/ok.jsonl", line);
    h.claude("outside.jsonl", line);             // <projects>/p/../outside.jsonl
    h.tmp.write("secret.jsonl", line);           // above the projects folder
    h.tmp.write(".claude/secret/subagents/a.jsonl", line);
    // The last id is built with an explicit length to keep the zero byte inside it. Without the
    // length the string would end at "ok", which is the name of a real log.
    for (std::string id : {std::string("../outside"), std::string("../../../secret"), std::string(".."), std::string("."),
                           std::string(""), std::string("/etc/passwd"), std::string("p/ok"), std::string("ok\0x", 4)}) {
        EXPECT_EQ(slice_usage(h.s, "claude", id, "2026-12-20", "2026-12-21"), std::nullopt) << id;
    }
    // The same window with a proper id gives a slice, which shows that the refusals above come
    // from the ids and not from the logs or the dates.
    EXPECT_TRUE(slice_usage(h.s, "claude", "ok", "2026-12-20", "2026-12-21").has_value());

    h.codex("sessions/2026/12/20/r.jsonl", codex_token_line("2026-12-20T10:00:00Z", 10, 0, 1));
    h.tmp.write("escape.jsonl", codex_token_line("2026-12-20T10:00:00Z", 10, 0, 1));
    // Codex ids hold dated folders, so a slash alone cannot be the reason to refuse one. What is
    // refused is a parent step anywhere in the path, an absolute path and an empty segment.
    for (std::string id : {"../../escape", "2026/../../../escape", "/abs/path", "2026//12", "2026/12/20/../../../../escape"}) {
        EXPECT_EQ(slice_usage(h.s, "codex", id, "2026-12-20", "2026-12-21"), std::nullopt) << id;
    }
    EXPECT_TRUE(slice_usage(h.s, "codex", "2026/12/20/r", "2026-12-20", "2026-12-21").has_value());

    h.copilot("ok/events.jsonl", "");
    EXPECT_EQ(slice_usage(h.s, "copilot-local", "../ok", "2026-12-20", "2026-12-21"), std::nullopt);
}

// The window includes its first day and excludes its last. Of the five replies, those dated the
// 20th count in the window, and all of them count in the lifetime.
TEST(SliceUsage, SplitsAConversationIntoWindowAndLifetime) {
    ScopedTz tz("UTC0");
    Home h;
    Json cached = usage_of(0, 0, 0, 400);
    cached["cache_creation"] = {{"ephemeral_1h_input_tokens", 100}, {"ephemeral_5m_input_tokens", 300}};
    h.claude("p/c.jsonl", claude_line("2026-12-19T10:00:00Z", "a", "1", "opus", usage_of(1000, 100)) +
                              claude_line("2026-12-20T10:00:00Z", "b", "2", "opus", usage_of(500, 100, 200)) +
                              claude_line("2026-12-20T11:00:00Z", "c", "3", "haiku", usage_of(10, 0)) +
                              claude_line("2026-12-20T12:00:00Z", "z", "9", "zero", usage_of(0, 0)) +
                              claude_line("2026-12-21T10:00:00Z", "d", "4", "sonnet", cached));

    auto s = slice_usage(h.s, "claude", "c", "2026-12-20", "2026-12-21");
    ASSERT_TRUE(s);
    // Input is 500 + 10, with 100 output and 200 cache reads, 810 in all. The reply of the 19th
    // and the cache writes of the 21st appear in the lifetime alone: 1510 + 200 + 200 + 100 + 300
    // = 2310.
    EXPECT_EQ(s->window, counts(510, 100, 200));
    EXPECT_EQ(s->lifetime, counts(1510, 200, 200, 100, 300));
    EXPECT_EQ(s->window_total, 810);
    EXPECT_EQ(s->lifetime_total, 2310);
    EXPECT_DOUBLE_EQ(s->window_weight, 510 + 500 + 20);
    EXPECT_DOUBLE_EQ(s->lifetime_weight, 1510 + 1000 + 20 + 200 + 375);
    // The share is taken over the lifetime, 100 of 400 written tokens. The window has no cache
    // writes at all and could not supply one.
    EXPECT_DOUBLE_EQ(s->cache_write_1h_share, 0.25);
    // The names are sorted, not in log order, and the model whose counts are all zero is left out
    // although its reply falls on the day.
    EXPECT_EQ(s->models_in_window, (std::vector<std::string>{"haiku", "opus"}));
    // 500 input, 100 output at 5 and 200 cache reads at 0.1. The lifetime figure adds the 1000
    // input and 100 output tokens of the 19th.
    EXPECT_DOUBLE_EQ(s->by_model.at("opus").window_weight, 1000 + 20);
    EXPECT_DOUBLE_EQ(s->by_model.at("opus").lifetime_weight, 1500 + 1000 + 20);
    // A model used only outside the window keeps its entry, with a window weight of zero, so at()
    // does not throw.
    EXPECT_DOUBLE_EQ(s->by_model.at("sonnet").window_weight, 0.0);
    EXPECT_EQ(s->fields.input, 510);
    EXPECT_EQ(s->fields.cache_creation, 0);
    EXPECT_EQ(s->fields.total, 810);

    auto all = slice_usage(h.s, "claude", "c", "2026-12-01", "2027-01-01");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->window_total, all->lifetime_total);
    // The reported field joins the two write lifetimes again: 100 + 300.
    EXPECT_EQ(all->fields.cache_creation, 400);

    // Absence covers a day not written with dashes, a tool without a reader here, an unknown
    // conversation and an empty id. Callers get the same empty result for each and cannot tell
    // them apart.
    EXPECT_EQ(slice_usage(h.s, "claude", "c", "20261220", "2026-12-21"), std::nullopt);
    EXPECT_EQ(slice_usage(h.s, "opencode", "c", "2026-12-20", "2026-12-21"), std::nullopt);
    EXPECT_EQ(slice_usage(h.s, "claude", "missing", "2026-12-20", "2026-12-21"), std::nullopt);
    EXPECT_EQ(slice_usage(h.s, "claude", "", "2026-12-20", "2026-12-21"), std::nullopt);

    Home empty;  // no log folders at all
    EXPECT_EQ(slice_usage(empty.s, "claude", "c", "2026-12-20", "2026-12-21"), std::nullopt);
    EXPECT_EQ(slice_usage(empty.s, "gemini", "c", "2026-12-20", "2026-12-21"), std::nullopt);
}

// One log is asked about under two zones. 23:30Z is 08:30 on the 21st nine hours east and 18:30 on
// the 20th five hours west, so a day worked out for the first call must not be reused for the
// second.
TEST(SliceUsage, DaysAreLocal) {
    Home h;
    h.claude("p/c.jsonl", claude_line("2026-12-20T23:30:00Z", "a", "1", "m", usage_of(100, 0)));
    {
        ScopedTz tz("JST-9");
        EXPECT_EQ(slice_usage(h.s, "claude", "c", "2026-12-21", "2026-12-22")->window_total, 100);
    }
    {
        ScopedTz tz("EST5");
        // A readable conversation with nothing in the window still gives a slice with a total of
        // zero. That differs from the empty result for a conversation that cannot be read.
        EXPECT_EQ(slice_usage(h.s, "claude", "c", "2026-12-21", "2026-12-22")->window_total, 0);
        EXPECT_EQ(slice_usage(h.s, "claude", "c", "2026-12-20", "2026-12-21")->window_total, 100);
    }
}

// Each record is the difference between a running total and the one before it, so the order of the
// lines and the handling of the baseline decide the figures.
TEST(CodexReader, TurnsComeFromTheRunningTotal) {
    ScopedTz tz("UTC0");
    Home h;
    std::string text = codex_meta("2026-12-20T09:00:00Z", "codex_cli_rs", "/p");
    text += codex_token_line("2026-12-20T09:30:00Z", 50, 0, 5);  // before any model is named
    text += codex_model("2026-12-20T09:59:00Z", "gpt-5-codex");
    // Against the baseline of 50 input and 5 output this turn adds 1000 input, 200 of it cached,
    // and 95 output. Cached tokens are taken out of the input, which leaves 800 fresh.
    text += codex_token_line("2026-12-20T10:00:00Z", 1050, 200, 100);
    text += codex_token_line("2026-12-20T10:00:01Z", 1050, 200, 100);  // a repeat
    // The difference is 2000 input with 1000 cached, so 1000 is fresh, and 150 output. The 40
    // written tokens go to the five-minute count and are not taken out of the input.
    text += codex_token_line("2026-12-20T10:05:00Z", 3050, 1200, 250, 40);
    text += codex_model("2026-12-20T10:06:00Z", "gpt-other");          // the first model stays
    text += codex_token_line("2026-12-20T11:00:00Z", 300, 0, 30);      // restart: baseline only
    text += codex_token_line("not a time", 500, 0, 50);                // no date: baseline does not move
    // Measured from the 300 and 30 of the restart, this gives 300 input and 30 output. Had the
    // undated line moved the baseline to 500, it would have given 100 and 10.
    text += codex_token_line("2026-12-21T11:00:00Z", 600, 0, 60);
    // A count written as a string makes the line unusable, so it adds no fifth record.
    text += replaced(codex_token_line("2026-12-21T12:00:00Z", 700, 0, 70), "\"output_tokens\":70", "\"output_tokens\":\"70\"");
    h.codex("sessions/2026/12/20/rollout-a.jsonl", text);

    auto r = records(h, "codex", "2026/12/20/rollout-a");
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].tokens, counts(50, 5));
    EXPECT_EQ(r[0].model, "");
    EXPECT_EQ(r[1].tokens, counts(800, 95, 200));
    EXPECT_EQ(r[1].model, "gpt-5-codex");
    EXPECT_EQ(r[2].tokens, counts(1000, 150, 1000, 0, 40));
    EXPECT_EQ(r[3].tokens, counts(300, 30));
    EXPECT_EQ(r[3].date, "2026-12-21");
    EXPECT_EQ(r[3].model, "gpt-5-codex");
}

// The archive folder is flat, so an archived rollout is looked up by its file name without the
// dated folders of the id. The two copies are never added together: the first half expects 100,
// not 1099.
TEST(CodexReader, ArchivedRolloutIsReadOnlyWhenTheLiveOneGivesNothing) {
    ScopedTz tz("UTC0");
    Home h;
    h.codex("sessions/2026/12/20/rollout-b.jsonl", codex_token_line("2026-12-20T10:00:00Z", 100, 0, 10));
    h.codex("archived_sessions/rollout-b.jsonl", codex_token_line("2026-12-20T10:00:00Z", 999, 0, 99));
    auto live = records(h, "codex", "2026/12/20/rollout-b");
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].tokens.input, 100);

    // The live file exists and can be read but holds no token line, and that is what lets the
    // archived copy answer.
    h.codex("sessions/2026/12/20/rollout-c.jsonl", codex_meta("2026-12-20T10:00:00Z", "x", "/p"));
    h.codex("archived_sessions/rollout-c.jsonl", codex_token_line("2026-12-20T10:00:00Z", 999, 0, 99));
    auto archived = records(h, "codex", "2026/12/20/rollout-c");
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0].tokens.input, 999);
}

// The indented dump spreads the chat over many lines, so no single line is a message and the file
// has to be parsed whole. The indentation also puts a space after each colon, which the stray byte
// test below searches for.
std::string gemini_json(const std::string& sid, const Json& messages) {
    return Json{{"sessionId", sid}, {"projectHash", "h"}, {"startTime", "2026-12-20T09:00:00Z"}, {"messages", messages}}.dump(2);
}

// Null tokens make a user message, which has a timestamp but nothing to bill. An empty model
// leaves the key out.
Json gemini_msg(const std::string& id, const std::string& ts, Json tokens = nullptr, const std::string& model = "") {
    Json m = {{"id", id}, {"timestamp", ts}, {"type", tokens.is_null() ? "user" : "gemini"}, {"content", "x"}};
    if (!tokens.is_null()) m["tokens"] = tokens;
    if (!model.empty()) m["model"] = model;
    return m;
}

TEST(GeminiReader, WholeFileChats) {
    ScopedTz tz("UTC0");
    Home h;
    // Cached tokens are part of the input and thoughts are billed as output: 1000 - 200 = 800
    // fresh, 100 + 50 = 150 output and 200 cache reads. The tool count and the total do not enter
    // the record.
    Json tokens = {{"input", 1000}, {"output", 100}, {"cached", 200}, {"thoughts", 50}, {"tool", 7}, {"total", 1157}};
    // Another conversation's chat in another project folder, with tokens that would add a record
    // if files were not told apart by session.
    h.gemini("aaa/chats/session-2026-12-20T09-00-other.json", gemini_json("other", Json::array({gemini_msg("o", "2026-12-20T08:00:00Z", tokens)})));
    h.gemini("bbb/chats/session-2026-12-20T09-00-g1.json",
             gemini_json("g1", Json::array({gemini_msg("m1", "2026-12-20T09:00:00Z"),
                                            gemini_msg("m2", "2026-12-20T09:01:00Z", tokens, "gemini-2.5-pro"),
                                            "not a message",
                                            gemini_msg("m2", "2026-12-20T09:01:00Z", tokens, "gemini-2.5-pro"),
                                            gemini_msg("m3", "2026-12-21T09:02:00Z", {{"input", 10}, {"output", "x"}})})));
    // A stray byte that is not UTF-8 inside a message's text.
    std::string g1 = gemini_json("g1", Json::array({gemini_msg("m1", "2026-12-20T09:00:00Z"),
                                                  gemini_msg("m2", "2026-12-20T09:01:00Z", tokens, "gemini-2.5-pro"),
                                                  "not a message",
                                                  gemini_msg("m2", "2026-12-20T09:01:00Z", tokens, "gemini-2.5-pro"),
                                                  gemini_msg("m3", "2026-12-21T09:02:00Z", {{"input", 10}, {"output", "x"}})}));
    // The pattern is 14 characters long including the space after the colon, and the first match
    // lies in m1. One bad byte must not cost the whole chat, whereas in the line-based Claude logs
    // it costs the line it is on.
    g1.replace(g1.find("\"content\": \"x\""), 14, "\"content\": \"\xff\"");
    h.gemini("bbb/chats/session-2026-12-20T09-00-g1.json", g1);
    auto r = records(h, "gemini", "g1");
    // One record is left: m2 is listed twice under one id, the bare string is not a message, m1
    // has no tokens, and the output count of m3 is not a number.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tokens, counts(800, 150, 200));
    EXPECT_EQ(r[0].model, "gemini-2.5-pro");

    // The bounds run from m1 to m3, neither of which gave a record, so they rest on message
    // timestamps and not on billed replies. They come back as the log's own text.
    auto bounds = gemini_activity_bounds(h.s, "g1");
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->first, "2026-12-20T09:00:00Z");
    EXPECT_EQ(bounds->second, "2026-12-21T09:02:00Z");
    EXPECT_EQ(gemini_activity_bounds(h.s, "nobody"), std::nullopt);
}

TEST(GeminiReader, LineShapedChatsAndSetRewrites) {
    ScopedTz tz("UTC0");
    Home h;
    Json t = {{"input", 100}, {"output", 10}};
    auto line = [](const Json& j) { return j.dump() + "\n"; };
    std::string chat = "garbage before the header\n";
    chat += line({{"timestamp", "2026-12-20T08:00:00Z"}, {"id", "early"}, {"tokens", t}});  // before any header
    // The header names the session. Lines ahead of it have no known owner and are ignored, so
    // "early" neither adds a record nor moves the first bound to 08:00.
    chat += line({{"sessionId", "g2"}, {"projectHash", "h"}, {"startTime", "2026-12-20T09:00:00Z"}});
    chat += line(gemini_msg("m1", "2026-12-20T09:00:00Z", t, "gemini-2.5-flash"));
    chat += line(gemini_msg("m2", "2026-12-20T09:01:00Z", t, "gemini-2.5-flash"));
    chat += line(gemini_msg("m3", "2026-12-20T09:02:00Z", t, "gemini-2.5-flash"));
    // A set line without messages only updates metadata and adds no record.
    chat += line({{"$set", {{"lastUpdated", "2026-12-20T09:03:00Z"}}}});
    // A rewrite re-lists the three messages already seen and adds one.
    chat += line({{"$set", {{"messages", Json::array({gemini_msg("m1", "2026-12-20T09:00:00Z", t), gemini_msg("m2", "2026-12-20T09:01:00Z", t),
                                                       gemini_msg("m3", "2026-12-20T09:02:00Z", t), gemini_msg("m4", "2026-12-20T09:04:00Z", t)})}}}});
    // The cut line gives no record, and its 09:05 does not become the last bound, which stays at
    // the 09:04 of m4.
    chat += "{\"timestamp\":\"2026-12-20T09:05:00Z\",\"id\":\"cut";
    h.gemini("p/chats/session-2026-12-20T09-00-g2.jsonl", chat);
    // A chat of another conversation that comes first in order is abandoned at its header.
    h.gemini("p/chats/session-2026-12-20T08-00-xx.jsonl",
             line({{"sessionId", "xx"}}) + line(gemini_msg("q", "2026-12-20T08:00:00Z", t)));

    auto r = records(h, "gemini", "g2");
    // Three messages from their own lines and m4 from the rewrite. The copies of m1 to m3 in the
    // rewrite name no model, and the first record still has the one from its original line.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].model, "gemini-2.5-flash");
    EXPECT_EQ(r[3].model, "");
    auto bounds = gemini_activity_bounds(h.s, "g2");
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->first, "2026-12-20T09:00:00Z");
    EXPECT_EQ(bounds->second, "2026-12-20T09:04:00Z");

    // One object alone in a .jsonl file is read as a whole chat.
    h.gemini("q/chats/session-single.jsonl",
             line({{"sessionId", "g3"}, {"messages", Json::array({gemini_msg("a", "2026-12-20T10:00:00Z", t)})}}));
    // The file name does not contain the id, so the session is recognised from the content.
    EXPECT_EQ(records(h, "gemini", "g3").size(), 1u);
}

TEST(CopilotReader, EveryMessageIsItsOwnRecord) {
    ScopedTz tz("UTC0");
    Home h;
    auto line = [](const Json& j) { return j.dump() + "\n"; };
    std::string text;
    text += line({{"type", "session.start"}, {"timestamp", "2026-12-20T09:00:00Z"}, {"data", {{"selectedModel", "gpt-5"}}}});
    // The log gives output tokens only, so the input of these records is zero. The request id is
    // not used to merge: 40 and 60 stay two records, where a Claude log would keep the larger.
    text += line({{"type", "assistant.message"}, {"timestamp", "2026-12-20T09:01:00Z"}, {"data", {{"requestId", "r1"}, {"outputTokens", 40}}}});
    text += line({{"type", "assistant.message"}, {"timestamp", "2026-12-20T09:01:05Z"}, {"data", {{"requestId", "r1"}, {"outputTokens", 60}}}});
    text += line({{"type", "assistant.message"}, {"timestamp", "2026-12-20T09:02:00Z"}, {"data", {{"outputTokens", 5}}}});
    text += line({{"type", "assistant.message"}, {"timestamp", "2026-12-20T09:03:00Z"}, {"data", {{"outputTokens", 5.5}}}});
    // The event type decides, not the presence of a count, so these 99 tokens are not billed.
    text += line({{"type", "user.message"}, {"timestamp", "2026-12-20T09:04:00Z"}, {"data", {{"outputTokens", 99}}}});
    h.copilot("sess-1/events.jsonl", text);
    // Two messages of one request are two model calls; a fractional count is no count.
    auto r = records(h, "copilot-local", "sess-1");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].tokens, counts(0, 40));
    EXPECT_EQ(r[0].model, "gpt-5");
    EXPECT_EQ(r[1].tokens, counts(0, 60));
    EXPECT_EQ(r[2].tokens, counts(0, 5));

    // Here the model stands at the top level and the data is plain text. The reader must find the
    // name there and not fail on data that is not an object.
    h.copilot("sess-2/events.jsonl", line({{"type", "session.start"}, {"selectedModel", "claude-x"}, {"data", "n/a"}}) +
                                         line({{"type", "assistant.message"}, {"timestamp", "2026-12-20T09:01:00Z"}, {"data", {{"outputTokens", 1}}}}));
    auto r2 = records(h, "copilot-local", "sess-2");
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(r2[0].model, "claude-x");

    // A start that names no model leaves the model unset for a later start to name.
    h.copilot("sess-3/events.jsonl", line({{"type", "session.start"}, {"data", {{"selectedModel", ""}}}}) +
                                         line({{"type", "session.start"}, {"data", {{"selectedModel", "gpt-5"}}}}) +
                                         line({{"type", "session.start"}, {"data", {{"selectedModel", "later"}}}}) +
                                         line({{"type", "assistant.message"}, {"timestamp", "2026-12-20T09:01:00Z"}, {"data", {{"outputTokens", 1}}}}));
    auto r3 = records(h, "copilot-local", "sess-3");
    ASSERT_EQ(r3.size(), 1u);
    // The empty name does not count as a choice, the second start sets the model, and the third
    // does not replace it.
    EXPECT_EQ(r3[0].model, "gpt-5");
}

// A file that opens but fails to read: /proc/self/mem gives an I/O error at offset 0.
bool read_errors_can_be_made() {
    int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    // Where the file cannot be opened, as on systems without /proc, the answer is no and the test
    // that needs it is skipped.
    if (fd < 0) return false;
    char byte;
    // A negative result is an error, while zero would mean the end of the file. The test below
    // depends on that difference.
    bool failed = ::read(fd, &byte, 1) < 0;
    ::close(fd);
    return failed;
}

// A read error is not the end of a log: the slice is absent (the tool's figures stand) rather
// than made from the part read, or from an older copy of the conversation.
TEST(SliceUsage, ReadErrorsMakeTheSliceAbsent) {
    if (!read_errors_can_be_made()) GTEST_SKIP() << "/proc/self/mem does not give a read error here";
    ScopedTz tz("UTC0");
    Home h;
    // A link lets the failing file stand at the exact path a reader looks in. The parent folders
    // are made first because creating the link fails without them.
    auto unreadable = [&](const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::create_symlink("/proc/self/mem", path);
    };
    const std::string reply = claude_line("2026-12-20T10:00:00Z", "a", "1", "m", usage_of(100, 10));
    h.claude("p/c.jsonl", reply);
    // The conversation's own log is fine and only a subagent's fails. A total without that part
    // would be too low, so no slice is given.
    unreadable(h.tmp.str(".claude/projects/p/c/subagents/agent.jsonl"));
    // The archived copy is readable while the live one fails. An archive stands in for a live file
    // that was read and held nothing, not for one that could not be read.
    h.codex("archived_sessions/rollout-r.jsonl", codex_token_line("2026-12-20T10:00:00Z", 100, 0, 10));
    unreadable(h.tmp.str(".codex/sessions/2026/12/20/rollout-r.jsonl"));
    unreadable(h.tmp.str(".copilot/session-state/sess/events.jsonl"));

    struct Case {
        const char* slug;
        const char* id;
    } cases[] = {{"claude", "c"}, {"codex", "2026/12/20/rollout-r"}, {"copilot-local", "sess"}};
    for (const auto& c : cases)
        EXPECT_EQ(slice_usage(h.s, c.slug, c.id, "2026-12-20", "2026-12-21"), std::nullopt) << c.slug;

    // Without the unreadable part the same logs slice.
    std::filesystem::remove(h.tmp.str(".claude/projects/p/c/subagents/agent.jsonl"));
    EXPECT_TRUE(slice_usage(h.s, "claude", "c", "2026-12-20", "2026-12-21").has_value());
}

// Two logs are linked when they hold the same reply, known by its ids. The key of a group is the
// id of the conversation the others lead back to.
TEST(ChainGroups, ContinuationsShareAGroupKey) {
    ScopedTz tz("UTC0");
    Home h;
    const std::string r1 = claude_line("2026-12-20T10:00:00Z", "m1", "q1", "m", usage_of(1, 1));
    const std::string r2 = claude_line("2026-12-20T11:00:00Z", "m2", "q2", "m", usage_of(1, 1));
    const std::string r3 = claude_line("2026-12-20T12:00:00Z", "m3", "q3", "m", usage_of(1, 1));
    // This line is byte for byte the same in a and c, but without ids it cannot show that one
    // continues the other.
    const std::string anon = claude_line("2026-12-20T12:00:00Z", nullptr, nullptr, "m", usage_of(1, 1));
    h.claude("p/a.jsonl", r1 + anon);
    h.claude("p/b.jsonl", r1 + r2);  // continues a
    h.claude("p/c.jsonl", r3 + anon);  // shares only a reply without ids with a
    h.claude("p/d.jsonl", r2 + r3);  // shares with b and with c

    // The ids are passed out of order on purpose. Although d comes first in the request it joins
    // a's group, so the keys do not depend on the order of asking. It also shares r3 with c, yet c
    // keeps its own key: a later link does not merge groups already formed.
    auto g = chain_groups(h.s, "claude", {"d", "c", "b", "a", "e"});
    EXPECT_EQ(g.at("a"), "a");
    EXPECT_EQ(g.at("b"), "a");
    EXPECT_EQ(g.at("c"), "c");
    EXPECT_EQ(g.at("d"), "a");  // b is the first placed id it shares a reply with
    EXPECT_EQ(g.at("e"), "e");  // no logs

    // Asked again after the logs changed: a log read before and then grown, cut down or replaced
    // answers by what it holds now.
    const std::string c_path = h.tmp.str(".claude/projects/p/c.jsonl");
    // The stream is a temporary and closes at the end of the statement, so the new text is in the
    // file before the next call reads it.
    std::ofstream(c_path, std::ios::app) << r1;  // c now continues a too
    EXPECT_EQ(chain_groups(h.s, "claude", {"a", "c"}).at("c"), "a");
    // The file is now shorter than when it was last read. The link through r1 must go with the
    // text that held it.
    std::ofstream(c_path, std::ios::trunc) << r3;
    EXPECT_EQ(chain_groups(h.s, "claude", {"a", "c"}).at("c"), "c");
    {
        std::ofstream(c_path + ".new") << r1 + r3 + anon;
        // The rename puts a different file at the same path, so a result kept under the path alone
        // would be out of date.
        std::filesystem::rename(c_path + ".new", c_path);
    }
    EXPECT_EQ(chain_groups(h.s, "claude", {"a", "c"}).at("c"), "a");

    // No grouping is done for this tool or for an absent one. Each id comes back as its own key,
    // so a caller can look up any id it asked for.
    auto codex = chain_groups(h.s, "codex", {"b", "a"});
    EXPECT_EQ(codex.at("b"), "b");
    auto none = chain_groups(h.s, std::nullopt, {"b", "a"});
    EXPECT_EQ(none.at("b"), "b");
    // Its log still shares a reply with a, but a was not asked about, so b stands alone. Groups
    // form among the ids passed in.
    auto one = chain_groups(h.s, "claude", {"b"});
    EXPECT_EQ(one.at("b"), "b");
}

TEST(LineReader, OverlongLinesArePassedOverAndLineEndsKept) {
    TempDir tmp;
    // Just over the cap. Such a line is dropped and counted, and reading must go on at the line
    // after it.
    std::string huge(util::jsonl::MAX_LINE_BYTES + 10, 'x');
    auto path = tmp.write("log.jsonl", "first\r\n" + huge + "\nafter\n\nlast");
    util::jsonl::LineReader reader(path);
    ASSERT_TRUE(reader.is_open());
    std::vector<std::string> lines;
    std::string_view line;
    while (reader.next(line)) lines.emplace_back(line.size() > 100 ? "<" + std::to_string(line.size()) + " bytes>" : std::string(line));
    // The carriage return stays in the line, a blank line is still a line, and the last one needs
    // no newline.
    EXPECT_EQ(lines, (std::vector<std::string>{"first\r", "after", "", "last"}));
    EXPECT_EQ(reader.passed_over(), 1u);

    // Just under the cap is still a line, also as the last line of a file.
    std::string big(util::jsonl::MAX_LINE_BYTES - 1, 'y');
    util::jsonl::LineReader at_cap(tmp.write("big.jsonl", "a\n" + big + "\n" + big));
    std::vector<std::size_t> sizes;
    while (at_cap.next(line)) sizes.push_back(line.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, big.size(), big.size()}));

    // A missing file gives a reader that is not open and has no lines, so a loop over it simply
    // does not run.
    util::jsonl::LineReader missing(tmp.str("nope.jsonl"));
    EXPECT_FALSE(missing.is_open());
    EXPECT_FALSE(missing.next(line));
}

// A line belongs to one range even when the cut falls inside it. With a cut at 3, in the middle of
// "bb", the first reader must finish the line past its end and the second must skip the rest of
// it.
TEST(LineReader, RangesSplitAFileIntoWholeLinesWithNoneLostOrRepeated) {
    TempDir tmp;
    const std::string text = "a\nbb\n\nccc\r\ndddd\neeeee";  // no newline at the end
    auto path = tmp.write("log.jsonl", text);
    const std::vector<std::string> all = {"a", "bb", "", "ccc\r", "dddd", "eeeee"};
    // The text has 21 bytes, so the cuts run from 0 to 22. That covers an empty first range, cuts
    // just before and after each newline, and a second range that starts past the end.
    for (std::uint64_t cut = 0; cut <= text.size() + 1; ++cut) {
        std::vector<std::string> lines;
        std::string_view line;
        util::jsonl::LineReader first(path, 0, cut);
        while (first.next(line)) lines.emplace_back(line);
        util::jsonl::LineReader second(path, cut, UINT64_MAX);
        while (second.next(line)) lines.emplace_back(line);
        EXPECT_EQ(lines, all) << "cut at " << cut;
    }
}

// Logs of several megabytes are read in ranges on several threads; a reply's lines can fall in
// different ranges, and the result must not depend on where the cuts are.
TEST(ClaudeReader, LargeLogsGiveTheSameRecordsAsSmallOnes) {
    ScopedTz tz("UTC0");
    Home h;
    std::string big, small;
    const int replies = 12000;
    // Each reply is written twice, first with 1 output token and then with 5 to 11, so the second
    // line has to win. The first half is dated the 20th and the second half the 21st.
    for (int i = 0; i < replies; ++i) {
        std::string ts = "2026-12-" + std::string(i < replies / 2 ? "20" : "21") + "T10:00:00.000Z";
        std::string id = "m" + std::to_string(i);
        big += claude_line(ts, id, "r" + id, i % 2 ? "opus" : "haiku", usage_of(10, 1));
        // Leading spaces are valid before a JSON value. They make the log large without changing a
        // record.
        big += std::string(400, ' ') + claude_line(ts, id, "r" + id, i % 2 ? "opus" : "haiku", usage_of(10, 5 + i % 7));
    }
    // Repeats far from their first line: one larger (it wins), one smaller (ignored).
    big += claude_line("2026-12-22T10:00:00.000Z", "m3", "rm3", "opus", usage_of(10, 1000));
    big += claude_line("2026-12-22T10:00:00.000Z", "m4", "rm4", "haiku", usage_of(1, 1));
    // Guards the test itself: if the lines became shorter, the log might no longer be large enough
    // to be read in ranges.
    ASSERT_GT(big.size(), 9u * 1024 * 1024);
    h.claude("p/big.jsonl", big);

    auto r = records(h, "claude", "big");
    ASSERT_EQ(r.size(), static_cast<size_t>(replies));
    long long output = 0;
    for (size_t i = 0; i < r.size(); ++i) {
        output += r[i].tokens.output;
        ASSERT_EQ(r[i].model, i % 2 ? "opus" : "haiku") << i;  // first-seen order kept
    }
    long long expected = 0;
    for (int i = 0; i < replies; ++i) expected += i == 3 ? 1000 : 5 + i % 7;
    EXPECT_EQ(output, expected);
    EXPECT_EQ(r[3].date, "2026-12-22");
    EXPECT_EQ(r[4].date, "2026-12-20");
    auto slice = slice_usage(h.s, "claude", "big", "2026-12-21", "2026-12-22");
    ASSERT_TRUE(slice);
    // The 6000 replies of the second half at 10 input tokens each, which is 60000.
    EXPECT_EQ(slice->window.input, 10LL * (replies / 2));
}

}  // namespace

namespace {

// Opens, writes and closes in one statement, so the text is in the file when the next read starts.
void append_to(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

}  // namespace

// A log read again is read on from where the last read stopped; what it holds afterwards must be
// what a first read of it finds, whatever happened to the file in between.
TEST(ClaudeReader, ReadsOnFromWhereItStoppedAndWholeAgainWhenTheFileChanged) {
    ScopedTz tz("UTC0");
    Home h;
    // Asks for a new slice at each call, so any reuse of an earlier read happens inside the code
    // under test. No slice gives -1, which cannot be mistaken for a total of zero.
    auto lifetime = [&] {
        auto slice = slice_usage(h.s, "claude", "c", "2026-12-20", "2026-12-21");
        return slice ? slice->lifetime_total : -1;
    };
    const std::string a = claude_line("2026-12-20T10:00:00Z", "a", "1", "m", usage_of(100, 10));
    const std::string path = h.claude("p/c.jsonl", a);
    EXPECT_EQ(lifetime(), 110);

    // Appended: a new reply, and a fuller line of a reply read before (the fullest is kept).
    append_to(path, claude_line("2026-12-20T10:01:00Z", "b", "2", "m", usage_of(200, 20)));
    // 110 from before plus 220. Reading on must keep the first reply and not count it again.
    EXPECT_EQ(lifetime(), 330);
    append_to(path, claude_line("2026-12-20T10:01:00Z", "a", "1", "m", usage_of(100, 50)));
    // The fuller line replaces 10 output tokens with 50, a gain of 40. Adding the line as a new
    // reply would have given 480.
    EXPECT_EQ(lifetime(), 370);

    // A last line still being written counts once it parses, and once only when it is finished.
    std::string c = claude_line("2026-12-20T10:02:00Z", "c", "3", "m", usage_of(1000, 0));
    // Without its newline the line is complete JSON but could still grow, so the next read has to
    // look at it again.
    c.pop_back();
    append_to(path, c);
    EXPECT_EQ(lifetime(), 1370);
    append_to(path, "\n");
    // Only a newline was added. The reply was counted when it first parsed, so the total must not
    // rise to 2370.
    EXPECT_EQ(lifetime(), 1370);

    // The changes run in order on one path, and each starts from the file the one before it left.
    // Reordering them would alter what a case tests: the second counts on the file being short.
    struct Case {
        const char* what;
        std::function<void()> change;
        long long want;
    } cases[] = {
        {"cut down in place", [&] { std::ofstream(path, std::ios::trunc) << claude_line("2026-12-20T11:00:00Z", "d", "4", "m", usage_of(7, 0)); }, 7},
        {"written over in place, longer than before",
         [&] {
             // Five replies of 3 tokens make 15. They share a request id but not a message id, so
             // both parts are needed to tell replies apart. As the file has grown, its size alone
             // would suggest an append.
             std::string text;
             for (int i = 0; i < 5; ++i)
                 text += claude_line("2026-12-20T12:00:00Z", "e" + std::to_string(i), "5", "m", usage_of(3, 0));
             std::ofstream(path, std::ios::trunc) << text;
         },
         15},
        {"replaced by another file",
         [&] {
             // One reply of 42 and five of 1 make 47. The file is written under another name and
             // then renamed over the log.
             std::string text = claude_line("2026-12-20T13:00:00Z", "f", "6", "m", usage_of(40, 2));
             for (int i = 0; i < 5; ++i)
                 text += claude_line("2026-12-20T13:00:00Z", "g" + std::to_string(i), "7", "m", usage_of(1, 0));
             const std::string tmp = path + ".new";
             std::ofstream(tmp) << text;
             std::filesystem::rename(tmp, path);
         },
         47},
    };
    for (const auto& k : cases) {
        k.change();
        EXPECT_EQ(lifetime(), k.want) << k.what;
    }

    // The days of what was kept follow the zone they are asked in.
    ScopedTz east("JST-9");
    // The replies of the last change are at 13:00Z, which is 22:00 nine hours to the east, so they
    // stay on the 20th.
    EXPECT_EQ(slice_usage(h.s, "claude", "c", "2026-12-20", "2026-12-21")->window_total, 47);
    EXPECT_EQ(slice_usage(h.s, "claude", "c", "2026-12-21", "2026-12-22")->window_total, 0);
}
