// The real `kestrova statusline` and `kestrova limits on/off` on a temp HOME: the user's own
// status line still shows whatever the input, the status line always exits 0, only the snapshot
// reaches the spool, and `off` gives the settings file back byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/subprocess.h"
#include "support/test_support.h"
#include "util/json_text.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrova;
using kestrova::testing::read_file;

// Runs the real binary against a throwaway HOME and checks what it leaves in the settings file,
// the spool and its output. Each Home owns one temp directory, so tests share nothing on disk. A
// test writes a settings file, calls `run` for the `limits` subcommands, then feeds the status
// line through `shell`, as it needs a pipe or here-document. `command` reads back the line that
// `limits on` stored, so it is called only once `on` has succeeded and before `off`.
struct Home {
    kestrova::testing::TempDir dir;
    fs::path settings() const { return dir.path() / ".claude/settings.json"; }
    fs::path spool() const { return dir.path() / ".kestrova/limits-spool.json"; }

    // TZ is pinned to UTC and the database path points into the temp directory, beside the spool,
    // so results depend on neither the machine's zone nor a real database.
    platform::SubprocessResult run(const std::vector<std::string>& args, std::optional<std::string> input = {}) const {
        platform::SubprocessOptions o;
        o.environment = platform::Environment{{"HOME", dir.str()},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"TZ", "UTC"},
                                              {"KESTROVA_DB_PATH", dir.str(".kestrova/kestrova.db")}};
        o.input = std::move(input);
        o.timeout_seconds = 60;
        std::vector<std::string> argv{KESTROVA_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return platform::run_subprocess(argv, o);
    }
    // Through a shell, for inputs larger than the runner passes.
    platform::SubprocessResult shell(const std::string& line) const {
        // Unlike `run`, this sets neither TZ nor KESTROVA_DB_PATH, so expectations on shell output
        // should not include a clock time.
        platform::SubprocessOptions o;
        o.environment = platform::Environment{{"HOME", dir.str()}, {"PATH", "/usr/bin:/bin"}};
        o.timeout_seconds = 60;
        return platform::run_subprocess({"/bin/sh", "-c", line}, o);
    }
    // The statusLine command `limits on` wrote, as Claude Code would run it.
    std::string command() const {
        return util::parse_json(read_file(settings())).value()["statusLine"]["command"].get<std::string>();
    }
};

// Mixes the figures the spool must keep with private fields it must drop. Both resets lie far in
// the future, because the child processes go by the real clock and a window past its reset would
// no longer show 42% or 17%.
constexpr const char* OBJECT =
    R"({"session_id":"3f2a","transcript_path":"/home/u/.claude/projects/p/3f2a.jsonl","cwd":"/home/u/secret-project",)"
    R"("model":{"id":"claude-sonnet-4-5","display_name":"Sonnet"},"cost":{"total_cost_usd":2.29},)"
    R"("context_window":{"used":1000},"rate_limits":{"five_hour":{"used_percentage":42,"resets_at":4102444800},)"
    R"("seven_day":{"used_percentage":17,"resets_at":4102531200}}})";

TEST(LimitsSettings, OnKeepsTheUsersLineAndOffRestoresByteForByte) {
    Home h;
    // The user's own line with its padding, other keys around it, a layout of their own.
    const std::string original =
        "{\n    \"model\": \"opus\",\n    \"statusLine\": {\n        \"type\": \"command\",\n"
        "        \"command\": \"printf 'mine %s' \\\"$(head -c 9)\\\"\",\n        \"padding\": 2\n    },\n"
        "    \"env\": {\"A\": \"1\"}\n}\n";
    h.dir.write(".claude/settings.json", original);
    ::chmod(h.settings().c_str(), 0644);
    auto on = h.run({"limits", "on"});
    ASSERT_EQ(on.exit_code, 0) << on.stderr_text;
    auto doc = util::parse_json(read_file(h.settings())).value();
    EXPECT_EQ(doc["model"], "opus");
    EXPECT_EQ(doc["env"]["A"], "1");
    EXPECT_EQ(doc["statusLine"]["padding"], 2);
    EXPECT_EQ(doc["statusLine"]["type"], "command");
    struct stat st {};
    ASSERT_EQ(::stat(h.settings().c_str(), &st), 0);
    // The file was set to 0644 before `on`, so clear group and other bits prove that `on` narrowed
    // the mode.
    EXPECT_EQ(st.st_mode & 077, 0u) << "the settings file is left readable by others";
    EXPECT_NE(h.run({"limits", "status"}).stdout_text.find("Claude Code: on, showing your own status line"), std::string::npos);
    // A second `on` changes nothing.
    const std::string after_on = read_file(h.settings());
    EXPECT_EQ(h.run({"limits", "on"}).exit_code, 0);
    // Wrapping the already wrapped line again would show up here as a changed file.
    EXPECT_EQ(read_file(h.settings()), after_on);

    // Claude Code runs the command through a shell with the object on standard input.
    auto shown = h.shell(h.command() + " <<'EOF'\n" + OBJECT + "\nEOF");
    EXPECT_EQ(shown.exit_code, 0);
    // `head -c 9` takes exactly the nine bytes `{"session`, so this proves that the user's command
    // receives the original object on its standard input.
    EXPECT_EQ(shown.stdout_text, "mine {\"session");
    // The spool holds the snapshot and nothing else of the object.
    const std::string spooled = read_file(h.spool());
    for (const char* kept : {"\"five_hour\"", "\"seven_day\"", "4102444800", "\"3f2a\""})
        EXPECT_NE(spooled.find(kept), std::string::npos) << kept << " in " << spooled;
    // One fragment each for the working directory, transcript path, model, cost and context
    // window.
    for (const char* left : {"secret-project", "transcript", "claude-sonnet", "2.29", "context"})
        EXPECT_EQ(spooled.find(left), std::string::npos) << left << " in " << spooled;
    ASSERT_EQ(::stat(h.spool().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Every reader shows what was spooled, before any agent has taken it in.
    EXPECT_NE(h.run({"limits"}).stdout_text.find("Claude 5-hour: 42% \u00B7 resets "), std::string::npos);
    // The leading newline demands that the limit starts a line of its own within the wider status
    // output.
    EXPECT_NE(h.run({"status"}).stdout_text.find("\nClaude 5-hour: 42% \u00B7 resets "), std::string::npos);
    EXPECT_NE(h.run({"status"}).stdout_text.find("\nClaude week: 17% \u00B7 resets "), std::string::npos);

    auto off = h.run({"limits", "off"});
    ASSERT_EQ(off.exit_code, 0) << off.stderr_text;
    // The odd indentation and the inline `env` object make this strict: parsing and printing the
    // JSON again would give equal values but different bytes.
    EXPECT_EQ(read_file(h.settings()), original);
    EXPECT_NE(h.run({"limits", "status"}).stdout_text.find("Claude Code: off"), std::string::npos);
}

TEST(LimitsSettings, FilesWithoutALineAndBrokenFiles) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nullopt: no file
    } cases[] = {
        {"no file", std::nullopt},
        {"empty object", "{ }\n"},
        {"other keys", "{\n  \"model\": \"opus\",\n  \"env\": {\n    \"X\": \"y\"\n  }\n}\n"},
        {"one line", "{\"model\": \"opus\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        // Without text nothing is written, so `on` has to create the settings file itself.
        if (c.text) h.dir.write(".claude/settings.json", *c.text);
        ASSERT_EQ(h.run({"limits", "on"}).exit_code, 0);
        auto doc = util::parse_json(read_file(h.settings()));
        ASSERT_TRUE(doc && doc->is_object());
        EXPECT_EQ((*doc)["statusLine"]["command"].get<std::string>().find("--command"), std::string::npos);
        // With no line of the user's, ours has its own.
        auto own = h.shell(h.command() + " <<'EOF'\n" + OBJECT + "\nEOF");
        EXPECT_EQ(own.exit_code, 0);
        // $2.29 comes from the object's cost and 42% from its five-hour window. The match stops at
        // the arrow because the reset time after it depends on the time zone.
        EXPECT_NE(own.stdout_text.find("Session $2.29 \u00B7 5h 42% \u21BB"), std::string::npos) << own.stdout_text;
        ASSERT_EQ(h.run({"limits", "off"}).exit_code, 0);
        // `off` must tell a file it found from one that `on` created: the first gets its old bytes
        // back, the second is removed.
        if (c.text)
            EXPECT_EQ(read_file(h.settings()), *c.text);
        else
            EXPECT_FALSE(fs::exists(h.settings()));
    }
    // Cut-off JSON, a root that is not an object, and a `statusLine` that is a string: `on` must
    // refuse each and leave the bytes alone.
    for (const char* broken : {"{\"model\": ", "[1, 2]\n", "{\"statusLine\": \"echo hi\"}\n"}) {
        SCOPED_TRACE(broken);
        Home h;
        h.dir.write(".claude/settings.json", broken);
        auto on = h.run({"limits", "on"});
        EXPECT_EQ(on.exit_code, 1);
        EXPECT_NE(on.stderr_text.find("nothing was changed"), std::string::npos) << on.stderr_text;
        EXPECT_EQ(read_file(h.settings()), broken);
    }
}

TEST(StatusLine, NeverBreaksTheUsersLine) {
    Home h;
    const std::string kestrova = KESTROVA_BIN;
    const std::string spool = h.spool().string();
    // The user's command is put between single quotes, so no case may contain one. An empty string
    // leaves out `--command` altogether.
    auto ours = [&](const std::string& user) {
        return "'" + kestrova + "' statusline --spool '" + spool + "'" + (user.empty() ? "" : " --command '" + user + "'");
    };
    struct Case {
        const char* name;
        std::string feed;  // shell text producing the input
        std::string user;  // the user's command, "" for none
        std::string shown;
    } cases[] = {
        {"broken input", "printf '{\"rate_limits\": {'", "cat; echo", "{\"rate_limits\": {\n"},
        {"huge input", "head -c 5000000 /dev/zero", "wc -c", "5000000\n"},
        {"no input at all", "true", "echo fine", "fine\n"},
        {"a failing command", "printf '{}'", "echo partial; exit 3", "partial\n"},
        {"a command that reads nothing", "head -c 3000000 /dev/zero", "echo quick", "quick\n"},
        {"broken input, no command", "printf 'nope'", "", ""},
        {"huge input, no command", "head -c 5000000 /dev/zero", "", ""},
    };
    // The 3000000-byte case is larger than a pipe normally holds while `echo quick` never reads
    // it, so the status line must survive a reader that quits early. `exit 3` checks that a
    // failing command's output still shows without its exit code getting through.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The cases share one Home, so a spool left by an earlier case would spoil the check at
        // the end of the loop.
        fs::remove(h.spool(), ec);
        // A pipeline's exit status is that of its last command, so the code checked next is the
        // status line's, not the feed's.
        auto r = h.shell(c.feed + " | " + ours(c.user));
        EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
        EXPECT_EQ(r.stdout_text, c.shown);
        // None of the inputs holds a usable snapshot, so no spool may appear, not even an empty
        // one.
        EXPECT_FALSE(fs::exists(h.spool()));
    }
}

}  // namespace
