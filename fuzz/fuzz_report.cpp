// The browser extension's messages as the native host checks them before spooling.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "browser/native_host.h"
#include "util/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto checked = kestrova::browser::check_report(std::string_view(reinterpret_cast<const char*>(data), size));
    if (checked.report) (void)kestrova::util::json_text(*checked.report);
    else if (checked.error.empty()) __builtin_trap();  // a refusal always says why
    return 0;
}
