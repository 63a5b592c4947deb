#include "util/base64.h"

#include <array>

namespace kestrova::util {
namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view letters(Base64Alphabet a) { return a == Base64Alphabet::Standard ? STANDARD : URL_SAFE; }

// Each byte's value in the alphabet, or -1.
std::array<signed char, 256> values(std::string_view alphabet) {
    std::array<signed char, 256> v{};
    v.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return v;
}

}  // namespace

std::string base64_encode(std::string_view data, Base64Alphabet alphabet, Base64Padding padding) {
    const std::string_view abc = letters(alphabet);
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += abc[n >> 18 & 63];
        out += abc[n >> 12 & 63];
        out += abc[n >> 6 & 63];
        out += abc[n & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest == 0) return out;
    const unsigned n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0u);
    out += abc[n >> 18 & 63];
    out += abc[n >> 12 & 63];
    if (rest == 2) out += abc[n >> 6 & 63];
    if (padding == Base64Padding::Required) out.append(rest == 1 ? 2 : 1, '=');
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
    static const auto standard = values(STANDARD);
    static const auto url_safe = values(URL_SAFE);
    const auto& value = alphabet == Base64Alphabet::Standard ? standard : url_safe;

    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    if (pad > 0 && padding == Base64Padding::None) return std::nullopt;
    const std::string_view body = text.substr(0, text.size() - pad);
    if (pad > 0 && text.size() % 4 != 0) return std::nullopt;
    if (pad == 0 && padding == Base64Padding::Required && text.size() % 4 != 0) return std::nullopt;
    const std::size_t tail = body.size() % 4;
    if (tail == 1) return std::nullopt;                       // no encoder leaves one character
    if (pad > 0 && (tail == 0 || tail + pad != 4)) return std::nullopt;  // padding of the wrong size

    std::string out;
    out.reserve(body.size() / 4 * 3 + 2);
    unsigned acc = 0;
    int bits = 0;
    for (char c : body) {
        const int v = value[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    // The bits left over are the last character's unused low bits: an encoder writes zeros.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string base64url(const unsigned char* data, std::size_t size) {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(data), size), Base64Alphabet::UrlSafe,
                         Base64Padding::None);
}

}  // namespace kestrova::util
