#include "usage/surfaces.h"

#include <gtest/gtest.h>

#include "detection/detectors/catalogue.h"
#include "support/temp_home_settings.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::usage;
using kestrova::testing::ScopedTz;
using kestrova::testing::TempDir;
using recording::SessionRow;
using util::Json;

namespace {

using Home = kestrova::testing::LogHome;
using kestrova::testing::jsonl;

Json meta(const std::string& ts, const std::string& originator, const std::string& cwd) {
    return {{"timestamp", ts},
            {"type", "session_meta"},
            {"payload", {{"id", "u"}, {"timestamp", ts}, {"cwd", cwd}, {"originator", originator}, {"cli_version", "0.40.0"}}}};
}

Json event(const std::string& ts) {
    return {{"timestamp", ts}, {"type", "event_msg"}, {"payload", {{"type", "agent_message"}, {"message", "done"}}}};
}

UsageEntry entry(const std::string& id) { return {{"sessionId", id}, {"totalTokens", 1}}; }

std::vector<std::string> ids(const std::vector<UsageEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.contains("sessionId") ? e["sessionId"].dump() : "-");
    return out;
}

const detection::BaseDetector* detector(const std::string& tool) {
    static const kestrova::testing::TempHome home;
    static const auto by_tool = detection::detectors_by_tool(detection::make_catalogue(home.s));
    return by_tool.at(tool).get();
}

TEST(CodexRollout, StartFolderAndFirstActivityInAWindow) {
    ScopedTz tz("JST-9");
    Home h;
    // Begun on 28 July, resumed on 25 August (local time, nine hours east of UTC).
    h.codex("sessions/2026/07/28/rollout-a.jsonl",
            jsonl({meta("2026-07-28T10:00:00.000Z", "codex_cli_rs", "/home/u/app"), event("2026-07-28T10:05:00.000Z"),
                   event("2026-08-24T14:59:59.000Z"), event("2026-08-24T15:00:01.000Z"), event("2026-08-25T01:00:00.000Z")}));
    const std::string id = "2026/07/28/rollout-a";
    EXPECT_EQ(codex_rollout_started(h.s, id), "2026-07-28T10:00:00.000Z");
    EXPECT_EQ(codex_first_activity_in(h.s, id, "2026-08-25", "2026-08-26"), "2026-08-24T15:00:01.000Z");
    EXPECT_EQ(codex_first_activity_in(h.s, id, "2026-08-26", "2026-08-27"), std::nullopt);
    EXPECT_EQ(codex_first_activity_in(h.s, id, "25 Aug", "2026-08-26"), std::nullopt);
    EXPECT_EQ(codex_repo(h.s, id), "/home/u/app");
    EXPECT_EQ(read_codex_rollout_meta(h.s, id)["originator"], "codex_cli_rs");

    // Unknown ids and ids of other assistants find nothing.
    for (std::optional<std::string_view> other : {std::optional<std::string_view>("4f1c-claude-uuid"),
                                                  std::optional<std::string_view>(""), std::optional<std::string_view>()}) {
        EXPECT_EQ(codex_repo(h.s, other), std::nullopt);
    }
    EXPECT_EQ(codex_rollout_started(h.s, "2026/07/28/missing"), std::nullopt);
    EXPECT_TRUE(read_codex_rollout_meta(h.s, "2026/07/28/missing").empty());
}

TEST(CodexRollout, MetaFallsBackToTheArchiveAndStopsWithoutPayload) {
    Home h;
    // The live file's first line is cut short: the archived copy answers.
    h.tmp.write(".codex/sessions/2026/08/25/rollout-b.jsonl", "{\"timestamp\":\"2026-08-25T10:00:00Z\",\"payl\n");
    h.codex("archived_sessions/rollout-b.jsonl", jsonl({meta("2026-08-25T10:00:00Z", "Codex Desktop", "/srv/b")}));
    EXPECT_EQ(codex_repo(h.s, "2026/08/25/rollout-b"), "/srv/b");
    EXPECT_EQ(codex_rollout_started(h.s, "2026/08/25/rollout-b"), "2026-08-25T10:00:00Z");

    // A first line without payload answers "nothing" at once; a payload of the wrong kind passes on.
    h.codex("sessions/2026/08/25/rollout-c.jsonl", jsonl({{{"timestamp", "2026-08-25T10:00:00Z"}}}));
    h.codex("archived_sessions/rollout-c.jsonl", jsonl({meta("2026-08-25T10:00:00Z", "Codex Desktop", "/srv/c")}));
    EXPECT_TRUE(read_codex_rollout_meta(h.s, "2026/08/25/rollout-c").empty());
    h.codex("sessions/2026/08/25/rollout-d.jsonl", jsonl({{{"timestamp", "2026-08-25T10:00:00Z"}, {"payload", "meta"}}}));
    h.codex("archived_sessions/rollout-d.jsonl", jsonl({meta("2026-08-25T10:00:00Z", "x", "/srv/d")}));
    EXPECT_EQ(codex_repo(h.s, "2026/08/25/rollout-d"), "/srv/d");

    // Empty cwd is no folder.
    h.codex("sessions/2026/08/25/rollout-e.jsonl", jsonl({meta("2026-08-25T10:00:00Z", "x", "")}));
    EXPECT_EQ(codex_repo(h.s, "2026/08/25/rollout-e"), std::nullopt);
}

TEST(CodexSurface, DesktopRolloutsGoToTheDesktopDetectorOnly) {
    Home h;
    h.codex("sessions/2026/08/25/rollout-desk.jsonl", jsonl({meta("2026-08-25T10:00:00Z", "Codex Desktop", "/a")}));
    h.codex("archived_sessions/rollout-arch.jsonl", jsonl({meta("2026-08-25T10:00:00Z", "Codex Desktop", "/a")}));
    h.codex("sessions/2026/08/25/rollout-cli.jsonl", jsonl({meta("2026-08-25T10:00:00Z", "codex_cli_rs", "/a")}));
    h.codex("sessions/2026/08/25/rollout-vsc.jsonl", jsonl({meta("2026-08-25T10:00:00Z", "codex_vscode", "/a")}));
    std::vector<UsageEntry> entries = {entry("2026/08/25/rollout-desk"), entry("2026/08/25/rollout-arch"),
                                       entry("2026/08/25/rollout-cli"), entry("2026/08/25/rollout-vsc"),
                                       entry("2026/08/25/rollout-gone"), Json{{"totalTokens", 5}}};

    auto cli = filter_codex_by_surface(h.s, entries, detector("Codex CLI"));
    EXPECT_EQ(ids(cli), (std::vector<std::string>{"\"2026/08/25/rollout-cli\"", "\"2026/08/25/rollout-vsc\"",
                                                   "\"2026/08/25/rollout-gone\"", "-"}));
    auto desktop = filter_codex_by_surface(h.s, entries, detector("Codex Desktop"));
    EXPECT_EQ(ids(desktop), (std::vector<std::string>{"\"2026/08/25/rollout-desk\"", "\"2026/08/25/rollout-arch\""}));
    EXPECT_EQ(filter_codex_by_surface(h.s, entries, nullptr).size(), cli.size());
    // Entries are copied unchanged.
    EXPECT_EQ(desktop[0], entries[0]);

    OriginatorCache cache;
    EXPECT_EQ(codex_originator(h.s, "2026/08/25/rollout-desk", cache), "Codex Desktop");
    EXPECT_EQ(codex_originator(h.s, "2026/08/25/rollout-gone", cache), std::nullopt);
    // The cache answers for the rest of the call even if the file changes.
    h.codex("sessions/2026/08/25/rollout-gone.jsonl", jsonl({meta("2026-08-25T10:00:00Z", "Codex Desktop", "/a")}));
    EXPECT_EQ(codex_originator(h.s, "2026/08/25/rollout-gone", cache), std::nullopt);
    EXPECT_EQ(cache.size(), 2u);
}

TEST(ClaudeSurface, EntrypointDecidesAndUnknownStaysEligible) {
    Home h;
    Json user = {{"type", "summary"}, {"summary", "no entrypoint here"}};
    auto line = [](const std::string& entrypoint) {
        return Json{{"type", "user"}, {"entrypoint", entrypoint}, {"sessionId", "x"}, {"timestamp", "2026-08-25T10:00:00Z"}};
    };
    h.claude("-a/desk.jsonl", jsonl({user, line(""), line("claude-desktop")}));
    h.claude("-a/term.jsonl", jsonl({user, line("cli")}));
    h.claude("-a/none.jsonl", jsonl({user}));
    h.claude("-a/sub/subagents/agent.jsonl", jsonl({line("claude-desktop")}));  // entrypoint only in a subagent
    std::vector<UsageEntry> entries = {entry("desk"), entry("term"), entry("none"), entry("sub"), entry("missing"),
                                       Json{{"sessionId", nullptr}}};

    struct Case {
        SessionRow row;
        std::vector<std::string> kept;
    } cases[] = {
        {SessionRow::from_pairs({{"source", std::string("cli")}, {"terminal", std::string("Terminal.app")}}),
         {"\"term\"", "\"none\"", "\"missing\"", "null"}},
        {SessionRow::from_pairs({{"source", std::string("cli")}, {"terminal", std::string("Claude Desktop")}}),
         {"\"desk\"", "\"none\"", "\"sub\"", "\"missing\"", "null"}},
        {SessionRow::from_pairs({{"source", std::string("desktop")}, {"terminal", recording::Value{}}}),
         {"\"desk\"", "\"none\"", "\"sub\"", "\"missing\"", "null"}},
        // A pseudo-session without those columns is a terminal session.
        {SessionRow::from_pairs({{"repo", std::string("/a")}}), {"\"term\"", "\"none\"", "\"missing\"", "null"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(filter_claude_by_surface(h.s, entries, c.row)), c.kept);

    SurfaceCache cache;
    EXPECT_EQ(claude_surface(h.s, "desk", cache), "desktop");
    EXPECT_EQ(claude_surface(h.s, "term", cache), "cli");
    EXPECT_EQ(claude_surface(h.s, "none", cache), std::nullopt);
    EXPECT_EQ(claude_surface(h.s, "../-a/desk", cache), std::nullopt);
}

}  // namespace

namespace {

// SHA-256 of "/home/u/proj-b", as Gemini names that project.
constexpr const char* PROJ_B_HASH = "9e70f5808b319e39aa2561a374f1e1b4a507a33f578f604fdadfaab05cb542d2";

}  // namespace

// Gemini names a chat's project by the SHA-256 of its folder; projects.json names the folders and
// the short names newer releases keep their chats under.
TEST(Surfaces, GeminiRepoFromTheChatsProjectHash) {
    Home h;
    const std::string proj_a = "/home/u/proj-a", proj_b = "/home/u/proj-b";
    h.tmp.write(".gemini/projects.json", Json{{"projects", {{proj_a, "proj-a"}, {proj_b, "proj-b"}}}}.dump());
    // A pretty-printed .json chat under the short name, a .jsonl chat under a hash-named folder.
    h.tmp.write(".gemini/tmp/proj-a/chats/session-1.json",
                Json{{"sessionId", "ga"}, {"projectHash", "not-checked-here"}, {"messages", Json::array()}}.dump(2));
    h.tmp.write(".gemini/tmp/somehash/chats/session-2.jsonl",
                Json{{"sessionId", "gb"}, {"projectHash", PROJ_B_HASH}}.dump() + "\n");
    h.tmp.write(".gemini/tmp/otherhash/chats/session-3.jsonl", Json{{"sessionId", "gc"}, {"projectHash", "x"}}.dump() + "\n");
    EXPECT_EQ(gemini_repo(h.s, "ga"), proj_a);
    EXPECT_EQ(gemini_repo(h.s, "gb"), proj_b);
    EXPECT_EQ(gemini_repo(h.s, "gc"), std::nullopt) << "neither the hash nor the folder names a known project";
    EXPECT_EQ(gemini_repo(h.s, "missing"), std::nullopt);
}
