// One conversation's usage in the shape `ccusage session --json` gives it. Every usage source
// yields this shape; keys the program does not read are carried along untouched.
#pragma once

#include <optional>
#include <string>

#include "util/json_text.h"

namespace kestrova::usage {

using UsageEntry = util::Json;

// The entry's id: its `sessionId` as text. nullopt when the id is absent, null, empty, zero or
// false, or not a scalar; such an entry can never be claimed, named or sliced.
std::optional<std::string> entry_id(const UsageEntry& entry);

}  // namespace kestrova::usage
