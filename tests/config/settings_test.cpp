#include "config/settings.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace kestrova::config;

namespace {

const BuildValues NO_SERVICE{"", ""};

Settings load(Environment env, BuildValues build = NO_SERVICE) {
    env.emplace("HOME", "/home/ada");
    env.emplace("KESTROVA_VENDOR_DIR", "");
    return load_settings(env, build);
}

TEST(Settings, DefaultsComeFromHome) {
    auto s = load({});
    EXPECT_EQ(s.DB_PATH, "/home/ada/.kestrova/kestrova.db");
    EXPECT_EQ(s.BROWSER_SPOOL_DIR, "/home/ada/.kestrova/browser_spool");
    EXPECT_EQ(s.CLAUDE_PROJECTS_DIR, "/home/ada/.claude/projects");
    EXPECT_EQ(s.CODEX_SESSIONS_DIR, "/home/ada/.codex/sessions");
    EXPECT_EQ(s.GEMINI_TMP_DIR, "/home/ada/.gemini/tmp");
    EXPECT_EQ(s.COPILOT_SESSION_STATE_DIR, "/home/ada/.copilot/session-state");
    EXPECT_EQ(s.CODEX_AUTH_PATH, "/home/ada/.codex/auth.json");
    EXPECT_EQ(s.POLL_INTERVAL_SECONDS, 2.0);
    EXPECT_EQ(s.DASHBOARD_HOST, "127.0.0.1");
    EXPECT_EQ(s.DASHBOARD_PORT, 8420);
    EXPECT_EQ(s.SYNC_INTERVAL_SECONDS, 120);
    EXPECT_EQ(s.SYNC_LOOKBACK_DAYS, 2);
    EXPECT_EQ(s.NPX_BIN, "npx");
    EXPECT_EQ(s.AIUSAGE_PACKAGE, DEFAULT_AIUSAGE_PACKAGE);
    EXPECT_EQ(s.ENRICHMENT_MIN_DURATION_SECONDS, 60);
    EXPECT_EQ(s.ENRICHMENT_OVERLAP_GRACE_SECONDS, 120);
    EXPECT_EQ(s.CONVERSATION_LIVE_WINDOW_SECONDS, 1800);
    EXPECT_EQ(s.ENRICHMENT_SUBPROCESS_TIMEOUT_SECONDS, 30);
    EXPECT_EQ(s.ENRICHMENT_AIUSAGE_TIMEOUT_SECONDS, 90);
    EXPECT_TRUE(s.USAGE_CACHE_ENABLED);
    EXPECT_EQ(s.LIVE_REFRESH_SECONDS, 20);
    EXPECT_TRUE(s.USAGE_TOOL_LOG_VARIABLES.empty());
    // No build values, no environment: local only.
    EXPECT_EQ(s.WEB_BASE_URL, "");
    EXPECT_EQ(s.API_BASE_URL, "");
    EXPECT_EQ(s.WEB_DASHBOARD_URL, "");
    EXPECT_FALSE(s.account_service_configured());
    EXPECT_FALSE(s.VENDOR_ROOT.has_value());
    EXPECT_FALSE(s.NODE_BIN.has_value());
}

TEST(Settings, VariablesOverrideAndAreTakenAsGiven) {
    auto s = load({{"KESTROVA_DB_PATH", "~/x.db"},
                   {"KESTROVA_POLL_INTERVAL", " 0.25 "},
                   {"KESTROVA_DASHBOARD_PORT", "9000"},
                   {"KESTROVA_MIN_ENRICH_DURATION", "1e1"},
                   {"KESTROVA_NPX_BIN", "/opt/npx"}});
    EXPECT_EQ(s.DB_PATH, "~/x.db");  // no "~" expansion
    EXPECT_EQ(s.POLL_INTERVAL_SECONDS, 0.25);
    EXPECT_EQ(s.DASHBOARD_PORT, 9000);
    EXPECT_EQ(s.ENRICHMENT_MIN_DURATION_SECONDS, 10.0);
    EXPECT_EQ(s.NPX_BIN, "/opt/npx");
    // Empty text is a value for ordinary settings.
    EXPECT_EQ(load({{"KESTROVA_NPX_BIN", ""}}).NPX_BIN, "");
    EXPECT_EQ(load({{"KESTROVA_DASHBOARD_HOST", ""}}).DASHBOARD_HOST, "");
}

// An empty path would mean the current folder, and for the database a private temporary one
// that vanishes at exit; "no vendor folder" is the one path whose empty text means something.
TEST(Settings, EmptyPathsAreErrorsNamingTheVariable) {
    for (const char* name : {"KESTROVA_DB_PATH", "KESTROVA_BROWSER_SPOOL", "KESTROVA_BROWSER_ADAPTERS",
                             "KESTROVA_CODEX_SESSIONS_DIR", "KESTROVA_CLAUDE_PROJECTS_DIR", "KESTROVA_GEMINI_TMP_DIR",
                             "KESTROVA_COPILOT_SESSION_DIR", "KESTROVA_CODEX_AUTH_PATH"}) {
        try {
            load({{name, ""}});
            ADD_FAILURE() << name << " empty was accepted";
        } catch (const SettingsError& e) {
            std::string msg = e.what();
            EXPECT_EQ(msg.rfind(std::string(name) + ":", 0), 0u) << msg;
            EXPECT_EQ(msg.find('\n'), std::string::npos);
        }
        EXPECT_NO_THROW(load({{name, " "}})) << name;  // odd, but a name
    }
}

TEST(Settings, BaseUrls) {
    struct Case {
        Environment env;
        BuildValues build;
        const char* web;
        const char* dashboard;
        const char* api;
    };
    const Case cases[] = {
        {{{"KESTROVA_WEB_URL", "https://k.example"}}, NO_SERVICE, "https://k.example", "https://k.example/dashboard", ""},
        {{{"KESTROVA_WEB_URL", "https://k.example///"}}, NO_SERVICE, "https://k.example", "https://k.example/dashboard", ""},
        {{{"KESTROVA_WEB_URL", ""}}, {"https://built.example/", "https://api.example"}, "https://built.example",
         "https://built.example/dashboard", "https://api.example"},
        {{{"KESTROVA_API_URL", "https://api2.example/"}}, {"", "https://api.example"}, "", "", "https://api2.example"},
    };
    for (const auto& c : cases) {
        auto s = load(c.env, c.build);
        EXPECT_EQ(s.WEB_BASE_URL, c.web);
        EXPECT_EQ(s.WEB_DASHBOARD_URL, c.dashboard);
        EXPECT_EQ(s.API_BASE_URL, c.api);
        EXPECT_EQ(s.account_service_configured(), *c.web && *c.api);
    }
}

TEST(Settings, UsageCacheSwitchAndTheUsageToolsFolderVariables) {
    EXPECT_FALSE(load({{"KESTROVA_USAGE_CACHE", "0"}}).USAGE_CACHE_ENABLED);
    EXPECT_TRUE(load({{"KESTROVA_USAGE_CACHE", "1"}}).USAGE_CACHE_ENABLED);
    EXPECT_EQ(load({{"KESTROVA_LIVE_REFRESH_SECONDS", "5"}}).LIVE_REFRESH_SECONDS, 5);
    auto s = load({{"CLAUDE_CONFIG_DIR", "/a,/b"}, {"CODEX_HOME", "/c"}, {"GEMINI_DATA_DIR", ""}, {"OTHER", "x"}});
    const Environment want = {{"CLAUDE_CONFIG_DIR", "/a,/b"}, {"CODEX_HOME", "/c"}, {"GEMINI_DATA_DIR", ""}};
    EXPECT_EQ(s.USAGE_TOOL_LOG_VARIABLES, want);
}

// A poll interval of zero or less would spin a core; a port past 65535 is no port.
TEST(Settings, PollIntervalAndDashboardPortAreBounded) {
    for (const char* bad : {"0", "-1", "0.01", "nan", "inf", "7200"})
        EXPECT_THROW(load({{"KESTROVA_POLL_INTERVAL", bad}}), SettingsError) << bad;
    EXPECT_EQ(load({{"KESTROVA_POLL_INTERVAL", "0.2"}}).POLL_INTERVAL_SECONDS, 0.2);
    for (const char* bad : {"70000", "-1"}) EXPECT_THROW(load({{"KESTROVA_DASHBOARD_PORT", bad}}), SettingsError) << bad;
    EXPECT_EQ(load({{"KESTROVA_DASHBOARD_PORT", "0"}}).DASHBOARD_PORT, 0);
}

TEST(Settings, BrowserSessionsSwitchAndExtensionIds) {
    EXPECT_FALSE(load({}).BROWSER_SESSIONS);
    EXPECT_TRUE(load({}).BROWSER_EXTENSION_IDS.empty());
    EXPECT_TRUE(load({{"KESTROVA_BROWSER_SESSIONS", "1"}}).BROWSER_SESSIONS);
    EXPECT_FALSE(load({{"KESTROVA_BROWSER_SESSIONS", "0"}}).BROWSER_SESSIONS);
    EXPECT_THROW(load({{"KESTROVA_BROWSER_SESSIONS", "yes"}}), SettingsError);
    const std::vector<std::string> want = {"abcdefghijklmnopabcdefghijklmnop", "kestrova@example.org"};
    EXPECT_EQ(load({{"KESTROVA_BROWSER_EXTENSION_IDS", " abcdefghijklmnopabcdefghijklmnop,,kestrova@example.org , "}})
                  .BROWSER_EXTENSION_IDS,
              want);
}

TEST(Settings, NumbersThatDoNotParseNameTheVariable) {
    const std::pair<const char*, const char*> bad[] = {
        {"KESTROVA_POLL_INTERVAL", ""},          {"KESTROVA_POLL_INTERVAL", "fast"},
        {"KESTROVA_POLL_INTERVAL", "2s"},        {"KESTROVA_POLL_INTERVAL", "0x10"},
        {"KESTROVA_DASHBOARD_PORT", "80.5"},     {"KESTROVA_DASHBOARD_PORT", " "},
        {"KESTROVA_SYNC_INTERVAL", "99999999999"}, {"KESTROVA_SYNC_LOOKBACK_DAYS", "two"},
        {"KESTROVA_ENRICHMENT_TIMEOUT", "-"},    {"KESTROVA_AIUSAGE_TIMEOUT", "1,5"},
        {"KESTROVA_USAGE_CACHE", "off"},         {"KESTROVA_LIVE_REFRESH_SECONDS", "20s"},
    };
    for (const auto& [name, text] : bad) {
        try {
            load({{name, text}});
            ADD_FAILURE() << name << "=" << text << " was accepted";
        } catch (const SettingsError& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find(name), std::string::npos) << msg;
            EXPECT_NE(msg.find(std::string("'") + text + "'"), std::string::npos) << msg;
            EXPECT_EQ(msg.find('\n'), std::string::npos);
        }
    }
}

TEST(Settings, VendorFolderAndToolPrefix) {
    kestrova::testing::TempDir dir;
    // Without a node runtime the folder does not count.
    dir.write("empty/node_modules/x/package.json", "{}");
    EXPECT_EQ(find_vendor_root({dir.str("missing"), dir.str("empty")}), std::nullopt);

    dir.write("vendor/node", "");
    dir.write("vendor/node_modules/ccusage/package.json", R"({"bin": {"ccusage": "./src/cli.js", "other": "x"}})");
    dir.write("vendor/node_modules/@scope/tool/package.json", R"({"bin": "bin/run.js"})");
    dir.write("vendor/node_modules/nobin/package.json", R"({"bin": {}})");
    dir.write("vendor/node_modules/broken/package.json", R"({"bin": )");
    EXPECT_EQ(find_vendor_root({dir.str("empty"), dir.str("vendor")}), dir.str("vendor"));

    auto s = load({{"KESTROVA_VENDOR_DIR", dir.str("vendor")}});
    ASSERT_EQ(s.VENDOR_ROOT, dir.str("vendor"));
    EXPECT_EQ(s.NODE_BIN, dir.str("vendor/node"));
    auto prefix = bundled_tool_prefix(s, "ccusage");
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(*prefix, (std::vector<std::string>{dir.str("vendor/node"), dir.str("vendor/node_modules/ccusage/src/cli.js")}));
    EXPECT_EQ(bundled_tool_prefix(s, "@scope/tool")->at(1), dir.str("vendor/node_modules/@scope/tool/bin/run.js"));
    EXPECT_EQ(bundled_tool_prefix(s, "nobin"), std::nullopt);
    EXPECT_EQ(bundled_tool_prefix(s, "broken"), std::nullopt);
    EXPECT_EQ(bundled_tool_prefix(s, "absent"), std::nullopt);
    // The runtime is made executable, since a copy can lose the bits.
    EXPECT_EQ(std::filesystem::status(dir.str("vendor/node")).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
}

TEST(Settings, SourceCheckoutFindsItsVendorFolder) {
    Environment env{{"HOME", "/home/ada"}};
    auto candidates = vendor_candidates(env);
    ASSERT_FALSE(candidates.empty());
    EXPECT_NE(candidates.back().find("packaging/vendor"), std::string::npos);
}

}  // namespace

TEST(Settings, OpenCodeKiloAndDroidFoldersFollowTheUsageToolsVariables) {
    struct Case {
        Environment env;
        const char *opencode, *kilo, *droid;
    };
    const Case cases[] = {
        {{}, "/home/ada/.local/share/opencode", "/home/ada/.local/share/kilo", "/home/ada/.factory/sessions"},
        {{{"XDG_DATA_HOME", "/x"}}, "/x/opencode", "/x/kilo", "/home/ada/.factory/sessions"},
        // An empty variable is unset, not an error: these are the assistants' variables, not ours.
        {{{"XDG_DATA_HOME", ""}, {"OPENCODE_DATA_DIR", ""}},
         "/home/ada/.local/share/opencode", "/home/ada/.local/share/kilo", "/home/ada/.factory/sessions"},
        {{{"XDG_DATA_HOME", "/x"}, {"OPENCODE_DATA_DIR", "/o"}, {"KILO_DATA_DIR", "/k"}, {"DROID_SESSIONS_DIR", "/d"}},
         "/o", "/k", "/d"},
    };
    for (const auto& c : cases) {
        auto s = load(c.env);
        EXPECT_EQ(s.OPENCODE_DATA_DIR, c.opencode);
        EXPECT_EQ(s.KILO_DATA_DIR, c.kilo);
        EXPECT_EQ(s.DROID_SESSIONS_DIR, c.droid);
    }
}
