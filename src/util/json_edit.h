// Edits of one object inside a JSON text that keep every other byte as it stands: a user's
// settings file keeps its layout, order and comments-free formatting around what we change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::util {

// The raw text of the member `key` of the top-level object's member `object_key` (both objects).
// nullopt when either is missing; throws std::invalid_argument when the text is not a JSON
// object or `object_key` holds something other than an object.
std::optional<std::string> json_member_raw(std::string_view text, std::string_view object_key, std::string_view key);

// The text with member `key` of the top-level object's `object_key` set to `raw_value` (a JSON
// value's text): replaced in place when present, else appended after the object's last member,
// creating the object after the top level's last member when there is none. Throws as above.
std::string json_set_member(std::string_view text, std::string_view object_key, std::string_view key,
                            std::string_view raw_value);

// The text without that member (its separating comma and layout go with it); unchanged when it is
// missing. When `drop_empty` and the object is left empty, the object goes too.
std::string json_remove_member(std::string_view text, std::string_view object_key, std::string_view key,
                               bool drop_empty);

// The same for a member of the top-level object itself.
std::optional<std::string> json_top_member_raw(std::string_view text, std::string_view key);
std::string json_set_top_member(std::string_view text, std::string_view key, std::string_view raw_value);
std::string json_remove_top_member(std::string_view text, std::string_view key);

}  // namespace kestrova::util
