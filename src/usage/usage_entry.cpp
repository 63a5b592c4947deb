#include "usage/usage_entry.h"

namespace kestrova::usage {

std::optional<std::string> entry_id(const UsageEntry& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("sessionId");
    if (it == entry.end()) return std::nullopt;
    const auto& v = *it;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s.empty()) return std::nullopt;
        return s;
    }
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n == 0) return std::nullopt;
        return std::to_string(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n == 0) return std::nullopt;
        return std::to_string(n);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (d == 0.0) return std::nullopt;
        return util::float_text(d);
    }
    if (v.is_boolean()) {
        if (!v.get<bool>()) return std::nullopt;
        return std::string("True");
    }
    return std::nullopt;
}

}  // namespace kestrova::usage
