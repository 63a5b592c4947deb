// The part SHA-1 and SHA-256 share: whole 64-byte blocks, then the padded tail (a 1 bit, zeros
// and the length in bits, big-endian), then the state words written out big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrova::util::detail {

template <std::size_t WORDS, class Compress>
std::array<std::uint8_t, WORDS * 4> md_hash(std::string_view data, std::array<std::uint32_t, WORDS> h,
                                            Compress compress) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::size_t n = data.size();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) compress(h.data(), p + i);
    std::uint8_t tail[128] = {};
    const std::size_t rest = n - i;
    for (std::size_t j = 0; j < rest; ++j) tail[j] = p[i + j];
    tail[rest] = 0x80;
    const std::size_t blocks = rest + 9 <= 64 ? 1 : 2;
    const std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
    for (int j = 0; j < 8; ++j) tail[blocks * 64 - 1 - j] = static_cast<std::uint8_t>(bits >> (8 * j));
    for (std::size_t b = 0; b < blocks; ++b) compress(h.data(), tail + 64 * b);
    std::array<std::uint8_t, WORDS * 4> out{};
    for (std::size_t j = 0; j < WORDS; ++j)
        for (int k = 0; k < 4; ++k) out[4 * j + k] = static_cast<std::uint8_t>(h[j] >> (24 - 8 * k));
    return out;
}

}  // namespace kestrova::util::detail
