// OTLP/HTTP JSON bodies as the telemetry receiver takes them: numbers only come out, in range.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "usage/telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto logs = kestrova::usage::read_otlp_logs(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!logs) return 0;
    for (const auto& r : logs->requests) {
        for (auto n : {r.tokens.input, r.tokens.output, r.tokens.cache_read, r.tokens.cache_creation})
            if (n < 0 || n > 1'000'000'000'000) __builtin_trap();
        if (r.cost_usd && !(*r.cost_usd >= 0 && *r.cost_usd <= 1e6)) __builtin_trap();
    }
    return 0;
}
