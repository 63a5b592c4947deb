// Sessions of AI tools used in a browser tab. A browser extension reports each tab session's
// start, end and running usage; a native-messaging host writes every report as one JSON file
// into a spool folder, which this detector empties on every poll.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "detection/detectors/base.h"

namespace kestrova::detection {

class BrowserDetector : public BaseDetector, public UsageUpdates {
public:
    static constexpr std::string_view TOOL_NAME = "Browser AI";
    // The session-row columns a report may carry figures for, in this order.
    static constexpr std::array<std::string_view, 9> USAGE_KEYS = {
        "tokens_input", "tokens_output", "tokens_cache_read", "tokens_cache_creation", "tokens_total",
        "cost_usd",     "messages",      "api_equivalent_usd", "models"};

    // The spool folder and the adapter registry: the given ones, else the settings'.
    explicit BrowserDetector(const config::Settings& settings, std::optional<std::string> spool = std::nullopt,
                             std::optional<std::string> adapters_path = std::nullopt);

    std::string_view tool_name() const override { return TOOL_NAME; }
    std::string_view source() const override { return "browser"; }

    // Reads the registry, creates the spool folder.
    void start() override;
    void stop() override { started_ = false; }
    bool health() const override;
    // Drains the spool in name order; every file read is deleted. The snapshot is not used.
    std::vector<Event> emit(const Snapshot& snapshot) override;
    std::vector<util::Json> drain_usage_updates() override;

    // The "tool" names of the registry's adapters; empty when the file is missing or malformed.
    static std::set<std::string> load_known_tools(const std::string& path);
    // The first four bytes of SHA-1 of the id, big-endian, top bit cleared.
    static std::int64_t synthetic_pid(std::string_view external_id);
    // The fields to write onto a browser session row: status "browser", source "extension",
    // then the figures and the tier that are present, not null and of the column's kind.
    static util::Json usage_from_metadata(const util::Json& metadata);

    const std::string& spool() const { return spool_; }
    const std::set<std::string>& known_tools() const { return known_tools_; }

private:
    std::optional<Event> convert(const util::Json& report);

    std::string spool_;
    std::string adapters_path_;
    std::set<std::string> known_tools_;
    std::set<std::string> unremovable_;  // reports read but not deletable, by name, size, time and inode
    bool started_ = false;
    std::vector<util::Json> usage_updates_;
};

}  // namespace kestrova::detection
