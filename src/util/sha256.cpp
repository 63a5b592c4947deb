/*
 * Takes digests and Base64 from the crypto helpers and adds the text forms, with sha256_hex()
 * building on sha256().
 */
#include "util/sha256.h"

#include "util/crypto.h"

namespace kestrova::util {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    return crypto::sha256(data);
}

std::string sha256_hex(std::string_view data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : sha256(data)) {
        // High nibble first, so 0x0a becomes "0a" and the result has 64 characters.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string base64url(const unsigned char* data, std::size_t size) {
    std::string out = crypto::base64(data, size);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

}  // namespace kestrova::util
