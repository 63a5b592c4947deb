// SHA-1, for ids that other programs derive from one (the browser sessions' stand-in pids).
// Not for anything that needs collision resistance.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kestrova::util {

std::array<std::uint8_t, 20> sha1(std::string_view data);

}  // namespace kestrova::util
