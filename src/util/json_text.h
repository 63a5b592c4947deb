// JSON text in one fixed form: ", " between items, ": " after keys, every non-ASCII character as
// a \uXXXX escape (surrogate pairs above U+FFFF), floats in their shortest round-trip form with
// ".0" on whole numbers. Stored and sent texts depend on this exact form.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kestrova::util {

using Json = nlohmann::ordered_json;

enum class KeyOrder { Kept, Sorted };

std::string json_text(const Json& value, KeyOrder order = KeyOrder::Kept);

// Shortest round-trip text of a double: "1.0", "0.1", "1e-05", "1e+16", "NaN", "Infinity".
std::string float_text(double v);

}  // namespace kestrova::util
