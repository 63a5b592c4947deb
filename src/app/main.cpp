#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>

#include "app/monitor.h"
#include "config/build_config.h"
#include "config/settings.h"

int main(int argc, char** argv) {
    CLI::App app{"Kestrova: records your AI coding assistant sessions and what they cost"};
    app.set_version_flag("--version", std::string("kestrova ") + kestrova::build_config::VERSION);
    auto* monitor = app.add_subcommand(
        "monitor", "Run detection and enrichment in the foreground; print every session start and end, and every change of a session's usage status");
    CLI11_PARSE(app, argc, argv);
    // A stop signal while the settings load must wait for the monitor's signal thread.
    if (monitor->parsed()) kestrova::app::block_stop_signals();

    std::optional<kestrova::config::Settings> settings;
    try {
        settings = kestrova::config::load_settings(kestrova::config::process_environment());
    } catch (const kestrova::config::SettingsError& e) {
        std::cerr << "kestrova: " << e.what() << "\n";
        return 2;
    }
    const kestrova::app::AppContext ctx(std::move(*settings));
    if (monitor->parsed()) return kestrova::app::run_monitor(ctx, std::cout, std::cerr);
    std::cout << app.help();
    return 0;
}
