// Base64 (RFC 4648), one strict codec for every reader and writer: the standard or the URL-safe
// alphabet, with or without padding. Decoding refuses what an encoder would never write: a
// character outside the alphabet (white space included), a wrong length, padding that is
// missing, misplaced or not allowed, and bits set past the last whole byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::util {

enum class Base64Alphabet { Standard, UrlSafe };
// Required: "=" fills the last group of four. None: never written, refused when read.
// Optional (reading only): either form.
enum class Base64Padding { Required, None, Optional };

std::string base64_encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Required);
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                         Base64Padding padding = Base64Padding::Required);

// URL-safe Base64 without padding (RFC 4648, section 5).
std::string base64url(const unsigned char* data, std::size_t size);

}  // namespace kestrova::util
