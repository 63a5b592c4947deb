// Labels of the terminal or app a tool runs under.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kestrova::detection {

inline constexpr std::string_view UNKNOWN = "unknown";
inline constexpr std::array<std::string_view, 1> DESKTOP_APP_LABELS = {"Claude Desktop"};

// True exactly for the labels of desktop apps; false for null and every terminal label.
constexpr bool is_desktop(std::optional<std::string_view> terminal) {
    if (!terminal) return false;
    for (auto label : DESKTOP_APP_LABELS)
        if (*terminal == label) return true;
    return false;
}

}  // namespace kestrova::detection
