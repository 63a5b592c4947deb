// Which operating system's rules apply. Pure logic that differs per OS takes an Os parameter,
// so every variant is tested on any machine.
#pragma once

namespace kestrova::platform {

enum class Os { Linux, MacOS, Windows };

constexpr Os current_os() {
#if defined(__APPLE__)
    return Os::MacOS;
#elif defined(_WIN32)
    return Os::Windows;
#else
    return Os::Linux;
#endif
}

}  // namespace kestrova::platform
