// SHA-256, for matching names that other programs derive from a digest (a folder's hash), for
// stored token hashes and the pairing challenge; and URL-safe Base64. From libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::util {

std::array<std::uint8_t, 32> sha256(std::string_view data);
// Lower-case hex of sha256(data).
std::string sha256_hex(std::string_view data);
// URL-safe Base64 without padding (RFC 4648, section 5).
std::string base64url(const unsigned char* data, std::size_t size);

}  // namespace kestrova::util
