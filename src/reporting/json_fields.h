// Typed reads of one key of a JSON record (usage entries, live records): absent when the key
// is missing or of another type. Internal to the reporting library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json_text.h"

namespace kestrova::reporting::detail {

inline std::optional<std::string> json_text_of(const util::Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

inline std::optional<std::int64_t> json_int(const util::Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
    return std::nullopt;
}

inline std::optional<double> json_real(const util::Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

}  // namespace kestrova::reporting::detail
