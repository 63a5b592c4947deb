// Token counts by kind, the one shape every row, record and upload carries them in. Counts come
// from outside (logs, uploads, an assistant's own reports), so sums saturate instead of wrapping.
#pragma once

#include <cstdint>
#include <optional>

#include "util/numbers.h"

namespace kestrova::util {

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// N is std::int64_t where every kind is always known, std::optional<std::int64_t> where each may
// be missing on its own (a column or upload field left null); a sum of optionals is missing only
// where every part is.
template <class N>
struct BasicTokenCounts {
    N input{};
    N output{};
    N cache_read{};
    N cache_creation{};
    N total{};

    BasicTokenCounts& operator+=(const BasicTokenCounts& o) {
        add(input, o.input);
        add(output, o.output);
        add(cache_read, o.cache_read);
        add(cache_creation, o.cache_creation);
        add(total, o.total);
        return *this;
    }
    friend BasicTokenCounts operator+(BasicTokenCounts a, const BasicTokenCounts& b) { return a += b; }
    bool operator==(const BasicTokenCounts&) const = default;

private:
    static void add(std::int64_t& a, std::int64_t b) { a = saturating_add(a, b); }
    static void add(std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
        if (b) a = saturating_add(a.value_or(0), *b);
    }
};

using TokenCounts = BasicTokenCounts<std::int64_t>;
using OptionalTokenCounts = BasicTokenCounts<std::optional<std::int64_t>>;

// The sum of the four kinds: the total of a source that reports none.
inline std::int64_t kinds_sum(const TokenCounts& t) {
    return saturating_add(saturating_add(t.input, t.output), saturating_add(t.cache_read, t.cache_creation));
}

// Every kind of `a` at least that of `b`: `a` is `b` and then some.
inline bool covers(const TokenCounts& a, const TokenCounts& b) {
    return a.input >= b.input && a.output >= b.output && a.cache_read >= b.cache_read &&
           a.cache_creation >= b.cache_creation && a.total >= b.total;
}

inline TokenCounts operator-(const TokenCounts& a, const TokenCounts& b) {
    return {saturating_sub(a.input, b.input), saturating_sub(a.output, b.output),
            saturating_sub(a.cache_read, b.cache_read), saturating_sub(a.cache_creation, b.cache_creation),
            saturating_sub(a.total, b.total)};
}

inline OptionalTokenCounts known(const TokenCounts& t) {
    return {t.input, t.output, t.cache_read, t.cache_creation, t.total};
}

// Missing kinds as 0.
inline TokenCounts value_or_zero(const OptionalTokenCounts& t) {
    return {t.input.value_or(0), t.output.value_or(0), t.cache_read.value_or(0), t.cache_creation.value_or(0),
            t.total.value_or(0)};
}

}  // namespace kestrova::util
