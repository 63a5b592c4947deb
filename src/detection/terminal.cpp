#include "detection/terminal.h"

#include <algorithm>
#include <unordered_set>

#include "detection/process_snapshot.h"

namespace kestrova::detection {

std::span<const HostMarker> host_markers(platform::Os os) {
    switch (os) {
        case platform::Os::MacOS: return MACOS_MARKERS;
        case platform::Os::Windows: return WINDOWS_MARKERS;
        case platform::Os::Linux: break;
    }
    return LINUX_MARKERS;
}

namespace {

std::optional<std::string_view> match(const ProcessInfo& proc, platform::Os os) {
    std::string text;
    if (proc.exe() && !proc.exe()->empty())
        text = *proc.exe();
    else if (!proc.cmdline().empty())
        text = proc.cmdline().front();
    if (os == platform::Os::Windows)
        std::transform(text.begin(), text.end(), text.begin(),
                       [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const auto& m : host_markers(os))
        if (text.find(m.marker) != std::string::npos) return m.label;
    return std::nullopt;
}

}  // namespace

std::string detect_terminal(std::int64_t pid, const Snapshot& snapshot, platform::Os os) {
    const ProcessInfo* current = snapshot.find(pid);
    std::unordered_set<std::int64_t> visited;
    for (int step = 0; step < MAX_WALK_DEPTH; ++step) {
        if (!current || visited.count(current->pid()) || current->pid() <= 1) break;
        visited.insert(current->pid());
        if (auto label = match(*current, os)) return std::string(*label);
        current = snapshot.find(current->ppid());
    }
    return std::string(UNKNOWN);
}

}  // namespace kestrova::detection
