#include "usage/normalize.h"

#include <gtest/gtest.h>

#include "support/claude_log.h"
#include "support/temp_home_settings.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::usage;
using kestrova::testing::ScopedTz;
using kestrova::testing::TempDir;
using util::Json;

namespace {

using Home = kestrova::testing::LogHome;
using kestrova::testing::jsonl;

Json reply(const std::string& ts, const std::string& id, const std::string& model, long long in, long long out,
           long long cache_read = 0) {
    return {{"type", "assistant"},
            {"message", {{"id", id}, {"model", model}, {"usage", {{"input_tokens", in}, {"output_tokens", out}, {"cache_read_input_tokens", cache_read}}}}},
            {"requestId", "req-" + id},
            {"timestamp", ts}};
}

std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// The worked example: yesterday 1,000 in / 100 out, today 500 in / 100 out.
struct Straddling : ::testing::Test {
    ScopedTz tz{"UTC0"};
    Home h;
    void SetUp() override {
        h.claude("-home-u-proj/conv.jsonl", jsonl({reply("2026-12-19T23:00:00Z", "a", "claude-sonnet-4", 1000, 100),
                          reply("2026-12-20T00:30:00Z", "b", "claude-sonnet-4", 500, 100)}));
    }
    Json entry() const {
        return {{"sessionId", "conv"}, {"inputTokens", 1500}, {"outputTokens", 200}, {"cacheReadTokens", 0},
                {"cacheCreationTokens", 0}, {"totalTokens", 1700}, {"totalCost", 5.0},
                {"modelsUsed", {"claude-sonnet-4"}}, {"projectPath", "-home-u-proj"}};
    }
};

TEST_F(Straddling, WindowGetsItsShareOfTheCost) {
    auto n = normalize_entry(h.s, entry(), "claude", "2026-12-20", "2026-12-21");
    EXPECT_EQ(n["enrichment_external_id"], "conv");
    EXPECT_EQ(n["tokens_input"], 500);
    EXPECT_EQ(n["tokens_output"], 100);
    EXPECT_EQ(n["tokens_cache_read"], 0);
    EXPECT_EQ(n["tokens_cache_creation"], 0);
    EXPECT_EQ(n["tokens_total"], 600);
    EXPECT_DOUBLE_EQ(n["cost_usd"].get<double>(), 2.0);
    EXPECT_EQ(n["models"], "claude-sonnet-4");
    EXPECT_FALSE(n.contains("repo"));  // a project key is not a folder
    EXPECT_EQ(keys(n), (std::vector<std::string>{"enrichment_external_id", "tokens_input", "tokens_output", "tokens_cache_read",
                                                 "tokens_cache_creation", "tokens_total", "cost_usd", "models", "unpriced_models"}));
}

TEST_F(Straddling, CasesOfDoubtKeepTheToolsFigures) {
    Json no_id = entry();
    no_id.erase("sessionId");
    Json small = entry();
    small["totalTokens"] = 500;
    using Text = std::optional<std::string_view>;
    struct Case {
        const char* label;
        Json entry;
        Text slug, since, until;
        long long tokens_total;
        std::optional<double> cost;
    } cases[] = {
        {"wholly inside the window", entry(), "claude", "2026-12-19", "2026-12-21", 1700, 5.0},
        {"no slug", entry(), std::nullopt, "2026-12-20", "2026-12-21", 1700, std::nullopt},
        {"no window", entry(), "claude", std::nullopt, std::nullopt, 1700, std::nullopt},
        {"a slug whose logs are not read", entry(), "opencode", "2026-12-20", "2026-12-21", 1700, std::nullopt},
        {"no id", no_id, "claude", "2026-12-20", "2026-12-21", 1700, std::nullopt},
        {"the logs claim more for the window than the tool's whole total", small, "claude", "2026-12-20", "2026-12-21", 500,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto n = normalize_entry(h.s, c.entry, c.slug, c.since, c.until);
        EXPECT_EQ(n["tokens_total"], c.tokens_total);
        if (c.cost) {
            EXPECT_EQ(n["cost_usd"], *c.cost);
        }
    }
}

TEST_F(Straddling, DenominatorFallsBackToTheLogsWhenTheReportIsTooSmall) {
    // Reported weight 600 is below the window's measured 1,000: the measured lifetime (2,500) is used.
    Json e = entry();
    e["inputTokens"] = 100;
    e["outputTokens"] = 100;
    auto n = normalize_entry(h.s, e, "claude", "2026-12-20", "2026-12-21");
    EXPECT_DOUBLE_EQ(n["cost_usd"].get<double>(), 2.0);

    const ModelWeights measured{1000.0, 2500.0};
    struct Case {
        const char* label;
        Json reported;
        double want;
    } cases[] = {
        {"a report above the measured lifetime", {{"inputTokens", 3000}, {"outputTokens", 0}}, 3000.0},
        {"a report below the measured lifetime", {{"inputTokens", 900}, {"outputTokens", 0}}, 2500.0},
        {"a report without input", {{"outputTokens", 10}}, 2500.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(denominator(measured, c.reported, 0.0, "claude"), c.want) << c.label;
}

TEST_F(Straddling, CostFormsAndKeys) {
    // Per model: each breakdown's cost times its model's window share.
    h.claude("-home-u-proj/two.jsonl", jsonl({reply("2026-12-19T10:00:00Z", "a", "opus", 1000, 0), reply("2026-12-20T10:00:00Z", "b", "opus", 1000, 0),
                     reply("2026-12-20T11:00:00Z", "c", "haiku", 400, 0)}));
    Json e = {{"sessionId", "two"}, {"inputTokens", 2400}, {"outputTokens", 0}, {"totalTokens", 2400}, {"totalCost", 3.0},
              {"modelBreakdowns", Json::array({{{"modelName", "opus"}, {"cost", 2.0}, {"inputTokens", 2000}, {"outputTokens", 0}},
                                               {{"modelName", "haiku"}, {"cost", 1.0}, {"inputTokens", 400}, {"outputTokens", 0}}})}};
    auto n = normalize_entry(h.s, e, "claude", "2026-12-20", "2026-12-21");
    EXPECT_DOUBLE_EQ(n["cost_usd"].get<double>(), 2.0 * 1000 / 2000 + 1.0);
    EXPECT_EQ(n["models"], "haiku,opus");
    EXPECT_EQ(n["tokens_total"], 1400);

    // A model the logs never name: the blended form for the whole cost.
    e["modelBreakdowns"][1]["modelName"] = "mystery";
    auto blended = normalize_entry(h.s, e, "claude", "2026-12-20", "2026-12-21");
    EXPECT_DOUBLE_EQ(blended["cost_usd"].get<double>(), 3.0 * 1400 / 2400);

    // totalCost present and null: no cost unsliced; costUSD apportioned when sliced.
    Json null_cost = entry();
    null_cost["totalCost"] = nullptr;
    null_cost["costUSD"] = 1.5;
    EXPECT_TRUE(normalize_entry(h.s, null_cost, std::nullopt, std::nullopt, std::nullopt)["cost_usd"].is_null());
    EXPECT_DOUBLE_EQ(normalize_entry(h.s, null_cost, "claude", "2026-12-20", "2026-12-21")["cost_usd"].get<double>(), 0.6);

    // No cost at all (Copilot): window tokens, cost stays null, lifetime message count kept.
    Json copilot = entry();
    copilot.erase("totalCost");
    copilot["messages"] = 7;
    auto c = normalize_entry(h.s, copilot, "claude", "2026-12-20", "2026-12-21");
    EXPECT_TRUE(c["cost_usd"].is_null());
    EXPECT_EQ(c["tokens_total"], 600);
    EXPECT_EQ(c["messages"], 7);
}

TEST(Normalize, ModelListPrefersTheKeyThatIsPresent) {
    Home h;
    struct Case {
        Json entry;
        Json models;
    } cases[] = {
        {{{"modelsUsed", {"a", "", "b", "a"}}, {"modelBreakdowns", Json::array({{{"modelName", "x"}}})}}, "a,b,a"},
        {{{"modelsUsed", nullptr}, {"modelBreakdowns", Json::array({{{"modelName", "x"}}})}}, nullptr},
        {{{"models", {{"gpt-5-codex", {{"inputTokens", 1}}}, {"gpt-5", Json::object()}}}}, "gpt-5-codex,gpt-5"},
        {{{"modelBreakdowns", Json::array({{{"modelName", "x"}}, {{"modelName", ""}}, 3, {{"modelName", "y"}}})}}, "x,y"},
        {{{"totalTokens", 1}}, nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_entry(h.s, c.entry, std::nullopt, std::nullopt, std::nullopt)["models"], c.models) << c.entry.dump();
}

TEST(Normalize, FieldsIdsAndRepo) {
    Home h;
    h.tmp.write(".codex/sessions/2026/12/20/rollout-x.jsonl",
                Json{{"timestamp", "2026-12-20T10:00:00Z"}, {"type", "session_meta"}, {"payload", {{"cwd", "/Users/me/app"}, {"originator", "Codex Desktop"}}}}.dump() + "\n");
    auto codex = normalize_entry(h.s, Json{{"sessionId", "2026/12/20/rollout-x"}, {"costUSD", 0.25}, {"lastActivity", "x"}},
                                 std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(codex["repo"], "/Users/me/app");
    EXPECT_EQ(codex["cost_usd"], 0.25);
    EXPECT_TRUE(codex["tokens_input"].is_null());

    auto copilot = normalize_entry(h.s, Json{{"sessionId", "s"}, {"projectPath", "/home/u/x"}, {"messages", nullptr}},
                                   std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(copilot["repo"], "/home/u/x");
    EXPECT_FALSE(copilot.contains("messages"));

    struct IdCase {
        Json id;
        Json expected;
    } ids[] = {{"abc", "abc"}, {"", nullptr}, {0, nullptr}, {42, "42"}, {nullptr, nullptr}, {"0", "0"}, {1.5, "1.5"}};
    for (const auto& c : ids)
        EXPECT_EQ(normalize_entry(h.s, Json{{"sessionId", c.id}}, std::nullopt, std::nullopt, std::nullopt)["enrichment_external_id"], c.expected)
            << c.id.dump();

    auto fields = to_fields(Json{{"tokens_input", 5}, {"cost_usd", 0.5}, {"models", "a"}, {"repo", nullptr}});
    EXPECT_EQ(std::get<std::int64_t>(fields.at("tokens_input")), 5);
    EXPECT_EQ(std::get<double>(fields.at("cost_usd")), 0.5);
    EXPECT_EQ(std::get<std::string>(fields.at("models")), "a");
    EXPECT_TRUE(recording::is_null(fields.at("repo")));

    EXPECT_EQ(keys(BLANK_USAGE), (std::vector<std::string>{"enrichment_external_id", "tokens_input", "tokens_output", "tokens_cache_read",
                                                           "tokens_cache_creation", "tokens_total", "cost_usd", "messages", "models", "unpriced_models"}));
    for (const auto& [k, v] : BLANK_USAGE.items()) EXPECT_TRUE(v.is_null()) << k;
    for (const auto& [k, v] : to_fields(BLANK_USAGE)) EXPECT_TRUE(recording::is_null(v)) << k;
}

TEST(Normalize, RepoPathToProjectKey) {
    using platform::Os;
    // Claude Code 2.0.0 wrote /tmp/m-work/my.proj_dir as -tmp-m-work-my-proj-dir: every
    // character but an ASCII letter or digit is "-", counted in UTF-16 units.
    struct Case {
        const char* repo;
        Os os;
        const char* key;
    } cases[] = {
        {"/Users/me/my_app", Os::MacOS, "-Users-me-my-app"},
        {"/tmp/m-work/my.proj_dir", Os::Linux, "-tmp-m-work-my-proj-dir"},
        {"/home/u/a:b c+d", Os::Linux, "-home-u-a-b-c-d"},
        {"/Users/me/a:b", Os::MacOS, "-Users-me-a-b"},
        {"C:\\Users\\me\\proj", Os::Windows, "C--Users-me-proj"},
        {"/h/caf\u00e9", Os::Linux, "-h-caf-"},
        {"/h/\U0001F600x", Os::Linux, "-h---x"},
        {"", Os::Linux, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_repo_path(c.repo, c.os), c.key) << c.repo;
}

TEST(Normalize, FolderKeyAsEachAssistantWritesIt) {
    using platform::Os;
    // Each key as the assistant wrote it for /tmp/m-work/my.proj_dir (see notes/assistants.md).
    struct Case {
        std::optional<std::string_view> slug;
        const char* repo;
        std::optional<std::string> key;
    } cases[] = {
        {"claude", "/tmp/m-work/my.proj_dir", "-tmp-m-work-my-proj-dir"},
        {"qwen", "/tmp/m-work/my.proj_dir", "-tmp-m-work-my-proj-dir"},
        {std::nullopt, "/tmp/m-work/my.proj_dir", "-tmp-m-work-my-proj-dir"},
        {"pi", "/tmp/m-work/my.proj_dir", "--tmp-m-work-my.proj_dir--"},
        {"pi", "C:\\Users\\me\\p_q", "--C--Users-me-p_q--"},
        {"pi", "/", "----"},
        // These print an absolute folder, a name that is no folder, or nothing.
        {"copilot", "/tmp/x", std::nullopt},
        {"opencode", "/tmp/x", std::nullopt},
        {"droid", "/tmp/x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(folder_key_for(c.repo, c.slug, Os::Linux), c.key) << c.slug.value_or("(none)") << " " << c.repo;
}

TEST(Normalize, ModelCostsSkipElementsWithoutNameOrCost) {
    Json e = {{"modelBreakdowns", Json::array({{{"modelName", "a"}, {"cost", 1.0}}, {{"modelName", "b"}, {"cost", nullptr}},
                                               {{"modelName", ""}, {"cost", 2.0}}, {{"cost", 3.0}}, "x", {{"modelName", "c"}, {"cost", 0}}})}};
    auto costs = model_costs(e);
    ASSERT_EQ(costs.size(), 2u);
    EXPECT_EQ(costs[0].model, "a");
    EXPECT_EQ(costs[1].model, "c");
    EXPECT_EQ(costs[1].cost, 0.0);
    EXPECT_TRUE(model_costs(Json{{"modelBreakdowns", "x"}}).empty());
}

}  // namespace

namespace {

// A model the tool prices at nothing although it used tokens has no price; one flagged by the
// tool has none either; a model that used no tokens costs nothing and is priced.
TEST(Unpriced, ModelsWithTokensAndNoCostAreUnpriced) {
    TempDir home;
    auto s = config::load_settings({{"HOME", home.str()}});
    auto breakdown = [](const char* model, double cost, long long in, long long out) {
        return Json{{"modelName", model}, {"cost", cost}, {"inputTokens", in}, {"outputTokens", out},
                    {"cacheReadTokens", 0}, {"cacheCreationTokens", 0}};
    };
    struct Case {
        const char* label;
        Json breakdowns;
        std::optional<std::string> unpriced;
    } cases[] = {
        {"priced", Json::array({breakdown("gpt-5", 0.02, 1000, 100)}), std::nullopt},
        {"custom model at $0", Json::array({breakdown("custom:local-7b", 0.0, 1000, 100)}), "custom:local-7b"},
        {"one of two", Json::array({breakdown("gpt-5", 0.02, 1000, 100), breakdown("kilo/free", 0.0, 50, 5)}),
         "kilo/free"},
        {"no tokens, no cost", Json::array({breakdown("<synthetic>", 0.0, 0, 0)}), std::nullopt},
        {"flagged by the tool",
         Json::array({Json{{"modelName", "zeta"}, {"cost", 0.0}, {"missingPricing", true}, {"inputTokens", 0}}}),
         "zeta"},
    };
    for (const auto& c : cases) {
        Json entry = {{"sessionId", "s1"}, {"inputTokens", 1000}, {"outputTokens", 100}, {"totalTokens", 1100},
                      {"totalCost", 0.0}, {"modelBreakdowns", c.breakdowns}};
        auto n = normalize_entry(s, entry, std::nullopt, std::nullopt, std::nullopt);
        if (c.unpriced)
            EXPECT_EQ(n["unpriced_models"], *c.unpriced) << c.label;
        else
            EXPECT_TRUE(n["unpriced_models"].is_null()) << c.label << n.dump();
    }
}

}  // namespace
