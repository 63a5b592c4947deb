// Digests, HMAC, secure random bytes and Base64 from libcrypto, and BLAKE2b from libb2. Both are
// opened at the first call rather than linked: the monitor hashes rarely, and the two, with the
// OpenMP runtime libb2 brings, are the largest part of its resident memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrova::util::crypto {

// A library or one of its functions could not be loaded.
class Unavailable : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::array<std::uint8_t, 20> sha1(std::string_view data);
std::array<std::uint8_t, 32> sha256(std::string_view data);
std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data);
// False when the system has no secure random source.
bool random_bytes(unsigned char* out, std::size_t size);
// Standard Base64, with padding.
std::string base64(const unsigned char* data, std::size_t size);
// Standard Base64 whose length is a multiple of 4; padding bytes are kept as zeros at the end
// (as libcrypto decodes). nullopt when it is not Base64.
std::optional<std::string> base64_decode_block(std::string_view text);
// Unkeyed BLAKE2b with an output of `size` bytes (1 to 64).
void blake2b(unsigned char* out, std::size_t size, std::string_view data);

}  // namespace kestrova::util::crypto
