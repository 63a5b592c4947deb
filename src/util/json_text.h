// JSON text in one fixed form: ", " between items, ": " after keys, every non-ASCII character as
// a \uXXXX escape (surrogate pairs above U+FFFF), floats in their shortest round-trip form with
// ".0" on whole numbers. Stored and sent texts depend on this exact form.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrova::util {

using Json = nlohmann::ordered_json;

enum class KeyOrder { Kept, Sorted };

// A value holding NaN or an infinity, which JSON cannot carry.
class NonFiniteNumber : public std::domain_error {
public:
    using std::domain_error::domain_error;
};

// Throws NonFiniteNumber rather than write a number JSON cannot carry.
std::string json_text(const Json& value, KeyOrder order = KeyOrder::Kept);

// No JSON of ours, or of the assistants, nests deeper than this; a deeper value is refused before
// it is built, so outside input cannot exhaust the stack of whoever copies or frees it.
inline constexpr int MAX_JSON_DEPTH = 64;

// Whether arrays and objects in `text` nest deeper than `max_depth` (brackets inside strings do
// not count). Linear, no allocation.
bool json_too_deep(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// The one parser of outside JSON: nullopt for text that is not one JSON document or that nests
// deeper than `max_depth`. Never throws.
std::optional<Json> parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);
// Where JSON text stops making sense, as "LINE:COLUMN: what" (1-based, columns in characters),
// as compilers place an error; empty when the text parses.
std::string json_error_place(std::string_view text);

// The member `key` of an object, or a null value when there is none or `value` is no object;
// a reference, where `value(key, Json())` would copy the member.
const Json& member(const Json& value, std::string_view key);

// Shortest round-trip text of a double: "1.0", "0.1", "1e-05", "1e+16", "NaN", "Infinity" (the
// last two for text that is not JSON).
std::string float_text(double v);

}  // namespace kestrova::util
