// One entry of a usage tool's answer, as the enrichment reads it: normalised whole and cut to a
// window, its id and its per-model costs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "usage/normalize.h"
#include "usage/usage_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrova;
    static const config::Settings settings =
        config::load_settings({{"HOME", "/nonexistent"}, {"KESTROVA_VENDOR_DIR", ""}});
    auto j = util::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!j) return 0;
    const usage::UsageEntry& entry = *j;
    (void)usage::entry_id(entry);
    (void)usage::model_costs(entry);
    auto whole = usage::normalize_entry(settings, entry, std::nullopt, std::nullopt, std::nullopt);
    (void)usage::to_fields(whole);
    (void)usage::normalize_entry(settings, entry, std::string_view("claude"), std::string_view("2026-12-10"),
                                 std::string_view("2026-12-11"));
    return 0;
}
