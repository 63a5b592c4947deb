// The detector interface: one instance per tool, the source of its session events and the
// descriptor that enrichment and reporting look up by tool name.
#pragma once

#include <optional>
#include <string_view>

namespace kestrova::detection {

class BaseDetector {
public:
    virtual ~BaseDetector() = default;

    virtual std::string_view tool_name() const = 0;
    virtual std::string_view source() const { return "cli"; }
    virtual std::optional<std::string_view> ccusage_slug() const { return std::nullopt; }
    virtual std::optional<std::string_view> aiusage_slug() const { return std::nullopt; }
    virtual std::optional<std::string_view> codex_originator() const { return std::nullopt; }
};

}  // namespace kestrova::detection
