#include "detection/detectors/catalogue.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "detection/detectors/account_tiers.h"
#include "detection/detectors/codex_account.h"
#include "detection/detectors/match_utils.h"

namespace kestrova::detection {

namespace {

using Names = std::string_view;

constexpr std::array<Names, 1> CLAUDE_NAMES = {"claude"};
constexpr std::array<Names, 2> CLAUDE_MARKERS = {"@anthropic-ai/claude-code", "claude-code/cli.js"};
constexpr std::array<Names, 1> CODEX_NAMES = {"codex"};
constexpr std::array<Names, 2> CODEX_MARKERS = {"@openai/codex", "codex-cli/bin"};
constexpr std::array<Names, 1> GEMINI_NAMES = {"gemini"};
constexpr std::array<Names, 2> GEMINI_MARKERS = {"@google/gemini-cli", "gemini-cli/dist"};
constexpr std::array<Names, 1> COPILOT_NAMES = {"copilot"};
constexpr std::array<Names, 1> COPILOT_MARKERS = {"@github/copilot"};
constexpr std::array<Names, 1> AIDER_NAMES = {"aider"};
constexpr std::array<Names, 2> AIDER_MARKERS = {"aider/main.py", "aider-chat"};
constexpr std::array<Names, 1> OPENCODE_NAMES = {"opencode"};
constexpr std::array<Names, 1> OPENCODE_MARKERS = {"opencode-ai"};
constexpr std::array<Names, 1> AMP_NAMES = {"amp"};
constexpr std::array<Names, 2> AMP_MARKERS = {"@sourcegraph/amp", "@ampcode/cli"};
constexpr std::array<Names, 1> DROID_NAMES = {"droid"};
constexpr std::array<Names, 1> CODEBUFF_NAMES = {"codebuff"};
constexpr std::array<Names, 1> CODEBUFF_MARKERS = {"codebuff"};
constexpr std::array<Names, 2> HERMES_NAMES = {"hermes", "hermes-agent"};
constexpr std::array<Names, 1> HERMES_MARKERS = {"hermes-agent"};
constexpr std::array<Names, 1> PI_NAMES = {"pi"};
// The scoped form adds nothing to matching (any token holding it holds the bare name too).
constexpr std::array<Names, 2> PI_MARKERS = {"pi-coding-agent", "@mariozechner/pi-coding-agent"};
constexpr std::array<Names, 1> GOOSE_NAMES = {"goose"};
constexpr std::array<Names, 2> KILO_NAMES = {"kilo", "kilocode"};
constexpr std::array<Names, 1> KILO_MARKERS = {"@kilocode/cli"};
constexpr std::array<Names, 1> KIMI_NAMES = {"kimi"};
constexpr std::array<Names, 1> KIMI_MARKERS = {"kimi-cli"};
constexpr std::array<Names, 1> QWEN_NAMES = {"qwen"};
constexpr std::array<Names, 1> QWEN_MARKERS = {"@qwen-code/qwen-code"};
constexpr std::array<Names, 1> OPENCLAW_NAMES = {"openclaw"};
constexpr std::array<Names, 1> OPENCLAW_MARKERS = {"openclaw"};

std::optional<std::string> claude_tier() { return claude_code_account_tier(); }
std::optional<std::string> gemini_tier() { return gemini_cli_account_tier(); }
std::optional<std::string> codex_tier() { return codex_account_tier(); }

const std::array<ToolEntry, 16> GENERIC_TOOLS = {{
    {"ClaudeCodeDetector", "Claude Code", "claude", CLAUDE_NAMES, CLAUDE_MARKERS, claude_tier},
    {"CodexCliDetector", "Codex CLI", "codex", CODEX_NAMES, CODEX_MARKERS, codex_tier},
    {"GeminiCliDetector", "Gemini CLI", "gemini", GEMINI_NAMES, GEMINI_MARKERS, gemini_tier},
    {"CopilotCliDetector", "GitHub Copilot CLI", "copilot", COPILOT_NAMES, COPILOT_MARKERS, nullptr},
    {"AiderDetector", "Aider", std::nullopt, AIDER_NAMES, AIDER_MARKERS, nullptr},
    {"OpenCodeDetector", "OpenCode", "opencode", OPENCODE_NAMES, OPENCODE_MARKERS, nullptr},
    {"AmpDetector", "Amp", "amp", AMP_NAMES, AMP_MARKERS, nullptr},
    {"DroidDetector", "Droid", "droid", DROID_NAMES, {}, nullptr},
    {"CodebuffDetector", "Codebuff", "codebuff", CODEBUFF_NAMES, CODEBUFF_MARKERS, nullptr},
    {"HermesDetector", "Hermes", "hermes", HERMES_NAMES, HERMES_MARKERS, nullptr},
    {"PiAgentDetector", "pi-agent", "pi", PI_NAMES, PI_MARKERS, nullptr},
    {"GooseDetector", "Goose", "goose", GOOSE_NAMES, {}, nullptr},
    {"KiloDetector", "Kilo", "kilo", KILO_NAMES, KILO_MARKERS, nullptr},
    {"KimiDetector", "Kimi CLI", "kimi", KIMI_NAMES, KIMI_MARKERS, nullptr},
    {"QwenCodeDetector", "Qwen Code", "qwen", QWEN_NAMES, QWEN_MARKERS, nullptr},
    {"OpenClawDetector", "OpenClaw", "openclaw", OPENCLAW_NAMES, OPENCLAW_MARKERS, nullptr},
}};

const ToolEntry& generic_spec(std::string_view class_name) {
    for (const auto& entry : GENERIC_TOOLS)
        if (entry.class_name == class_name) return entry;
    throw std::logic_error("no catalogue row for " + std::string(class_name));
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return s;
}

}  // namespace

std::span<const ToolEntry> generic_tool_specs() { return GENERIC_TOOLS; }

bool GenericProcessDetector::matches(const ProcessInfo& proc) const {
    return matches_tool(proc, entry_.names, entry_.markers);
}

ClaudeCodeDetector::ClaudeCodeDetector(platform::Os os) : GenericProcessDetector(GENERIC_TOOLS[0]), os_(os) {}

bool ClaudeCodeDetector::matches(const ProcessInfo& proc) const {
    if (!matches_tool(proc, entry().names, entry().markers, os_)) return false;
    if (os_ != platform::Os::Windows) return true;
    std::string text = proc.exe().value_or("") + " ";
    for (size_t i = 0; i < proc.cmdline().size(); ++i) {
        if (i) text += ' ';
        text += proc.cmdline()[i];
    }
    return lower(std::move(text)).find("claude-code") != std::string::npos;
}

CopilotCliDetector::CopilotCliDetector(SessionsReader reader)
    : CopilotUsageReaderMixin(std::move(reader)), GenericProcessDetector(generic_spec("CopilotCliDetector")) {}

std::optional<std::string> CodexDesktopDetector::account_tier() const { return codex_account_tier(); }

bool CodexDesktopDetector::matches(const ProcessInfo& proc) const {
    const auto& argv = proc.cmdline();
    if (argv.empty()) return false;
    if (std::find(argv.begin(), argv.end(), "app-server") == argv.end()) return false;
    std::string first = argv.front();
    std::replace(first.begin(), first.end(), '\\', '/');
    first = lower(std::move(first));
    if (first.find("/chatgpt.app/") == std::string::npos && first.find("/openai.codex") == std::string::npos) return false;
    return norm_name(base_name(argv.front())) == "codex";
}

bool CopilotDesktopDetector::matches(const ProcessInfo& proc) const {
    const auto& argv = proc.cmdline();
    if (argv.empty()) return false;
    const auto& first = argv.front();
    return first.find("/Copilot.app/") != std::string::npos || first.find("/GitHub Copilot.app/") != std::string::npos;
}

DetectorList make_catalogue() {
    DetectorList list;
    list.push_back(std::make_shared<ClaudeCodeDetector>());
    for (size_t i = 1; i < GENERIC_TOOLS.size(); ++i) {
        if (GENERIC_TOOLS[i].class_name == "CopilotCliDetector")
            list.push_back(std::make_shared<CopilotCliDetector>());
        else
            list.push_back(std::make_shared<GenericProcessDetector>(GENERIC_TOOLS[i]));
    }
    list.push_back(std::make_shared<CodexDesktopDetector>());
    list.push_back(std::make_shared<CopilotDesktopDetector>());
    return list;
}

const DetectorList& ALL_DETECTORS() {
    static const DetectorList all = make_catalogue();
    return all;
}

const DetectorList& ENGINE_DETECTORS() {
    static const DetectorList engine = [] {
        DetectorList out;
        for (const auto& d : ALL_DETECTORS())
            if (d->source() != "browser") out.push_back(d);
        return out;
    }();
    return engine;
}

DetectorMap detectors_by_tool(const DetectorList& detectors) {
    DetectorMap map;
    for (const auto& d : detectors) map[std::string(d->tool_name())] = d;
    return map;
}

DetectorMap detectors_by_tool() { return detectors_by_tool(ALL_DETECTORS()); }

}  // namespace kestrova::detection
