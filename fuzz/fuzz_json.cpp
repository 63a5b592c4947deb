// The depth-limited JSON reader every outside body goes through: never a crash, never a value
// nested past the limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json_text.h"

namespace {

int depth(const kestrova::util::Json& j) {
    int d = 0;
    if (j.is_structured())
        for (const auto& v : j) d = std::max(d, depth(v));
    return d + (j.is_structured() ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto j = kestrova::util::parse_json(text)) {
        if (depth(*j) > kestrova::util::MAX_JSON_DEPTH) __builtin_trap();
        (void)kestrova::util::json_text(*j);
    }
    (void)kestrova::util::parse_json(text, 3);
    return 0;
}
