#include "detection/detectors/catalogue.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "detection/detectors/account_tiers.h"
#include "detection/detectors/codex_account.h"
#include "detection/detectors/match_utils.h"

namespace kestrova::detection {

namespace {

constexpr std::array<std::string_view, 1> CLAUDE_NAMES = {"claude"};
constexpr std::array<std::string_view, 2> CLAUDE_MARKERS = {"@anthropic-ai/claude-code", "claude-code/cli.js"};
constexpr std::array<std::string_view, 1> CODEX_NAMES = {"codex"};
constexpr std::array<std::string_view, 2> CODEX_MARKERS = {"@openai/codex", "codex-cli/bin"};
constexpr std::array<std::string_view, 1> GEMINI_NAMES = {"gemini"};
constexpr std::array<std::string_view, 2> GEMINI_MARKERS = {"@google/gemini-cli", "gemini-cli/dist"};
constexpr std::array<std::string_view, 1> COPILOT_NAMES = {"copilot"};
constexpr std::array<std::string_view, 1> COPILOT_MARKERS = {"@github/copilot"};
constexpr std::array<std::string_view, 1> AIDER_NAMES = {"aider"};
constexpr std::array<std::string_view, 2> AIDER_MARKERS = {"aider/main.py", "aider-chat"};
constexpr std::array<std::string_view, 1> OPENCODE_NAMES = {"opencode"};
constexpr std::array<std::string_view, 1> OPENCODE_MARKERS = {"opencode-ai"};
constexpr std::array<std::string_view, 1> AMP_NAMES = {"amp"};
constexpr std::array<std::string_view, 2> AMP_MARKERS = {"@sourcegraph/amp", "@ampcode/cli"};
constexpr std::array<std::string_view, 1> DROID_NAMES = {"droid"};
constexpr std::array<std::string_view, 1> CODEBUFF_NAMES = {"codebuff"};
constexpr std::array<std::string_view, 1> CODEBUFF_MARKERS = {"codebuff"};
constexpr std::array<std::string_view, 2> HERMES_NAMES = {"hermes", "hermes-agent"};
constexpr std::array<std::string_view, 1> HERMES_MARKERS = {"hermes-agent"};
constexpr std::array<std::string_view, 1> PI_NAMES = {"pi"};
// The scoped form adds nothing to matching (any token holding it holds the bare name too).
constexpr std::array<std::string_view, 2> PI_MARKERS = {"pi-coding-agent", "@mariozechner/pi-coding-agent"};
constexpr std::array<std::string_view, 1> GOOSE_NAMES = {"goose"};
// The npm package's "kilo" is a node launcher that starts the native ".kilo" beside it.
constexpr std::array<std::string_view, 3> KILO_NAMES = {"kilo", "kilocode", ".kilo"};
constexpr std::array<std::string_view, 1> KILO_MARKERS = {"@kilocode/cli"};
constexpr std::array<std::string_view, 1> KIMI_NAMES = {"kimi"};
constexpr std::array<std::string_view, 1> KIMI_MARKERS = {"kimi-cli"};
constexpr std::array<std::string_view, 1> QWEN_NAMES = {"qwen"};
constexpr std::array<std::string_view, 1> QWEN_MARKERS = {"@qwen-code/qwen-code"};
// OpenClaw retitles itself "openclaw-<command>": the agent and the terminal UI are runs; the
// gateway ("openclaw gateway", retitled "openclaw-gateway") is a service.
constexpr std::array<std::string_view, 3> OPENCLAW_NAMES = {"openclaw", "openclaw-agent", "openclaw-tui"};
constexpr std::array<std::string_view, 1> OPENCLAW_MARKERS = {"openclaw"};
// Native binaries from their vendors' installers, not on npm.
constexpr std::array<std::string_view, 1> ANTIGRAVITY_NAMES = {"agy"};
constexpr std::array<std::string_view, 1> GROK_NAMES = {"grok"};
// The CLI is a node bundle, zcode.cjs, that retitles itself "zcode-cli".
constexpr std::array<std::string_view, 2> ZCODE_NAMES = {"zcode", "zcode-cli"};
constexpr std::array<std::string_view, 1> ZCODE_MARKERS = {"zcode.cjs"};

std::optional<std::string> codex_tier(const config::Settings& s) { return codex_account_tier(s.CODEX_AUTH_PATH); }
std::optional<std::string> (*const claude_tier)(const config::Settings&) = claude_code_account_tier;
std::optional<std::string> (*const gemini_tier)(const config::Settings&) = gemini_cli_account_tier;

const std::array<ToolEntry, 19> GENERIC_TOOLS = {{
    {DetectorKind::ClaudeCode, "Claude Code", "claude", CLAUDE_NAMES, CLAUDE_MARKERS, claude_tier},
    {DetectorKind::Generic, "Codex CLI", "codex", CODEX_NAMES, CODEX_MARKERS, codex_tier},
    {DetectorKind::Generic, "Gemini CLI", "gemini", GEMINI_NAMES, GEMINI_MARKERS, gemini_tier},
    {DetectorKind::CopilotCli, "GitHub Copilot CLI", "copilot", COPILOT_NAMES, COPILOT_MARKERS, nullptr},
    {DetectorKind::Generic, "Aider", std::nullopt, AIDER_NAMES, AIDER_MARKERS, nullptr},
    {DetectorKind::Generic, "OpenCode", "opencode", OPENCODE_NAMES, OPENCODE_MARKERS, nullptr},
    {DetectorKind::Generic, "Amp", "amp", AMP_NAMES, AMP_MARKERS, nullptr},
    {DetectorKind::Generic, "Droid", "droid", DROID_NAMES, {}, nullptr},
    {DetectorKind::Generic, "Codebuff", "codebuff", CODEBUFF_NAMES, CODEBUFF_MARKERS, nullptr},
    {DetectorKind::Generic, "Hermes", "hermes", HERMES_NAMES, HERMES_MARKERS, nullptr},
    {DetectorKind::Generic, "pi-agent", "pi", PI_NAMES, PI_MARKERS, nullptr},
    {DetectorKind::Generic, "Goose", "goose", GOOSE_NAMES, {}, nullptr},
    {DetectorKind::Generic, "Kilo", "kilo", KILO_NAMES, KILO_MARKERS, nullptr},
    {DetectorKind::Generic, "Kimi CLI", "kimi", KIMI_NAMES, KIMI_MARKERS, nullptr},
    {DetectorKind::Generic, "Qwen Code", "qwen", QWEN_NAMES, QWEN_MARKERS, nullptr},
    {DetectorKind::Generic, "OpenClaw", "openclaw", OPENCLAW_NAMES, OPENCLAW_MARKERS, nullptr},
    {DetectorKind::Generic, "Antigravity CLI", "antigravity", ANTIGRAVITY_NAMES, {}, nullptr},
    {DetectorKind::Generic, "Grok Build CLI", "grok", GROK_NAMES, {}, nullptr},
    {DetectorKind::Generic, "ZCode", "zcode", ZCODE_NAMES, ZCODE_MARKERS, nullptr},
}};

// The one row served by a dedicated class.
const ToolEntry& row_of(DetectorKind kind) {
    for (const auto& entry : GENERIC_TOOLS)
        if (entry.kind == kind) return entry;
    throw std::logic_error("no catalogue row for a detector class");
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return s;
}

}  // namespace

std::optional<std::string> GenericProcessDetector::account_tier() const {
    return entry_.tier ? entry_.tier(*settings_) : std::nullopt;
}

bool GenericProcessDetector::matches(const ProcessInfo& proc) const {
    return matches_tool(proc, entry_.names, entry_.markers);
}

ClaudeCodeDetector::ClaudeCodeDetector(SharedSettings settings, platform::Os os)
    : GenericProcessDetector(row_of(DetectorKind::ClaudeCode), std::move(settings)), os_(os) {}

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

CopilotCliDetector::CopilotCliDetector(SharedSettings settings, SessionsReader reader)
    : CopilotUsageReaderMixin(std::move(reader)), GenericProcessDetector(row_of(DetectorKind::CopilotCli), settings) {}

std::optional<std::string> CodexDesktopDetector::account_tier() const { return codex_tier(*settings_); }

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

DetectorList make_catalogue(const config::Settings& settings) {
    auto shared = std::make_shared<const config::Settings>(settings);
    DetectorList list;
    for (const auto& entry : GENERIC_TOOLS) {
        switch (entry.kind) {
            case DetectorKind::ClaudeCode: list.push_back(std::make_shared<ClaudeCodeDetector>(shared)); break;
            case DetectorKind::CopilotCli: list.push_back(std::make_shared<CopilotCliDetector>(shared)); break;
            case DetectorKind::Generic: list.push_back(std::make_shared<GenericProcessDetector>(entry, shared)); break;
        }
    }
    list.push_back(std::make_shared<CodexDesktopDetector>(shared));
    list.push_back(std::make_shared<CopilotDesktopDetector>(shared));
    list.push_back(std::make_shared<BrowserDetector>(settings));
    return list;
}

Catalogue::Catalogue(const config::Settings& settings)
    : settings_(settings), all_(make_catalogue(settings_)), by_tool_(detectors_by_tool(all_)) {}

DetectorList Catalogue::make_engine_detectors() const {
    DetectorList out;
    for (auto& d : make_catalogue(settings_))
        if (d->source() != "browser" || settings_.BROWSER_SESSIONS) out.push_back(std::move(d));
    return out;
}

DetectorMap detectors_by_tool(const DetectorList& detectors) {
    DetectorMap map;
    for (const auto& d : detectors) map[std::string(d->tool_name())] = d;
    return map;
}

}  // namespace kestrova::detection
