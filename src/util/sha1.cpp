/*
 * Hands the bytes to crypto::sha1 and returns its 20-byte digest.
 */
#include "util/sha1.h"

#include "util/crypto.h"

namespace kestrova::util {

std::array<std::uint8_t, 20> sha1(std::string_view data) {
    return crypto::sha1(data);
}

}  // namespace kestrova::util
