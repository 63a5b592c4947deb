// Text that comes from outside (process names, command lines, log lines) can hold any bytes.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::util {

// Decodes one UTF-8 code point at `pos`. On success stores the code point, advances `pos` and
// returns true; on an invalid sequence advances `pos` past its maximal invalid prefix (at least
// one byte) and returns false.
bool decode_utf8(std::string_view s, size_t& pos, char32_t& cp);

bool is_valid_utf8(std::string_view s);

// Valid UTF-8 with every invalid sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

void append_utf8(std::string& out, char32_t cp);

// Every control character (below U+0020, and U+007F) written as a visible "\xNN", so that a
// value from outside cannot start a new line or drive a terminal where it is printed or stored.
std::string escape_controls(std::string_view text);

// `s` with A-Z as a-z and every other byte as it was (no locale).
std::string ascii_lower(std::string_view s);

// Whether `host` names this machine's loopback: "localhost", 127.0.0.0/8 or ::1 (bracketed or
// not), in any letter case.
bool is_loopback_host(std::string_view host);

// `s` without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);

// The text after the last of `separators` in `path`, or all of it when it holds none. Process
// names on this system split at "/" only; matching also splits Windows paths at "\".
inline std::string_view base_name(std::string_view path, std::string_view separators = "/") {
    auto pos = path.find_last_of(separators);
    return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// A CSV field as RFC 4180 writes it: quoted (quotes doubled) when it holds a comma, a quote or a
// line break.
std::string csv_field(std::string_view s);
// A pairing code as typed ("abcd-efgh ", "ABCDEFGH"): its letters upper-cased and its digits,
// nothing else; the agent and the service hash this form.
std::string pairing_code_key(std::string_view typed);
// The first line of `text`, cut to `max` characters: a reason fit for a status line.
std::string first_line(std::string text, std::size_t max = 120);
// A number for machines: no digit groups, at most 6 decimals, no trailing zeros ("1.5", "0").
std::string plain_number(double v);

}  // namespace kestrova::util
