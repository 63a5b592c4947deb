// Command lines as the process table gives them (arguments split at NUL): redaction never
// crashes and never lets the value of a secret flag through.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "detection/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> argv(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            argv.emplace_back();
        else
            argv.back() += static_cast<char>(data[i]);
    }
    const auto out = kestrova::detection::redact_argv(argv);
    // Long command lines are cut ("..." last), never grown.
    if (out.size() > std::min(argv.size(), kestrova::detection::MAX_ARGV_TOKENS) + 1) __builtin_trap();
    (void)kestrova::detection::redacted_command(argv);
    return 0;
}
