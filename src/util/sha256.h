// SHA-256, for matching names that other programs derive from a digest (a folder's hash). Small
// enough to keep here rather than load a crypto library into a long-running agent for it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::util {

std::array<std::uint8_t, 32> sha256(std::string_view data);
// Lower-case hex of sha256(data).
std::string sha256_hex(std::string_view data);

}  // namespace kestrova::util
