// Upload bodies as the account server takes them from a paired device: a body is accepted whole
// or refused with a reason, and what is accepted folds into a day without overflow.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrova::server;
    std::vector<Record> records;
    try {
        records = parse_upload(std::string_view(reinterpret_cast<const char*>(data), size), "2026-12-14");
    } catch (const BadUpload&) {
        return 0;
    }
    std::vector<StoredRecord> stored;
    for (auto& r : records) stored.push_back(StoredRecord{std::move(r), 1, "laptop", 1, "a@b.test"});
    const DayView view = fold_day(stored);
    if (view.totals.total_tokens < 0 || !std::isfinite(view.totals.total_cost)) __builtin_trap();
    (void)fold_range("2026-12-13", "2026-12-14", stored);
    return 0;
}
