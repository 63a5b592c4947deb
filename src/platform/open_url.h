// Opens a web address in the user's default browser through the desktop's opener.
#pragma once

#include <optional>
#include <string>

namespace kestrova::platform {

// Whether `url` is an address we hand to the opener: http:// or https:// with no whitespace or
// control characters, so it can never be taken for an option or a file.
bool is_openable_url(const std::string& url);

// Starts the desktop's opener on `url` (xdg-open on Linux) and returns at once; the opener is
// not waited for and its outcome is not examined. False when the address is not openable or
// there is no opener on `search_path` (a PATH value; nullopt: this process's PATH): a machine
// without a desktop is not an error.
bool open_url(const std::string& url, const std::optional<std::string>& search_path = std::nullopt);

}  // namespace kestrova::platform
