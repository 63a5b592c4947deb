/*
 * Describes the whole command line to CLI11, then decides which one piece of work this process
 * does and returns its exit status. Registering a command ties its options to local variables of
 * main() and, for most commands, stores a function that reads those variables later. Parsing fills
 * the variables. After that come help, leftover words, choices and dates, in that order, and a
 * mistake in them ends with status 2 before the settings are loaded. Only then is the process
 * prepared, the AppContext built from the settings, and the stored function or the agent run.
 */
#include <algorithm>
#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <tuple>

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

#include "app/account_command.h"
#include "app/browser_host.h"
#include "app/check.h"
#include "app/command_line.h"
#include "app/limits_command.h"
#include "app/statusline.h"
#include "app/telemetry_command.h"
#include "app/agent/commands.h"
#include "app/dashboard.h"
#include "app/monitor.h"
#include "platform/stop_signals.h"
#include "app/report.h"
#include "app/table.h"
#include "app/today.h"
#include "config/settings.h"
#include "config/version.h"
#include "platform/private_files.h"
#include "usage/prices.h"
#include "util/log.h"

namespace {

using kestrova::app::AppContext;

// Exit statuses: 0 done; 1 nothing there, or a difference found (check); 2 the command line.
constexpr int USAGE = 2;

// One command of the program. Commands that only read make nothing on disk, change no mode and
// write no log line; the others may set up the data folder.
struct Command {
    // Owned by the CLI::App it was added to, so it stays valid as long as the parser in main()
    // does. After parsing, its parsed() tells whether this command was on the line.
    CLI::App* parser;
    // Decides two things in main(): which AppContext constructor is used, and whether
    // make_private() is run on the database path. A command that may write must have false here.
    bool reads_only;
    // What it returns becomes the exit status of the process.
    std::function<int(const AppContext&)> run;
};

// Every command takes its own help and leaves unknown words for us to name.
CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description,
                      const std::string& examples) {
    auto* c = app.add_subcommand(name, description);
    // Without this CLI11 would throw at the first word it does not know. Kept as extras, such
    // words wait until after the parse, when main() asks leftover_error() about them.
    c->allow_extras();
    c->set_help_flag("-h,--help", "Print this help");
    // A line break in the examples makes the heading plural: today passes two lines and gets
    // "Examples:", monitor passes one and gets "Example:".
    c->footer("Example" + std::string(examples.find('\n') == std::string::npos ? "" : "s") + ":\n" + examples);
    return c;
}

// The filter is written during the parse, through pointers into f, so f must outlive the parse. An
// option that is not given leaves its field as it was.
void filters(CLI::App* c, kestrova::reporting::RowFilter& f) {
    // The first element names std::tuple so that the plain braces after it take the same type.
    for (auto [flag, slot, what] : {std::tuple{"--tool", &f.tool, "tool"}, {"--repo", &f.repo, "repo (folder)"},
                                    {"--model", &f.model, "model"}}) {
        // The pointer is copied into the function because the binding ends with each turn of the
        // loop, while CLI11 calls the function only later, during the parse.
        c->add_option_function<std::string>(flag, [slot = slot](const std::string& v) { *slot = v; },
                                            std::string("Only rows whose ") + what +
                                                " holds this text, letter case aside")
            ->type_name("TEXT");
    }
}

// The deepest command given on the line, the program itself when none.
const CLI::App* deepest(const CLI::App& app) {
    const CLI::App* at = &app;
    // get_subcommands() without a filter lists just the commands found on the line, so "account
    // pair" goes from the program to account to pair. Where one level has several, the first is
    // followed.
    for (auto subs = at->get_subcommands(); !subs.empty(); subs = at->get_subcommands()) at = subs.front();
    return at;
}

// Walks from the command up to the program, putting each name in front of the last: pair gives
// "pair", then "account pair". The program itself has no parent and is left out. A null app, or
// the program, points to plain 'kestrova --help'.
std::string usage_line(const std::string& message, const CLI::App* app) {
    std::string path;
    for (const CLI::App* a = app; a && a->get_parent(); a = a->get_parent())
        path = a->get_name() + (path.empty() ? "" : " " + path);
    return "kestrova: " + message + "\nSee 'kestrova " + (path.empty() ? "--help" : path + " --help") + "'.";
}

// CLI11's own errors, worded as ours with the values refused.
std::string parse_error_line(const CLI::ParseError& e, const CLI::App* app) {
    const std::string what = e.what();
    // The caller catches by reference to the base class, so the cast still sees which kind of
    // error was thrown.
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
        // "--date: 1 required TEXT missing"
        const std::string name = what.substr(0, what.find(':'));
        // CLI11 keeps long names without their dashes, so they are put back before comparing. The
        // match is wanted for the option's description; if this command has no such option, the
        // shorter message below is used.
        for (const auto* opt : app->get_options())
            for (const auto& l : opt->get_lnames())
                if ("--" + l == name) return usage_line(name + " needs a value: " + opt->get_description(), app);
        return usage_line(name + " needs a value", app);
    }
    // CLI11 throws the same error for a missing subcommand and a missing argument. "kestrova
    // account" is the first case and gets the list of its commands. "kestrova autostart" has no
    // subcommands, so the loop finds its required ACTION, whose description is the list of
    // choices.
    if (dynamic_cast<const CLI::RequiredError*>(&e)) {
        if (const auto subs = kestrova::app::subcommand_names(*app); !subs.empty() && app->get_subcommands().empty())
            return usage_line(app->get_name() + " needs a command: " + kestrova::app::one_of(subs), app);
        for (const auto* opt : app->get_options())
            if (opt->get_positional() && opt->get_required())
                return usage_line(app->get_name() + " needs " + opt->get_name() + ": " + opt->get_description(), app);
    }
    return usage_line(what, app);
}

}  // namespace

// The short road is taken only when statusline is the very first word, and run_statusline() gets
// the words after it. With -h or --help among them the normal parser runs instead, which prints
// that command's help.
int main(int argc, char** argv) {
    // Claude Code runs the status line at every change of its screen: it starts on the shortest
    // road, before the command line and the settings are read.
    if (argc >= 2 && std::string_view(argv[1]) == "statusline" &&
        std::none_of(argv + 2, argv + argc, [](const char* a) { return std::string_view(a) == "-h" || std::string_view(a) == "--help"; }))
        return kestrova::app::run_statusline(argc - 2, argv + 2);
    // Measured once, before parsing, because help and error paths need the width as well as the
    // commands. LINES is not passed here; only the function given to today passes it.
    const kestrova::app::Terminal out_terminal =
        kestrova::app::terminal_of(STDOUT_FILENO, std::getenv("COLUMNS"), std::getenv("NO_COLOR"));
    CLI::App app{"Kestrova: records your AI coding assistant sessions and what they cost"};
    app.allow_extras();
    app.set_help_flag("-h,--help", "Print this help");
    app.set_version_flag("--version", std::string("kestrova ") + kestrova::build_config::VERSION);
    app.footer("Run 'kestrova help COMMAND' or 'kestrova COMMAND --help' for a command's options and an example.\n"
               "Exit status: 0 done; 1 nothing there (no such database, a difference found); 2 a mistake on the "
               "command line.");
    // The functions stored here capture main()'s variables by reference, so they must be run
    // before main() returns, and they see the values as they stand after parsing and checking. The
    // agent, statusline and help are not in this list and are handled apart.
    std::vector<Command> commands;

    auto* monitor = add_command(
        app, "monitor",
        "Run detection and enrichment in the foreground; print every session start and end, and every change of a "
        "session's usage status",
        "  kestrova monitor");
    commands.push_back({monitor, false, [&](const AppContext& ctx) { return kestrova::app::run_monitor(ctx, std::cout, std::cerr); }});

    auto* today = add_command(app, "today", "Print a day's sessions, their cost and tokens, as the dashboard shows them",
                              "  kestrova today --date yesterday --tool claude\n  kestrova today --watch 5");
    kestrova::app::TodayOptions today_options;
    // Kept as text during the parse, so that a bad value is refused further down in our own words
    // rather than by CLI11.
    std::string today_date, watch_text;
    today->add_option("--date", today_date, "The local date: YYYY-MM-DD, today, yesterday or -N days back (default: today)")
        ->type_name("DATE");
    today->add_flag("--json", today_options.json, "Print the dashboard's JSON for the day");
    today->add_flag("--all", today_options.all, "Also list sessions hidden as lost, duplicate or too short");
    // The value may be left out, so "--watch" alone leaves watch_text empty, just as when the
    // option is absent. The check after the parse therefore uses count() to tell the two apart.
    today->add_option("--watch", watch_text, "Redraw the day in place every SECONDS (default 2) until Ctrl-C")
        ->type_name("SECONDS")
        ->expected(0, 1);
    filters(today, today_options.filter);
    std::optional<kestrova::util::Day> today_day;
    // today_day is filled by the date loop after the parse, which is why it is copied here and not
    // at registration. It stays empty when no --date was given.
    commands.push_back({today, true, [&](const AppContext& ctx) {
                            today_options.date = today_day;
                            today_options.terminal = out_terminal;
                            // False when the output goes to a pipe or a file.
                            today_options.in_place = ::isatty(STDOUT_FILENO) == 1;
                            // A function and not a value: each call measures the terminal again,
                            // so a size that changes between two redraws can be noticed, where
                            // out_terminal stays as it was at the start.
                            today_options.measure = [] {
                                return kestrova::app::terminal_of(STDOUT_FILENO, std::getenv("COLUMNS"),
                                                                  std::getenv("NO_COLOR"), std::getenv("LINES"));
                            };
                            return kestrova::app::run_today(ctx, today_options, std::cout, std::cerr);
                        }});

    auto* report = add_command(app, "report", "Print a range of days' cost and tokens by day, tool, repo, model or branch",
                               "  kestrova report --from -29 --by model --kinds\n"
                               "  kestrova report --by repo --tool codex --csv > codex.csv");
    kestrova::app::ReportOptions report_options;
    // The defaults are written as a user would type them and go through the same date reader. From
    // -6 to today is seven days, both ends counted.
    std::string report_from = "-6", report_to = "today";
    report->add_option("--from", report_from, "The first day: YYYY-MM-DD, today, yesterday or -N (default: -6)")
        ->type_name("DATE");
    report->add_option("--to", report_to, "The last day, in the same forms (default: today)")->type_name("DATE");
    report->add_option("--by", report_options.by, "Group by day, tool, repo, model or branch (default: day)")
        ->type_name("GROUP");
    report->add_flag("--kinds", report_options.kinds,
                     "Tokens by kind too: input, output, cache read, cache write and reasoning");
    bool report_csv = false, report_json = false;
    report->add_flag("--csv", report_csv, "CSV with a header row");
    report->add_flag("--json", report_json, "JSON");
    filters(report, report_options.filter);
    std::optional<kestrova::util::Day> report_from_day, report_to_day;
    commands.push_back({report, true, [&](const AppContext& ctx) {
                            report_options.from = report_from_day;
                            report_options.to = report_to_day;
                            // CSV would win if both flags were set, but main() refuses that pair
                            // before this runs.
                            report_options.format = report_csv    ? kestrova::app::ReportFormat::Csv
                                                    : report_json ? kestrova::app::ReportFormat::Json
                                                                  : kestrova::app::ReportFormat::Table;
                            report_options.terminal = out_terminal;
                            return kestrova::app::run_report(ctx, report_options, std::cout, std::cerr);
                        }});

    auto* check = add_command(app, "check",
                              "Compare a day's tokens and cost per tool with ccusage's daily report of the same logs "
                              "(exit status 1 when they differ)",
                              "  kestrova check --date yesterday");
    std::string check_date;
    check->add_option("--date", check_date, "The local date: YYYY-MM-DD, today, yesterday or -N days back (default: today)")
        ->type_name("DATE");
    std::optional<kestrova::util::Day> check_day;
    commands.push_back({check, true, [&](const AppContext& ctx) {
                            return kestrova::app::run_check(ctx, check_day, std::cout, std::cerr, out_terminal.width);
                        }});

    auto* account = add_command(app, "account", "Pair this machine with your account, show the pairing, upload now, or unpair",
                                "  kestrova account status");
    // Exactly one word is required, and the function below relies on it: it takes front() of the
    // list without looking whether the list is empty.
    account->require_subcommand(1);
    kestrova::app::AccountOptions account_options;
    double pair_wait = 0;
    auto* account_pair = add_command(*account, "pair", "Sign in through the browser and pair this machine",
                                     "  kestrova account pair --no-browser");
    // PositiveNumber refuses 0 and negative values during the parse, so they end as a command line
    // error.
    account_pair->add_option("--wait", pair_wait, "Seconds to wait for the sign-in (default 630)")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    bool pair_no_browser = false;
    account_pair->add_flag("--no-browser", pair_no_browser, "Only print the sign-in address");
    add_command(*account, "status", "Show whether pairing is configured, whether this machine is paired, and where its token is kept",
                "  kestrova account status");
    add_command(*account, "sync", "Upload the recent days' sessions once", "  kestrova account sync");
    add_command(*account, "unpair", "Forget this machine's device token", "  kestrova account unpair");
    commands.push_back({account, false, [&](const AppContext& ctx) {
                            account_options.action = account->get_subcommands().front()->get_name();
                            // Copied only when --wait was given. Otherwise the 0 that pair_wait
                            // starts with would replace the default in AccountOptions.
                            if (account_pair->count("--wait")) account_options.wait_seconds = pair_wait;
                            account_options.open_browser = !pair_no_browser;
                            return kestrova::app::run_account(ctx, account_options, std::cout, std::cerr);
                        }});

    auto* dashboard = add_command(app, "dashboard", "Serve the local dashboard in the foreground and open it in the browser",
                                  "  kestrova dashboard --no-browser --port 8421");
    bool no_browser = false;
    // Empty means no --port was given, which differs from an explicit 0: the range below accepts 0
    // as a value.
    std::optional<int> dashboard_port;
    dashboard->add_flag("--no-browser", no_browser, "Do not open the browser");
    dashboard->add_option("--port", dashboard_port, "The port to listen on (default: KESTROVA_DASHBOARD_PORT, 8420)")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535));
    commands.push_back({dashboard, false, [&](const AppContext& ctx) {
                            return kestrova::app::run_dashboard_command(
                                ctx, {.open_browser = !no_browser, .port = dashboard_port}, std::cout, std::cerr);
                        }});

    // A command with one word of what to do: on, off, status...
    std::vector<std::tuple<CLI::App*, std::string*, std::vector<std::string>>> actions;
    // The same list of choices makes the help text and, after the parse, the check. CLI11 itself
    // refuses only a missing ACTION; a wrong word is stored and refused later by refuse_choice().
    // The slot is kept by address, so it must be a variable that lives until then. The list is
    // moved last, after one_of() has read it.
    auto add_action = [&](CLI::App* c, std::string& slot, std::vector<std::string> choices) {
        c->add_option("ACTION", slot, kestrova::app::one_of(choices))->required();
        actions.emplace_back(c, &slot, std::move(choices));
    };
    auto* browser_host = add_command(app, "browser-host",
                                     "Install, remove or show the manifests that let browsers start kestrova-native-host",
                                     "  kestrova browser-host install");
    std::string browser_host_action;
    add_action(browser_host, browser_host_action, {"install", "uninstall", "status"});
    commands.push_back({browser_host, false, [&](const AppContext& ctx) {
                            return kestrova::app::run_browser_host(ctx, browser_host_action, std::cout, std::cerr);
                        }});

    // One variable for two flags, so "kestrova --headless" and "kestrova agent --headless" mean
    // the same.
    bool headless = false;
    app.add_flag("--headless", headless, "Run the agent without a tray icon: status lines on standard output");
    auto* agent = add_command(app, "agent", "Run the agent (the default): detection, dashboard and upload in one process",
                              "  kestrova agent --headless");
    agent->add_flag("--headless", headless, "No tray icon: status lines on standard output");

    auto* status = add_command(app, "status",
                               "Print the agent's status lines (today's summary, detection, local data, upload, telemetry, "
                               "network, limits) and its version",
                               "  kestrova status");
    commands.push_back({status, true, [&](const AppContext& ctx) {
                            // The status lines are printed first, whatever the check below finds;
                            // a missing database changes only the exit status and adds a line on
                            // standard error.
                            const int rc = kestrova::app::agent::run_status(ctx, std::cout);
                            // With an error code, exists() reports trouble such as a folder it may
                            // not enter by returning false instead of throwing, so that case also
                            // counts as no database.
                            std::error_code ec;
                            // A database named on purpose that is not there is "nothing there", as for today.
                            if (ctx.settings.DB_PATH_GIVEN && !std::filesystem::exists(ctx.settings.DB_PATH, ec)) {
                                std::cerr << "kestrova: no database at " << ctx.settings.DB_PATH << "\n";
                                return 1;
                            }
                            return rc;
                        }});

    auto* autostart = add_command(app, "autostart", "Start the agent at login: on, off, or status", "  kestrova autostart on");
    std::string autostart_action;
    add_action(autostart, autostart_action, {"on", "off", "status"});
    commands.push_back({autostart, false, [&](const AppContext& ctx) {
                            return kestrova::app::agent::run_autostart(ctx, autostart_action, std::cout, std::cerr);
                        }});

    auto* telemetry = add_command(app, "telemetry",
                                  "Send Claude Code's own per-request figures to the agent: on, off, or status",
                                  "  kestrova telemetry on");
    std::string telemetry_action;
    add_action(telemetry, telemetry_action, {"on", "off", "status"});
    commands.push_back({telemetry, false, [&](const AppContext& ctx) {
                            return kestrova::app::run_telemetry(ctx, telemetry_action, std::cout, std::cerr);
                        }});
    // Help names the program as people call it, not the folder it was built or installed in.
    if (argc > 0 && argv[0]) app.name(std::filesystem::path(argv[0]).filename().string());

    auto* limits = add_command(
        app, "limits",
        "Show the plan limits' 5-hour and weekly windows; on, off or status: let Claude Code's status line hand them over",
        "  kestrova limits --json");
    kestrova::app::LimitsOptions limits_options;
    limits->add_flag("--json", limits_options.json, "JSON");
    add_command(*limits, "on", "Let Claude Code's status line hand the limits over (your own status line still shows)",
                "  kestrova limits on");
    add_command(*limits, "off", "Put Claude Code's status line back as it was", "  kestrova limits off");
    add_command(*limits, "status", "Say whether Claude Code's status line hands the limits over", "  kestrova limits status");
    // At most one word, and none is allowed: the action then stays an empty string, which is a
    // valid value of its own in LimitsOptions.
    limits->require_subcommand(0, 1);
    // Not marked as read-only, because on and off change a settings file. The mark belongs to the
    // whole command, so status and the plain display share it.
    commands.push_back({limits, false, [&](const AppContext& ctx) {
                            if (!limits->get_subcommands().empty())
                                limits_options.action = limits->get_subcommands().front()->get_name();
                            return kestrova::app::run_limits(ctx, limits_options, std::cout, std::cerr);
                        }});
    // Run first thing in main(); here so that help lists it.
    auto* statusline = add_command(app, "statusline", "Claude Code's status line command (set by kestrova limits on)",
                                   "  kestrova statusline --command 'my-status-line' < status.json");
    // This command has no entry in the list of commands, so parsing it leads to no function of its
    // own.
    statusline->allow_extras();

    auto* open = add_command(app, "open", "Open the dashboard (signs in and pairs this machine when an account service is set)",
                             "  kestrova open");
    commands.push_back({open, false, [&](const AppContext& ctx) { return kestrova::app::agent::run_open(ctx, std::cout, std::cerr); }});

    auto* help = add_command(app, "help", "Print this help, or a command's", "  kestrova help report");
    std::string help_topic;
    help->add_option("COMMAND", help_topic, "The command to explain");

    const std::size_t help_width = kestrova::app::text_width(out_terminal);
    // "help", "help today", "help account pair": CLI11 takes a command's name after help for that
    // command, so the topic is the other command on the line.
    const auto run_help = [&]() -> int {
        // This list holds the commands given on the line: for "help account pair" it has help and
        // account, and deepest() goes on to pair.
        for (const auto* sub : app.get_subcommands())
            if (sub != help && help_topic.empty()) {
                std::cout << kestrova::app::help_text(*deepest(*sub), help_width);
                return 0;
            }
        if (help_topic.empty()) {
            std::cout << kestrova::app::help_text(app, help_width);
            return 0;
        }
        // With a filter that accepts everything, this lists the registered commands, whether or
        // not they were on the line.
        for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; }))
            if (sub->get_name() == help_topic) {
                std::cout << kestrova::app::help_text(*sub, help_width);
                return 0;
            }
        // The null app sends the reader to the program's own help, since the unknown topic has
        // none.
        std::cerr << usage_line("no command '" + help_topic + "'." +
                                    kestrova::app::did_you_mean(help_topic, kestrova::app::subcommand_names(app)),
                                nullptr)
                  << "\n";
        return USAGE;
    };
    try {
        // CLI11 also throws for --help and --version. Those types derive from ParseError, so their
        // handlers must stand before the general one, or a request for help would end as a mistake
        // with status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // The deepest command on the line is explained, so "account pair --help" describes pair
        // and not account.
        std::cout << kestrova::app::help_text(*deepest(app), help_width);
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << kestrova::app::help_text(app, help_width);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        // Here CLI11 does the printing of the version text and gives back its success status.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // "help autostart" is help, though autostart wants its action.
        if (help->parsed()) return run_help();
        // An unknown word first: CLI11 may stumble over it before it says so.
        if (auto left = kestrova::app::leftover_error(app)) {
            std::cerr << *left << "\n";
            return USAGE;
        }
        std::cerr << parse_error_line(e, deepest(app)) << "\n";
        return USAGE;
    }
    if (help->parsed()) return run_help();
    // A word that is no command leaves the list of commands empty, which further down means
    // running the agent. This check must come first, or a mistyped command could start it.
    if (auto left = kestrova::app::leftover_error(app)) {
        std::cerr << *left << "\n";
        return USAGE;
    }
    // Words that must be one of a few, each refused with the choices and the nearest one.
    for (const auto& [command, slot, choices] : actions) {
        // The slots of commands that were not given are still empty and must not be judged.
        if (!command->parsed()) continue;
        if (auto refused = kestrova::app::refuse_choice(command->get_name() + " ACTION", *slot, choices)) {
            std::cerr << *refused << "\n";
            return USAGE;
        }
    }
    if (report->parsed()) {
        if (auto refused = kestrova::app::refuse_choice("--by", report_options.by, {"day", "tool", "repo", "model", "branch"})) {
            std::cerr << *refused << "\n";
            return USAGE;
        }
        if (report_csv && report_json) {
            std::cerr << usage_line("--csv and --json cannot be given together", report) << "\n";
            return USAGE;
        }
    }
    if (today->parsed() && today->count("--watch")) {
        // Used when --watch stands without a value.
        double seconds = 2;
        if (!watch_text.empty()) {
            char* end = nullptr;
            seconds = std::strtod(watch_text.c_str(), &end);
            // Three things are refused: no number at all (end has not moved), something after the
            // number ("5s" stops at the s), and a value out of range. The range is written as a
            // negated test so that "nan", which strtod() accepts, fails it too: every comparison
            // with it is false.
            if (end == watch_text.c_str() || *end || !(seconds >= 0.5 && seconds <= 3600)) {
                std::cerr << usage_line("--watch takes seconds from 0.5 to 3600, not '" + watch_text + "'", today) << "\n";
                return USAGE;
            }
        }
        if (today_options.json) {
            std::cerr << usage_line("--watch draws the table; it cannot be given with --json", today) << "\n";
            return USAGE;
        }
        // Set only after both checks; without --watch the field keeps its default.
        today_options.watch_seconds = seconds;
    }
    // Each date is read here once; an empty one stays absent.
    for (auto [command, option, date, day] :
         std::initializer_list<std::tuple<CLI::App*, const char*, std::string*, std::optional<kestrova::util::Day>*>>{
             {today, "--date", &today_date, &today_day},
             {check, "--date", &check_date, &check_day},
             {report, "--from", &report_from, &report_from_day},
             {report, "--to", &report_to, &report_to_day}}) {
        // Skipping commands that were not given also means that report's default dates are read
        // only for report itself. The others have no default text, so their day stays absent and
        // is passed on like that.
        if (!command->parsed() || date->empty()) continue;
        *day = kestrova::app::command_line_date(*date);
        // The reader returns nothing for text it cannot take as a date, and the message names the
        // command, the option and the text.
        if (!*day) {
            std::cerr << kestrova::app::bad_date_line(command->get_name(), option, *date) << "\n";
            return USAGE;
        }
    }
    // The agent runs when it is named and also when no command is given, as with "kestrova
    // --headless".
    const bool run_the_agent = agent->parsed() || app.get_subcommands().empty();
    const Command* chosen = nullptr;
    // If several listed commands were parsed, the last one in order of registration is kept,
    // whatever their order on the line.
    for (const auto& c : commands)
        if (c.parser->parsed()) chosen = &c;
    // Without a chosen command, as for the agent, this is false, so the data folder is made
    // private for it too.
    const bool reads_only = chosen && chosen->reads_only;
    // Processes that hold the device token leave no core dump and cannot be traced by others.
    if (run_the_agent || account->parsed() || open->parsed()) ::prctl(PR_SET_DUMPABLE, 0);
    // A stop signal while the settings load must wait for the foreground command's signal thread.
    if (monitor->parsed() || dashboard->parsed() || run_the_agent) kestrova::platform::block_stop_signals();

    // Optional because the settings are filled inside the try block but needed after it. They are
    // moved into the context below, so nothing after that point may read this variable; use
    // ctx.settings.
    std::optional<kestrova::config::Settings> settings;
    try {
        settings = kestrova::config::load_settings(kestrova::config::process_environment());
    } catch (const kestrova::config::SettingsError& e) {
        std::cerr << "kestrova: " << e.what() << "\n";
        return USAGE;
    }
    // What this program writes is its user's alone; an older, wider data folder is narrowed.
    kestrova::platform::owner_only_umask();
    // The umask above is set before either branch, so that it already holds for files the command
    // creates later.
    if (reads_only) {
        // Looking leaves no trace: no modes changed, no log lines. What is wrong with the user's
        // own files is still said, once, with its place.
        kestrova::util::log::set_level(kestrova::util::log::Level::Error);
        // The prices themselves are dropped here; the call is made for the exception a bad file
        // causes. It becomes a warning and the command still runs. It is written to standard error
        // directly, since the log level just set holds warnings back.
        try {
            (void)kestrova::usage::load_user_prices(*settings);
        } catch (const std::exception& e) {
            std::cerr << "kestrova: warning: " << e.what() << " (its prices are not used)\n";
        }
    } else {
        const auto data_dir = std::filesystem::path(settings->DB_PATH).parent_path();
        // The result lists the paths whose mode was changed. When it is empty, nothing is logged,
        // so an already private folder causes no line.
        if (auto changed = kestrova::platform::make_private(settings->DB_PATH); !changed.empty())
            kestrova::util::log::warning("files", "made " + std::to_string(changed.size()) +
                                                      " path(s) in " + data_dir.string() +
                                                      " readable by this user only (others could read them)");
    }
    // Both branches above still read the settings, so this move has to come after them.
    const AppContext ctx = reads_only ? AppContext(std::move(*settings), AppContext::ReadOnly{})
                                      : AppContext(std::move(*settings));
    if (chosen) return chosen->run(ctx);
    if (run_the_agent) {
        // An empty variable counts as unset. One of the two is enough for a tray icon, and
        // --headless overrules both.
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const bool graphical = !headless && ((x11 && *x11) || (wayland && *wayland));
        return kestrova::app::agent::run_agent(ctx, graphical, std::cout, std::cerr);
    }
    // Reached when the parsed command has no function and is not the agent. "kestrova --headless
    // statusline" is such a line: statusline is not the first word there, so the short road at the
    // top was not taken.
    std::cout << kestrova::app::help_text(app, help_width);
    return 0;
}
