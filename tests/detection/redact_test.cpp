#include "detection/redact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <set>

using namespace kestrova::detection;
using V = std::vector<std::string>;

TEST(Redact, Cases) {
    struct Case {
        V in, out;
    } cases[] = {
        {{"claude", "--model", "opus", "fix", "this", "now"}, {"claude", "--model", "opus", "<redacted>", "<redacted>", "<redacted>"}},
        {{"/usr/local/bin/codex", "explain this file"}, {"codex", "<redacted>"}},
        {{"aider", "-m", "hello"}, {"aider", "-m", "<redacted>"}},
        {{"aider", "--model=gpt", "--prompt=hello", "-m=x"}, {"aider", "--model=gpt", "--prompt=<redacted>", "-m=<redacted>"}},
        {{"tool", "--model", "opus", "extra"}, {"tool", "--model", "opus", "<redacted>"}},
        {{"tool", "--verbose", "--debug"}, {"tool", "--verbose", "--debug"}},
        {{"tool", "--model", "--print", "secret"}, {"tool", "--model", "--print", "<redacted>"}},
        {{"node", "/path/to/cli.js"}, {"node", "<redacted>"}},
        {{"claude", "-p", "summarise the diff", "--output-format", "json"}, {"claude", "-p", "<redacted>", "--output-format", "json"}},
        {{"tool", "--resume", "abc", "--config=a=b", "-5", "word"}, {"tool", "--resume", "abc", "--config=a=b", "-5", "<redacted>"}},
        // A prompt that begins with "-" is not a flag name: hidden whole, and it still ends
        // the value slot of the flag before it.
        {{"claude", "-p", "-fix the login bug, password is hunter2"}, {"claude", "-p", "<redacted>"}},
        {{"tool", "--model", "-fix it", "opus"}, {"tool", "--model", "<redacted>", "<redacted>"}},
        {{"tool", "-fix it=now", "--a b=c", "--prompt=-x y", "--model=-x y"}, {"tool", "<redacted>", "<redacted>", "--prompt=<redacted>", "--model=-x y"}},
        {{"tool", "--", "-", "---x", "-_x", "--x!", "-x\ny", "--caf\xc3\xa9", "--"}, {"tool", "<redacted>", "<redacted>", "<redacted>", "<redacted>", "<redacted>", "<redacted>", "<redacted>", "<redacted>"}},
        {{"tool", "--log.level_2-x", "-v", "-9"}, {"tool", "--log.level_2-x", "-v", "-9"}},
        {{"tool", "--Model", "opus"}, {"tool", "--Model", "<redacted>"}},  // flags compare case-sensitively
        {{"C:\\tools\\codex.exe", "hi"}, {"C:\\tools\\codex.exe", "<redacted>"}},
        {{"/usr/bin/"}, {""}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_argv(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(redacted_command({"/usr/bin/", "x"}), " <redacted>");
    EXPECT_EQ(redacted_command({}), "");
}

TEST(Redact, LongVectorsAreCutAfterTwentyEntries) {
    V twenty{"tool"};
    for (int i = 1; i < 20; ++i) twenty.push_back("--f" + std::to_string(i));
    auto out = redact_argv(twenty);
    EXPECT_EQ(out.size(), 20u);
    EXPECT_NE(out.back(), "...");

    V longer = twenty;
    longer.push_back("--model");
    longer.push_back("late-secret");
    out = redact_argv(longer);
    ASSERT_EQ(out.size(), 21u);
    EXPECT_EQ(out.back(), "...");
    EXPECT_EQ(std::count(out.begin(), out.end(), "late-secret"), 0);
}

// Whatever the argument vector, nothing but the program's base name, plain flag names, the
// markers and the single value right after one of the ten safe flags ever comes out.
TEST(Redact, PropertyNothingElseLeaks) {
    const V flags = {"--model", "--config", "--effort", "--resume", "--profile", "--provider", "--input-format",
                     "--output-format", "--permission-mode", "--reasoning-effort", "-m", "-p", "--print",
                     "--prompt", "--message", "--message-file", "--system-prompt", "--append-system-prompt",
                     "--verbose", "-x", "--", "-", "--MODEL"};
    std::set<std::string> safe;
    for (auto f : SAFE_VALUE_FLAGS)
        if (f != "-m") safe.insert(std::string(f));
    ASSERT_EQ(safe.size(), 10u);

    const std::regex flag_name("--?[A-Za-z0-9][A-Za-z0-9._-]*");

    std::mt19937 rng(20260715);
    for (int round = 0; round < 5000; ++round) {
        V argv{"/opt/bin/tool" + std::to_string(round % 7)};
        int n = static_cast<int>(rng() % 30);
        int secret = 0;
        for (int i = 0; i < n; ++i) {
            switch (rng() % 6) {
                case 0: argv.push_back(flags[rng() % flags.size()]); break;
                case 1: argv.push_back(flags[rng() % flags.size()] + "=SECRET" + std::to_string(secret++)); break;
                case 2: argv.push_back("-" + std::to_string(rng() % 100)); break;
                // Prompts that begin with a dash, alone and as the name part of an "=" entry.
                case 3: argv.push_back("-SECRET" + std::to_string(secret++) + ", with spaces"); break;
                case 4: argv.push_back("--SECRET" + std::to_string(secret++) + " x=" + flags[rng() % flags.size()]); break;
                default: argv.push_back("SECRET" + std::to_string(secret++) + " with spaces"); break;
            }
        }
        auto out = redact_argv(argv);
        SCOPED_TRACE(::testing::PrintToString(argv));
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], "tool" + std::to_string(round % 7));
        std::set<std::string> allowed_values;  // values right after a safe flag, within the examined part
        for (size_t i = 1; i < std::min<size_t>(argv.size(), MAX_ARGV_TOKENS); ++i) {
            if (safe.count(argv[i - 1]) && argv[i][0] != '-') allowed_values.insert(argv[i]);
            auto eq = argv[i].find('=');
            if (argv[i][0] == '-' && eq != std::string::npos && safe.count(argv[i].substr(0, eq))) allowed_values.insert(argv[i]);
        }
        for (size_t i = 1; i < out.size(); ++i) {
            const auto& t = out[i];
            if (t == "<redacted>" || (t == "..." && i + 1 == out.size()) || allowed_values.count(t)) continue;
            auto eq = t.find('=');
            if (std::regex_match(t.substr(0, eq), flag_name)) {
                if (eq == std::string::npos) continue;                 // a flag name
                if (t.substr(eq) == "=<redacted>") continue;          // a flag name with its value hidden
            }
            ADD_FAILURE() << "leaked token " << t;
        }
        EXPECT_LE(out.size(), MAX_ARGV_TOKENS + 1);
    }
}
