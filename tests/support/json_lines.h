// JSON values as the compact JSON-lines text the assistants write.
#pragma once

#include <string>
#include <vector>

#include "util/json_text.h"

namespace kestrova::testing {

inline std::string jsonl(const std::vector<util::Json>& lines) {
    std::string text;
    for (const auto& l : lines) text += l.dump() + "\n";
    return text;
}

}  // namespace kestrova::testing
