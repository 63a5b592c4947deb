// Numbers no input may carry, checked in one place wherever figures enter: the browser host's
// reports, the spool, the assistants' logs, their telemetry and the server's uploads. A figure
// past these is a fault or an attack, never usage: one such number would otherwise turn every
// total it joins into nonsense (or into infinity, which no JSON can carry).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace kestrova::util {

inline constexpr std::int64_t MAX_TOKENS = 1'000'000'000'000;  // per record or report
inline constexpr double MAX_COST_USD = 1e6;                    // per record or report
// 1970-01-01T00:00:00Z .. 9999-12-31T23:59:59Z, in seconds since the epoch.
inline constexpr double MIN_EPOCH_SECONDS = 0;
inline constexpr double MAX_EPOCH_SECONDS = 253402300799;

inline bool tokens_in_bounds(std::int64_t n) { return n >= 0 && n <= MAX_TOKENS; }
inline bool cost_in_bounds(double usd) { return std::isfinite(usd) && usd >= 0 && usd <= MAX_COST_USD; }
inline bool epoch_in_bounds(double seconds) {
    return std::isfinite(seconds) && seconds >= MIN_EPOCH_SECONDS && seconds <= MAX_EPOCH_SECONDS;
}
inline bool year_in_bounds(int year) { return year >= 1970 && year <= 9999; }

// A JSON number as a token count: a whole number (written with or without a fraction) in
// bounds, else nullopt.
template <class BasicJson>
std::optional<std::int64_t> bounded_tokens(const BasicJson& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.template get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(MAX_TOKENS)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) {
        const auto n = v.template get<std::int64_t>();
        return tokens_in_bounds(n) ? std::optional(n) : std::nullopt;
    }
    if (v.is_number_float()) {
        const double d = v.template get<double>();
        if (!std::isfinite(d) || d != std::floor(d) || d < 0 || d > static_cast<double>(MAX_TOKENS)) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// A JSON number as an amount in US dollars, in bounds, else nullopt.
template <class BasicJson>
std::optional<double> bounded_cost(const BasicJson& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.template get<double>();
    return cost_in_bounds(d) ? std::optional(d) : std::nullopt;
}

}  // namespace kestrova::util
