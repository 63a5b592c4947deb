/*
 * Edits JSON as text: it finds the byte offsets of an object's members, then splices a copy of the
 * string at those offsets. Each public call starts with top(), which has the whole text parsed and
 * throws unless it is an object; the scanner after it relies on that and checks little itself. The
 * offsets belong to the text that was scanned, so they are stale for the edited copy, and a second
 * edit has to scan again.
 */
#include "util/json_edit.h"

#include <stdexcept>
#include <vector>

#include "util/json_text.h"

namespace kestrova::util {
namespace {

// A scanner over text already known to be valid JSON.
struct Scan {
    std::string_view t;

    std::size_t ws(std::size_t i) const {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
        return i;
    }
    // The end of the value starting at `i` (which is not whitespace).
    std::size_t value_end(std::size_t i) const {
        // Strings, containers and bare literals end differently, so the first byte picks the rule.
        if (t[i] == '"') return string_end(i);
        if (t[i] == '{' || t[i] == '[') {
            int depth = 0;
            for (; i < t.size(); ++i) {
                char c = t[i];
                if (c == '"') {
                    // Steps over the whole string, so braces inside it do not count: in {"a":"}"}
                    // the first } is text. The minus one makes up for the loop's ++i.
                    i = string_end(i) - 1;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    if (--depth == 0) return i + 1;
                }
            }
            return t.size();
        }
        while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\n' &&
               t[i] != '\r' && t[i] != '\t')
            ++i;
        return i;
    }
    std::size_t string_end(std::size_t i) const {
        for (++i; i < t.size(); ++i) {
            if (t[i] == '\\') {
                ++i;
            } else if (t[i] == '"') {
                return i + 1;
            }
        }
        return t.size();
    }
};

// Offsets are into the scanned text: key_begin is the key's opening quote, and value_end is one
// past the value's last byte.
struct Member {
    std::string key;
    std::size_t key_begin, value_begin, value_end;
};

struct Object {
    std::size_t open, close;  // positions of '{' and '}'
    std::vector<Member> members;
};

// Lists the members in text order, which insert_member() and remove_member() need to find the
// first, the last and the neighbours. Nested values are stepped over, not read.
Object read_object(const Scan& s, std::size_t open) {
    Object o{open, 0, {}};
    std::size_t i = s.ws(open + 1);
    while (i < s.t.size() && s.t[i] != '}') {
        std::size_t key_end = s.string_end(i);
        auto key = parse_json(s.t.substr(i, key_end - i));
        std::size_t colon = s.ws(key_end);
        std::size_t v = s.ws(colon + 1);
        std::size_t v_end = s.value_end(v);
        o.members.push_back({key && key->is_string() ? key->get<std::string>() : std::string(), i, v, v_end});
        i = s.ws(v_end);
        if (i < s.t.size() && s.t[i] == ',') i = s.ws(i + 1);
    }
    o.close = i;
    return o;
}

// With duplicate keys the first one wins. The pointer is into o.members and lives no longer than
// o.
const Member* find(const Object& o, std::string_view key) {
    for (const auto& m : o.members)
        if (m.key == key) return &m;
    return nullptr;
}

// The whitespace that starts the line holding `at`.
std::string indent_at(std::string_view t, std::size_t at) {
    std::size_t line = t.rfind('\n', at);
    line = line == std::string_view::npos ? 0 : line + 1;
    std::size_t end = line;
    while (end < at && (t[end] == ' ' || t[end] == '\t')) ++end;
    return std::string(t.substr(line, end - line));
}

Object top(const Scan& s) {
    auto doc = parse_json(s.t);
    if (!doc || !doc->is_object()) throw std::invalid_argument("not a JSON object");
    return read_object(s, s.ws(0));
}

// A missing member gives nullopt, which lets callers create it or do nothing; a member of another
// type throws, so it is never overwritten by an object.
std::optional<Object> inner(const Scan& s, const Object& outer, std::string_view object_key) {
    const Member* m = find(outer, object_key);
    if (!m) return std::nullopt;
    if (s.t[m->value_begin] != '{') throw std::invalid_argument(std::string(object_key) + " is not an object");
    return read_object(s, m->value_begin);
}

// Text that adds a member after the object's last one (or into an empty object), laid out like
// its siblings; `outer_indent` is the indentation of the line that opens the object.
std::string insert_member(std::string_view t, const Object& o, const std::string& outer_indent,
                          std::string_view key, std::string_view raw) {
    const std::string quoted = json_text(Json(std::string(key)));
    std::string text(t);
    if (!o.members.empty()) {
        const Member& last = o.members.back();
        const Member& first = o.members.front();
        // A line break between the brace and the first key decides the layout. {"a": 1} has none,
        // so adding b gives {"a": 1, "b": 2}; otherwise the new member gets its own line, indented
        // like the first.
        bool one_line = t.substr(o.open, first.key_begin - o.open).find('\n') == std::string_view::npos;
        std::string sep = one_line ? ", " : ",\n" + indent_at(t, first.key_begin);
        text.insert(last.value_end, sep + quoted + ": " + std::string(raw));
        return text;
    }
    const std::string body = "\n" + outer_indent + "  " + quoted + ": " + std::string(raw) + "\n" + outer_indent;
    // Whatever whitespace stood between the braces is replaced too, so {} and { } come out alike.
    text.replace(o.open + 1, o.close - o.open - 1, body);
    return text;
}

// Takes exactly one comma along, so the rest stays valid. In {"a":1, "b":2}, removing a erases
// bytes 1 to 7, up to b's quote, and leaves {"b":2}; removing b erases from byte 6, the end of a's
// value, and leaves {"a":1}.
std::string remove_member(std::string_view t, const Object& o, std::size_t index) {
    std::string text(t);
    const Member& m = o.members[index];
    if (o.members.size() == 1) {
        text.erase(o.open + 1, o.close - o.open - 1);
    } else if (index + 1 < o.members.size()) {
        text.erase(m.key_begin, o.members[index + 1].key_begin - m.key_begin);
    } else {
        const Member& prev = o.members[index - 1];
        text.erase(prev.value_end, m.value_end - prev.value_end);
    }
    return text;
}

}  // namespace

std::optional<std::string> json_member_raw(std::string_view text, std::string_view object_key, std::string_view key) {
    Scan s{text};
    auto obj = inner(s, top(s), object_key);
    if (!obj) return std::nullopt;
    const Member* m = find(*obj, key);
    if (!m) return std::nullopt;
    return std::string(text.substr(m->value_begin, m->value_end - m->value_begin));
}

std::string json_set_member(std::string_view text, std::string_view object_key, std::string_view key,
                            std::string_view raw_value) {
    Scan s{text};
    Object outer = top(s);
    auto obj = inner(s, outer, object_key);
    if (!obj) {
        // The indentation of the line the new object will open on. It is needed before the object
        // is placed, because the inner member goes two spaces deeper and the closing brace lines
        // up with it.
        const std::string member_indent = outer.members.empty() ? indent_at(text, outer.open) + "  "
                                                                : indent_at(text, outer.members.front().key_begin);
        // Describes the literal "{}": open at 0, close at 1, no members.
        Object empty{0, 1, {}};
        std::string fresh = insert_member("{}", empty, member_indent, key, raw_value);
        return insert_member(text, outer, indent_at(text, outer.open), object_key, fresh);
    }
    if (const Member* m = find(*obj, key)) {
        std::string out(text);
        // raw_value goes in as it is, so it must already be the text of one JSON value.
        out.replace(m->value_begin, m->value_end - m->value_begin, raw_value);
        return out;
    }
    // Not null here, as inner() found the same key in the same outer object.
    const Member* holder = find(outer, object_key);
    return insert_member(text, *obj, indent_at(text, holder->key_begin), key, raw_value);
}

std::string json_remove_member(std::string_view text, std::string_view object_key, std::string_view key,
                               bool drop_empty) {
    Scan s{text};
    Object outer = top(s);
    auto obj = inner(s, outer, object_key);
    if (!obj) return std::string(text);
    for (std::size_t i = 0; i < obj->members.size(); ++i) {
        if (obj->members[i].key != key) continue;
        // Checked before removal: if this is the only member, the whole holder is cut from the
        // outer object instead, along with its comma.
        if (drop_empty && obj->members.size() == 1) {
            for (std::size_t j = 0; j < outer.members.size(); ++j)
                if (outer.members[j].key == object_key) return remove_member(text, outer, j);
        }
        return remove_member(text, *obj, i);
    }
    return std::string(text);
}

std::optional<std::string> json_top_member_raw(std::string_view text, std::string_view key) {
    Scan s{text};
    const Object outer = top(s);
    const Member* m = find(outer, key);
    if (!m) return std::nullopt;
    return std::string(text.substr(m->value_begin, m->value_end - m->value_begin));
}

// Works like json_set_member() one level up, with no holder to find or create.
std::string json_set_top_member(std::string_view text, std::string_view key, std::string_view raw_value) {
    Scan s{text};
    const Object outer = top(s);
    if (const Member* m = find(outer, key)) {
        std::string out(text);
        out.replace(m->value_begin, m->value_end - m->value_begin, raw_value);
        return out;
    }
    return insert_member(text, outer, indent_at(text, outer.open), key, raw_value);
}

std::string json_remove_top_member(std::string_view text, std::string_view key) {
    Scan s{text};
    const Object outer = top(s);
    for (std::size_t i = 0; i < outer.members.size(); ++i)
        if (outer.members[i].key == key) return remove_member(text, outer, i);
    return std::string(text);
}

}  // namespace kestrova::util
