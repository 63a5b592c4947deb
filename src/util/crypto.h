// Digests and HMAC from Nettle (linked: a few pages of code at rest, so hashing on the common
// detection paths costs the monitor nothing it did not already carry), random bytes from the
// kernel, and BLAKE2b from libb2, which Nettle 3.8 lacks: libb2 brings the OpenMP runtime, so it
// is opened at its first use (by the upload only).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace kestrova::util {

// SHA-1, for ids other programs derive from one (the browser sessions' stand-in pids); not for
// anything that needs collision resistance.
std::array<std::uint8_t, 20> sha1(std::string_view data);
// SHA-256, for names other programs derive from a digest (a folder's hash), stored token hashes
// and the pairing challenge.
std::array<std::uint8_t, 32> sha256(std::string_view data);
// Lower-case hex of sha256(data).
std::string sha256_hex(std::string_view data);
std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data);
// `size` bytes from getrandom(2); false when the kernel has no secure source to give.
bool random_bytes(unsigned char* out, std::size_t size);
// Unkeyed BLAKE2b with an output of `size` bytes (1 to 64), or why there is none (libb2 could
// not be loaded, a size out of range).
Expected<Done, std::string> blake2b(unsigned char* out, std::size_t size, std::string_view data);

}  // namespace kestrova::util
