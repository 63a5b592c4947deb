// Timestamps from logs, uploads and settings: every rule set, and a stamp read back as written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrova::util;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto rules : {IsoRules{NoOffset::Utc, true}, IsoRules{NoOffset::Reject, false}, IsoRules{}}) {
        if (auto t = parse_instant(text, rules)) {
            const std::string again = format_iso_utc(*t);
            if (parse_instant(again, {NoOffset::Utc, true}) != t) __builtin_trap();  // a stamp we write reads back
            (void)local_date(*t);
        }
    }
    if (auto day = Day::parse(text)) {
        if (day->text() != text) __builtin_trap();  // a date reads back as written
        (void)(*day + 1 - *day);
    }
    (void)add_days(text, 1);
    return 0;
}
