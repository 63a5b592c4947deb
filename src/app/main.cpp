#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <optional>
#include <tuple>

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

#include "app/account_command.h"
#include "app/browser_host.h"
#include "app/check.h"
#include "app/limits_command.h"
#include "app/statusline.h"
#include "app/telemetry_command.h"
#include "app/agent/commands.h"
#include "app/dashboard.h"
#include "app/monitor.h"
#include "platform/stop_signals.h"
#include "app/report.h"
#include "app/today.h"
#include "config/settings.h"
#include "config/version.h"
#include "platform/private_files.h"
#include "util/log.h"

int main(int argc, char** argv) {
    // Claude Code runs the status line at every change of its screen: it starts on the shortest
    // road, before the command line and the settings are read.
    if (argc >= 2 && std::string_view(argv[1]) == "statusline") return kestrova::app::run_statusline(argc - 2, argv + 2);
    CLI::App app{"Kestrova: records your AI coding assistant sessions and what they cost"};
    app.set_version_flag("--version", std::string("kestrova ") + kestrova::build_config::VERSION);
    auto* monitor = app.add_subcommand(
        "monitor", "Run detection and enrichment in the foreground; print every session start and end, and every change of a session's usage status");
    auto* today = app.add_subcommand("today", "Print a day's sessions, their cost and tokens, as the dashboard shows them");
    kestrova::app::TodayOptions today_options;
    std::string today_date;
    today->add_option("--date", today_date, "The local date: YYYY-MM-DD, today, yesterday or -N days back (default: today)");
    today->add_flag("--json", today_options.json, "Print the dashboard's JSON for the day");
    today->add_flag("--all", today_options.all, "Also list sessions hidden as lost, duplicate or too short");
    auto* report = app.add_subcommand(
        "report", "Print a range of days' cost and tokens by day, tool, folder, model or branch");
    kestrova::app::ReportOptions report_options;
    std::string report_from = "-6", report_to = "today";
    report->add_option("--from", report_from, "The first day: YYYY-MM-DD, today, yesterday or -N (default: -6)");
    report->add_option("--to", report_to, "The last day, in the same forms (default: today)");
    report->add_option("--by", report_options.by, "Group by day, tool, repo, model or branch (default: day)")
        ->check(CLI::IsMember({"day", "tool", "repo", "model", "branch"}));
    bool report_csv = false, report_json = false;
    auto* csv_flag = report->add_flag("--csv", report_csv, "CSV with a header row");
    report->add_flag("--json", report_json, "JSON")->excludes(csv_flag);
    auto* check = app.add_subcommand(
        "check", "Compare a day's tokens and cost per tool with ccusage's daily report of the same logs");
    std::string check_date;
    check->add_option("--date", check_date, "The local date: YYYY-MM-DD, today, yesterday or -N days back (default: today)");
    auto* account = app.add_subcommand("account", "Pair this machine with your account, show the pairing, upload now, or unpair");
    account->require_subcommand(1);
    kestrova::app::AccountOptions account_options;
    double pair_wait = 0;
    auto* account_pair = account->add_subcommand("pair", "Sign in through the browser and pair this machine");
    account_pair->add_option("--wait", pair_wait, "Seconds to wait for the sign-in (default 630)")->check(CLI::PositiveNumber);
    bool pair_no_browser = false;
    account_pair->add_flag("--no-browser", pair_no_browser, "Only print the sign-in address");
    account->add_subcommand("status", "Show whether pairing is configured, whether this machine is paired, and where its token is kept");
    account->add_subcommand("sync", "Upload the recent days' sessions once");
    account->add_subcommand("unpair", "Forget this machine's device token");
    auto* dashboard = app.add_subcommand("dashboard", "Serve the local dashboard in the foreground and open it in the browser");
    bool no_browser = false;
    std::optional<int> dashboard_port;
    dashboard->add_flag("--no-browser", no_browser, "Do not open the browser");
    dashboard->add_option("--port", dashboard_port, "The port to listen on (default: KESTROVA_DASHBOARD_PORT, 8420)")
        ->check(CLI::Range(0, 65535));
    auto* browser_host = app.add_subcommand(
        "browser-host", "Install, remove or show the manifests that let browsers start kestrova-native-host");
    std::string browser_host_action;
    browser_host->add_option("action", browser_host_action, "install, uninstall or status")
        ->required()
        ->check(CLI::IsMember({"install", "uninstall", "status"}));
    bool headless = false;
    app.add_flag("--headless", headless, "Run the agent without a tray icon: status lines on standard output");
    auto* agent = app.add_subcommand("agent", "Run the agent (the default): detection, dashboard and upload in one process");
    agent->add_flag("--headless", headless, "No tray icon: status lines on standard output");
    auto* status = app.add_subcommand("status", "Print the agent's three status lines (today's summary, detection, dashboard) and its version");
    auto* autostart = app.add_subcommand("autostart", "Start the agent at login: on, off, or status");
    std::string autostart_action;
    autostart->add_option("action", autostart_action, "on, off or status")->required()->check(CLI::IsMember({"on", "off", "status"}));
    auto* telemetry = app.add_subcommand(
        "telemetry", "Send Claude Code's own per-request figures to the agent: on, off, or status");
    std::string telemetry_action;
    telemetry->add_option("action", telemetry_action, "on, off or status")
        ->required()
        ->check(CLI::IsMember({"on", "off", "status"}));
    auto* limits = app.add_subcommand(
        "limits", "Show the plan limits' 5-hour and weekly windows; on, off or status: let Claude Code's status line hand them over");
    kestrova::app::LimitsOptions limits_options;
    limits->add_flag("--json", limits_options.json, "JSON");
    limits->add_subcommand("on", "Let Claude Code's status line hand the limits over (your own status line still shows)");
    limits->add_subcommand("off", "Put Claude Code's status line back as it was");
    limits->add_subcommand("status", "Say whether Claude Code's status line hands the limits over");
    limits->require_subcommand(0, 1);
    app.add_subcommand("statusline", "Claude Code's status line command (set by kestrova limits on)");
    auto* open = app.add_subcommand("open", "Open the dashboard (signs in and pairs this machine when an account service is set)");
    auto* help = app.add_subcommand("help", "Print this help");
    // Help names the program as people call it, not the folder it was built or installed in.
    if (argc > 0 && argv[0]) app.name(std::filesystem::path(argv[0]).filename().string());
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Every usage error is status 2, whatever the parser's own code for it.
        app.exit(e);
        return 2;
    }
    if (help->parsed()) {
        // The program's help, not the help command's own.
        std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
        return 0;
    }
    // Each date is read here once; an empty one stays absent.
    std::optional<kestrova::util::Day> today_day, check_day, report_from_day, report_to_day;
    for (auto [command, option, date, day] :
         std::initializer_list<std::tuple<CLI::App*, const char*, std::string*, std::optional<kestrova::util::Day>*>>{
             {today, "--date", &today_date, &today_day},
             {check, "--date", &check_date, &check_day},
             {report, "--from", &report_from, &report_from_day},
             {report, "--to", &report_to, &report_to_day}}) {
        if (!command->parsed() || date->empty()) continue;
        *day = kestrova::app::command_line_date(*date);
        if (!*day) {
            std::cerr << kestrova::app::bad_date_line(command->get_name(), option, *date) << "\n";
            return 2;
        }
    }
    const bool run_the_agent = agent->parsed() || app.get_subcommands().empty();
    // Processes that hold the device token leave no core dump and cannot be traced by others.
    if (run_the_agent || account->parsed() || open->parsed()) ::prctl(PR_SET_DUMPABLE, 0);
    // A stop signal while the settings load must wait for the foreground command's signal thread.
    if (monitor->parsed() || dashboard->parsed() || run_the_agent) kestrova::platform::block_stop_signals();

    std::optional<kestrova::config::Settings> settings;
    try {
        settings = kestrova::config::load_settings(kestrova::config::process_environment());
    } catch (const kestrova::config::SettingsError& e) {
        std::cerr << "kestrova: " << e.what() << "\n";
        return 2;
    }
    // What this program writes is its user's alone; an older, wider data folder is narrowed.
    kestrova::platform::owner_only_umask();
    {
        const auto data_dir = std::filesystem::path(settings->DB_PATH).parent_path();
        if (auto changed = kestrova::platform::make_private(settings->DB_PATH); !changed.empty())
            kestrova::util::log::warning("files", "made " + std::to_string(changed.size()) +
                                                      " path(s) in " + data_dir.string() +
                                                      " readable by this user only (others could read them)");
    }
    const kestrova::app::AppContext ctx(std::move(*settings));
    if (monitor->parsed()) return kestrova::app::run_monitor(ctx, std::cout, std::cerr);
    if (dashboard->parsed())
        return kestrova::app::run_dashboard_command(ctx, {.open_browser = !no_browser, .port = dashboard_port},
                                                    std::cout, std::cerr);
    if (browser_host->parsed())
        return kestrova::app::run_browser_host(ctx, browser_host_action, std::cout, std::cerr);
    if (status->parsed()) return kestrova::app::agent::run_status(ctx, std::cout);
    if (autostart->parsed()) return kestrova::app::agent::run_autostart(ctx, autostart_action, std::cout, std::cerr);
    if (open->parsed()) return kestrova::app::agent::run_open(ctx, std::cout, std::cerr);
    if (run_the_agent) {
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const bool graphical = !headless && ((x11 && *x11) || (wayland && *wayland));
        return kestrova::app::agent::run_agent(ctx, graphical, std::cout, std::cerr);
    }
    if (today->parsed()) {
        today_options.date = today_day;
        today_options.colour = isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr;
        return kestrova::app::run_today(ctx, today_options, std::cout, std::cerr);
    }
    if (report->parsed()) {
        report_options.from = report_from_day;
        report_options.to = report_to_day;
        report_options.format = report_csv    ? kestrova::app::ReportFormat::Csv
                                : report_json ? kestrova::app::ReportFormat::Json
                                              : kestrova::app::ReportFormat::Table;
        return kestrova::app::run_report(ctx, report_options, std::cout, std::cerr);
    }
    if (check->parsed())
        return kestrova::app::run_check(ctx, check_day, std::cout, std::cerr);
    if (limits->parsed()) {
        if (!limits->get_subcommands().empty()) limits_options.action = limits->get_subcommands().front()->get_name();
        return kestrova::app::run_limits(ctx, limits_options, std::cout, std::cerr);
    }
    if (telemetry->parsed()) return kestrova::app::run_telemetry(ctx, telemetry_action, std::cout, std::cerr);
    if (account->parsed()) {
        account_options.action = account->get_subcommands().front()->get_name();
        if (account_pair->count("--wait")) account_options.wait_seconds = pair_wait;
        account_options.open_browser = !pair_no_browser;
        return kestrova::app::run_account(ctx, account_options, std::cout, std::cerr);
    }
    std::cout << app.help();
    return 0;
}
