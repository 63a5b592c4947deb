// Sums of counts that come from outside: a corrupt or hostile figure must not wrap a total.
#pragma once

#include <cstdint>

namespace kestrova::util {

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

}  // namespace kestrova::util
