#include <gtest/gtest.h>

#include "detection/detectors/account_tiers.h"
#include "detection/detectors/codex_account.h"
#include "detection/detectors/catalogue.h"
#include "support/test_support.h"
#include "support/temp_home_settings.h"
#include "util/base64.h"

using namespace kestrova::detection;
using kestrova::testing::TempDir;

namespace {

std::string b64url(const std::string& in) {
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += A[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += A[(v >> 18) & 63];
        out += A[(v >> 12) & 63];
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += A[(v >> 18) & 63];
        out += A[(v >> 12) & 63];
        out += A[(v >> 6) & 63];
    }
    return out;  // unpadded, as in real tokens
}

// Settings for `home`, with the key variable set to `key` when given.
kestrova::config::Settings with_key(const TempDir& home, const char* var, const std::optional<std::string>& key) {
    kestrova::config::Environment env{{"HOME", home.str()}, {"KESTROVA_VENDOR_DIR", ""}};
    if (key) env[var] = *key;
    return kestrova::config::load_settings(env);
}

std::string jwt(const std::string& payload_json) { return "eyJhbGciOiJSUzI1NiJ9." + b64url(payload_json) + ".sig"; }

}  // namespace

TEST(AccountTier, ClaudeCode) {
    TempDir home;
    struct Case {
        std::optional<std::string> key;
        std::optional<std::string> file;
        std::optional<std::string> want;
    } cases[] = {
        {"sk-ant-x", R"({"oauthAccount": {"organizationType": "claude_pro"}})", "api-key (pay per token)"},
        {"", R"({"oauthAccount": {"organizationType": "claude_pro"}})", "subscription (pro)"},
        {std::nullopt, R"({"oauthAccount": {"organizationType": "claude_max"}})", "subscription (max)"},
        {std::nullopt, R"({"oauthAccount": {"organizationType": "enterprise"}})", "subscription (enterprise)"},
        {std::nullopt, R"({"oauthAccount": {"organizationType": "team_claude_x"}})", "subscription (team_claude_x)"},
        {std::nullopt, R"({"oauthAccount": {"organizationType": ""}})", std::nullopt},
        {std::nullopt, R"({"oauthAccount": null})", std::nullopt},
        {std::nullopt, R"({"oauthAccount": ["claude_pro"]})", std::nullopt},
        {std::nullopt, R"(["not", "an", "object"])", std::nullopt},
        {std::nullopt, "{broken", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(home.path() / ".claude.json");
        if (c.file) home.write(".claude.json", *c.file);
        EXPECT_EQ(claude_code_account_tier(with_key(home, "ANTHROPIC_API_KEY", c.key)), c.want) << c.file.value_or("(no file)");
    }
}

TEST(AccountTier, GeminiCli) {
    TempDir home;
    struct Case {
        std::optional<std::string> key;
        std::optional<std::string> file;
        std::optional<std::string> want;
    } cases[] = {
        {"AIza", R"({"active": "a@b.c"})", "api-key (pay per token)"},
        {std::nullopt, R"({"active": "a@b.c", "old": ["x@y.z"]})", "google-account (free/personal)"},
        {std::nullopt, R"({"active": "", "old": ["x@y.z"]})", "logged-out (was google-account)"},
        {std::nullopt, R"({"active": null, "old": []})", std::nullopt},
        {std::nullopt, "not json", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(home.path() / ".gemini");
        if (c.file) home.write(".gemini/google_accounts.json", *c.file);
        EXPECT_EQ(gemini_cli_account_tier(with_key(home, "GEMINI_API_KEY", c.key)), c.want) << c.file.value_or("(no file)");
    }
}

TEST(AccountTier, CodexPlanFromJwt) {
    struct Case {
        const char* label;
        std::string token;
        std::optional<std::string> plan;
    } cases[] = {
        {"plan in the auth claim", jwt(R"({"https://api.openai.com/auth": {"chatgpt_plan_type": "plus"}})"), "plus"},
        {"one dot only", "only.onedot", std::nullopt},
        {"payload not base64", "a.!!!notbase64.c", std::nullopt},
        {"payload not JSON", "a." + b64url("not json") + ".c", std::nullopt},
        {"claim not an object", jwt(R"({"https://api.openai.com/auth": "plus"})"), std::nullopt},
        {"empty plan", jwt(R"({"https://api.openai.com/auth": {"chatgpt_plan_type": ""}})"), std::nullopt},
        {"plan not a text", jwt(R"({"https://api.openai.com/auth": {"chatgpt_plan_type": 3}})"), std::nullopt},
        {"plan outside the claim", jwt(R"({"chatgpt_plan_type": "plus"})"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_from_jwt(c.token), c.plan) << c.label;
    // Payload lengths of every remainder, the one already a multiple of 4 left unpadded.
    for (std::string pad : {"", "x", "xy", "xyz"}) {
        auto payload = R"({"https://api.openai.com/auth": {"chatgpt_plan_type": "go"}, "p": ")" + pad + "\"}";
        EXPECT_EQ(plan_from_jwt(jwt(payload)), "go") << b64url(payload).size() % 4;
    }
    // Padded, or in the standard alphabet ("???" is "Pz8/"), the payload still reads; a last
    // character with bits past the last byte, or white space, is no Base64 an encoder wrote.
    const std::string payload = R"({"https://api.openai.com/auth": {"chatgpt_plan_type": "go"}, "p": "???"})";
    std::string standard = kestrova::util::base64_encode(payload);
    ASSERT_NE(standard.find_first_of("+/"), std::string::npos) << standard;
    EXPECT_EQ(plan_from_jwt("a." + standard + ".c"), "go") << standard;
    const std::string two_bytes = R"({"https://api.openai.com/auth": {"chatgpt_plan_type": "go"}, "p": "x"})";
    std::string padded = kestrova::util::base64_encode(two_bytes, kestrova::util::Base64Alphabet::UrlSafe);
    ASSERT_EQ(padded.back(), '=') << padded;
    EXPECT_EQ(plan_from_jwt("a." + padded + ".c"), "go") << padded;
    std::string stray = padded.substr(0, padded.find('='));
    stray.back() = stray.back() == 'A' ? 'B' : static_cast<char>(stray.back() + 1);
    EXPECT_EQ(plan_from_jwt("a." + stray + ".c"), std::nullopt) << stray;
    EXPECT_EQ(plan_from_jwt("a." + b64url(payload) + " .c"), std::nullopt);
}

TEST(AccountTier, CodexAuthFile) {
    TempDir dir;
    auto token = jwt(R"({"https://api.openai.com/auth": {"chatgpt_plan_type": "pro"}})");
    struct Case {
        std::optional<std::string> file;
        std::optional<std::string> want;
    } cases[] = {
        {R"({"auth_mode": "apikey", "tokens": {"id_token": ")" + token + R"("}})", "subscription (pro)"},
        {R"({"auth_mode": "apikey"})", "api-key"},
        {R"({"OPENAI_API_KEY": "sk-x", "tokens": {"id_token": "bad"}})", "api-key"},
        {R"({"OPENAI_API_KEY": "", "tokens": "x"})", std::nullopt},
        {R"({"auth_mode": "chatgpt", "tokens": {"id_token": 5}})", std::nullopt},
        {R"([1, 2])", std::nullopt},
        {std::string("{\"auth_mode\": \"apikey\", \"x\": \"\xff\"}"), std::nullopt},  // not UTF-8
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir.path() / "auth.json");
        if (c.file) dir.write("auth.json", *c.file);
        EXPECT_EQ(codex_account_tier(dir.str("auth.json")), c.want) << c.file.value_or("(no file)");
    }
}

TEST(AccountTier, DetectorsReadTheirFilesAtEachCall) {
    TempDir home;
    auto list = make_catalogue(with_key(home, "GEMINI_API_KEY", std::nullopt));
    auto& gemini = *detectors_by_tool(list).at("Gemini CLI");
    EXPECT_FALSE(gemini.account_tier());
    home.write(".gemini/google_accounts.json", R"({"active": "a@b.c"})");
    EXPECT_EQ(gemini.account_tier(), "google-account (free/personal)");
    auto keyed = make_catalogue(with_key(home, "GEMINI_API_KEY", "k"));
    EXPECT_EQ(detectors_by_tool(keyed).at("Gemini CLI")->account_tier(), "api-key (pay per token)");
    EXPECT_FALSE(detectors_by_tool(list).at("Aider")->account_tier());
}

// Without a home folder nothing is read from the current folder.
TEST(AccountTier, NoHomeReadsNoRelativePath) {
    TempDir cwd;
    cwd.write(".claude.json", R"({"oauthAccount": {"organizationType": "from-the-current-folder"}})");
    cwd.write(".gemini/google_accounts.json", R"({"active": "a@b.c"})");
    kestrova::testing::ScopedCwd in_cwd(cwd.path());

    EXPECT_FALSE(claude_code_account_tier(false, ""));
    EXPECT_FALSE(gemini_cli_account_tier(false, ""));
    EXPECT_EQ(claude_code_account_tier(true, ""), "api-key (pay per token)");
    // An empty HOME falls back to the password database, never to the current folder.
    auto s = kestrova::config::load_settings({{"HOME", ""}, {"KESTROVA_VENDOR_DIR", ""}});
    EXPECT_FALSE(s.HOME.empty());
    EXPECT_NE(claude_code_account_tier(s), "subscription (from-the-current-folder)");

}
