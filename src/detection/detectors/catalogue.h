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

#include "detection/detectors/base.h"
#include "detection/detectors/copilot_usage.h"
#include "platform/os.h"

namespace kestrova::detection {

// One row of the generic part of the catalogue.
struct ToolEntry {
    std::string_view class_name;
    std::string_view tool_name;
    std::optional<std::string_view> ccusage_slug;
    std::span<const std::string_view> names;    // bare lower-case tool names
    std::span<const std::string_view> markers;  // substrings of single tokens of JavaScript-runtime processes
    std::optional<std::string> (*tier)();       // the account tier reader, or none
};

// The sixteen detectors that use the generic rule, in catalogue order (Claude Code first).
std::span<const ToolEntry> generic_tool_specs();

// A detector that matches by `matches_tool` with its row's names and markers.
class GenericProcessDetector : public ProcessDetector {
public:
    explicit GenericProcessDetector(const ToolEntry& entry) : entry_(entry) {}
    std::string_view tool_name() const override { return entry_.tool_name; }
    std::optional<std::string_view> ccusage_slug() const override { return entry_.ccusage_slug; }
    std::optional<std::string> account_tier() const override { return entry_.tier ? entry_.tier() : std::nullopt; }
    bool matches(const ProcessInfo& proc) const override;
    const ToolEntry& entry() const { return entry_; }

private:
    const ToolEntry& entry_;
};

// The generic rule, then on Windows "claude-code" must occur in the executable path or arguments.
class ClaudeCodeDetector : public GenericProcessDetector {
public:
    explicit ClaudeCodeDetector(platform::Os os = platform::current_os());
    bool matches(const ProcessInfo& proc) const override;

private:
    platform::Os os_;
};

// GitHub Copilot's command-line tool: the generic rule, and usage read from Copilot's own logs.
class CopilotCliDetector : public CopilotUsageReaderMixin, public GenericProcessDetector {
public:
    explicit CopilotCliDetector(SessionsReader reader = {});
};

// `codex app-server` run from inside the desktop application's bundle.
class CodexDesktopDetector : public ProcessDetector {
public:
    static constexpr std::string_view TOOL_NAME = "Codex Desktop";
    std::string_view tool_name() const override { return TOOL_NAME; }
    std::string_view source() const override { return "desktop"; }
    std::optional<std::string_view> ccusage_slug() const override { return "codex"; }
    std::optional<std::string_view> codex_originator() const override { return "Codex Desktop"; }
    std::optional<std::string> account_tier() const override;
    bool matches(const ProcessInfo& proc) const override;
};

// Any process started from inside the Copilot desktop application's bundle; usage read from
// Copilot's own logs.
class CopilotDesktopDetector : public CopilotUsageReaderMixin, public ProcessDetector {
public:
    explicit CopilotDesktopDetector(SessionsReader reader = {}) : CopilotUsageReaderMixin(std::move(reader)) {}
    static constexpr std::string_view TOOL_NAME = "Copilot Desktop";
    std::string_view tool_name() const override { return TOOL_NAME; }
    std::string_view source() const override { return "desktop"; }
    bool matches(const ProcessInfo& proc) const override;
};

using DetectorPtr = std::shared_ptr<BaseDetector>;
using DetectorList = std::vector<DetectorPtr>;
using DetectorMap = std::map<std::string, DetectorPtr, std::less<>>;

// A new instance of every catalogue detector, in catalogue order.
DetectorList make_catalogue();
// The catalogue of this program: made on first use, shared by every thread.
const DetectorList& ALL_DETECTORS();
// The same instances without the browser detector: what an engine of this program runs.
const DetectorList& ENGINE_DETECTORS();
// From tool name to detector.
DetectorMap detectors_by_tool(const DetectorList& detectors);
DetectorMap detectors_by_tool();  // over ALL_DETECTORS

}  // namespace kestrova::detection
