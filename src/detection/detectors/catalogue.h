// Every tool the agent recognises, in catalogue order, and how each process detector decides
// that one process is a run of its tool.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "detection/detectors/base.h"
#include "detection/detectors/browser.h"
#include "detection/detectors/copilot_usage.h"
#include "platform/os.h"

namespace kestrova::detection {

using SharedSettings = std::shared_ptr<const config::Settings>;

// Which detector class serves a generic row.
enum class DetectorKind { Generic, ClaudeCode, CopilotCli };

// One row of the generic part of the catalogue.
struct ToolEntry {
    DetectorKind kind;
    std::string_view tool_name;
    std::optional<std::string_view> ccusage_slug;
    std::span<const std::string_view> names;    // bare lower-case tool names
    std::span<const std::string_view> markers;  // substrings of single tokens of JavaScript-runtime processes
    std::optional<std::string> (*tier)(const config::Settings&);  // the account tier reader, or none
};

// A detector that matches by `matches_tool` with its row's names and markers.
class GenericProcessDetector : public ProcessDetector {
public:
    GenericProcessDetector(const ToolEntry& entry, SharedSettings settings)
        : entry_(entry), settings_(std::move(settings)) {}
    std::string_view tool_name() const override { return entry_.tool_name; }
    std::optional<std::string_view> ccusage_slug() const override { return entry_.ccusage_slug; }
    std::optional<std::string> account_tier() const override;
    bool matches(const ProcessInfo& proc) const override;
    const ToolEntry& entry() const { return entry_; }

private:
    const ToolEntry& entry_;
    SharedSettings settings_;
};

// The generic rule, then on Windows "claude-code" must occur in the executable path or arguments.
class ClaudeCodeDetector : public GenericProcessDetector {
public:
    explicit ClaudeCodeDetector(SharedSettings settings, platform::Os os = platform::current_os());
    bool matches(const ProcessInfo& proc) const override;

private:
    platform::Os os_;
};

// GitHub Copilot's command-line tool: the generic rule, and usage read from Copilot's own logs.
class CopilotCliDetector : public CopilotUsageReaderMixin, public GenericProcessDetector {
public:
    explicit CopilotCliDetector(SharedSettings settings, SessionsReader reader = {});
};

// `codex app-server` run from inside the desktop application's bundle.
class CodexDesktopDetector : public ProcessDetector {
public:
    explicit CodexDesktopDetector(SharedSettings settings) : settings_(std::move(settings)) {}
    static constexpr std::string_view TOOL_NAME = "Codex Desktop";
    std::string_view tool_name() const override { return TOOL_NAME; }
    std::string_view source() const override { return "desktop"; }
    std::optional<std::string_view> ccusage_slug() const override { return "codex"; }
    std::optional<std::string_view> codex_originator() const override { return "Codex Desktop"; }
    std::optional<std::string> account_tier() const override;
    bool matches(const ProcessInfo& proc) const override;

private:
    SharedSettings settings_;
};

// Any process started from inside the Copilot desktop application's bundle; usage read from
// Copilot's own logs.
class CopilotDesktopDetector : public CopilotUsageReaderMixin, public ProcessDetector {
public:
    // The usage layer reads its conversations; the settings are those every detector is built with.
    explicit CopilotDesktopDetector(const SharedSettings&, SessionsReader reader = {})
        : CopilotUsageReaderMixin(std::move(reader)) {}
    static constexpr std::string_view TOOL_NAME = "Copilot Desktop";
    std::string_view tool_name() const override { return TOOL_NAME; }
    std::string_view source() const override { return "desktop"; }
    bool matches(const ProcessInfo& proc) const override;
};

using DetectorPtr = std::shared_ptr<BaseDetector>;
using DetectorList = std::vector<DetectorPtr>;
using DetectorMap = std::map<std::string, DetectorPtr, std::less<>>;

// A new instance of every catalogue detector, in catalogue order, reading the given settings.
DetectorList make_catalogue(const config::Settings& settings);
// From tool name to detector.
DetectorMap detectors_by_tool(const DetectorList& detectors);

// The fixed catalogue of one program: the descriptors and the by-tool map, made once at start
// and shared by every thread. Its instances are never started and track nothing, so readers on
// any thread only ever call their const descriptors and capabilities. An engine runs
// instances of its own (make_engine_detectors), whose tracking state belongs to that engine.
class Catalogue {
public:
    explicit Catalogue(const config::Settings& settings);
    // ALL_DETECTORS: every detector, in catalogue order.
    const DetectorList& all() const { return all_; }
    const DetectorMap& by_tool() const { return by_tool_; }
    // Fresh instances of every detector an engine runs: the browser detector only when
    // BROWSER_SESSIONS is set.
    DetectorList make_engine_detectors() const;

private:
    config::Settings settings_;
    DetectorList all_;
    DetectorMap by_tool_;
};

}  // namespace kestrova::detection
