/*
 * Lays out text for a terminal: it finds the terminal's size, measures, cuts, pads and wraps
 * strings, and fits tables to a width. Widths are counted in columns, one for each UTF-8 code
 * point, never in bytes. Table::render first asks widths() for one width per column, where 0 means
 * the column is left out, then cuts and pads each cell to it. A missing width means that nothing
 * is cut, which keeps values whole when output does not go to a terminal.
 */
#include "app/table.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <numeric>

namespace kestrova::app {
namespace {

// Three bytes in UTF-8 but one column, so the cutting functions reserve exactly one column for it.
constexpr std::string_view ELLIPSIS = "\u2026";
constexpr std::size_t GAP = 2;

// UTF-8 bytes after the first of a character have the form 10xxxxxx. Skipping them counts
// characters and keeps a cut from landing inside one.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset where the last `n` columns of `s` begin.
std::size_t tail_start(std::string_view s, std::size_t n) {
    // Steps back one whole character at a time. In "añb", whose ñ takes two bytes, the last 2
    // columns start at offset 1. A string with fewer than `n` columns gives 0, the whole of it.
    std::size_t i = s.size(), seen = 0;
    while (i > 0 && seen < n) {
        --i;
        while (i > 0 && continuation(s[i])) --i;
        ++seen;
    }
    return i;
}

// Both forms count as no value when widths() decides whether a column has anything to show.
bool blank(const std::string& cell) { return cell.empty() || cell == "-"; }

}  // namespace

namespace {

// Takes the whole text or nothing: null, "", "0", "-5", "80x" and a number too large for the type
// all give no value, so the caller falls back to the next source.
std::optional<std::size_t> positive(const char* text) {
    if (!text || !*text) return std::nullopt;
    std::size_t n = 0;
    const char* end = text + std::char_traits<char>::length(text);
    auto [p, ec] = std::from_chars(text, end, n);
    if (ec != std::errc() || p != end || n == 0) return std::nullopt;
    return n;
}

}  // namespace

Terminal terminal_of(int fd, const char* columns_env, const char* no_color_env, const char* lines_env) {
    Terminal t;
    const bool tty = ::isatty(fd) == 1;
    // The variable only has to be present: even an empty value turns colour off.
    t.colour = tty && no_color_env == nullptr;
    winsize ws{};
    const bool sized = tty && ::ioctl(fd, TIOCGWINSZ, &ws) == 0;
    // The environment's width wins even when the output is not a terminal. Otherwise a terminal
    // gives its own width, or 80 when it reports none, and other output has no width at all.
    t.width = positive(columns_env);
    if (!t.width && tty) t.width = sized && ws.ws_col > 0 ? std::size_t{ws.ws_col} : std::size_t{80};
    t.height = positive(lines_env);
    // Unlike the width, the height has no default and stays unset when unknown.
    if (!t.height && sized && ws.ws_row > 0) t.height = std::size_t{ws.ws_row};
    return t;
}

// For callers that need a number even where the output has no width.
std::size_t text_width(const Terminal& t) { return t.width.value_or(80); }

std::size_t display_columns(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !continuation(c); }));
}

std::string cut_end(std::string_view s, std::size_t width) {
    if (display_columns(s) <= width) return std::string(s);
    if (width == 0) return "";
    std::string out;
    std::size_t used = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!continuation(s[i])) {
            // Stops one column early to leave room for the ellipsis. "Claude Code" at width 8
            // keeps "Claude " and, once the space is trimmed, becomes "Claude…". The test runs
            // only on the first byte of a character, so its remaining bytes are always copied with
            // it.
            if (used + 1 == width) break;
            ++used;
        }
        out += s[i];
    }
    // "Claude Code…", not "Claude Code …".
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + std::string(ELLIPSIS);
}

// Keeps the end of the path, where the name is. "/srv/work/kestrova" at width 13 has the tail
// "ork/kestrova"; its slash lies in the first half, so the result is "…/kestrova". At width 8 the
// tail "estrova" has no slash and follows the ellipsis as it is. A slash at the very end is not
// used, since nothing would remain after it.
std::string cut_path(std::string_view s, std::size_t width) {
    if (display_columns(s) <= width) return std::string(s);
    if (width == 0) return "";
    // The longest tail that starts at a "/" and fits beside the "…".
    const std::string_view tail = s.substr(tail_start(s, width - 1));
    // On a "/" unless that throws away more than half the room: then within the name.
    if (auto slash = tail.find('/'); slash != std::string_view::npos && slash + 1 < tail.size() && slash <= tail.size() / 2)
        return std::string(ELLIPSIS) + std::string(tail.substr(slash));
    return std::string(ELLIPSIS) + std::string(tail);
}

// Only ever adds spaces: text already wider than `width` comes back unchanged.
std::string pad_columns(std::string_view s, std::size_t width, bool right) {
    const std::size_t have = display_columns(s);
    std::string fill(width > have ? width - have : 0, ' ');
    return right ? fill + std::string(s) : std::string(s) + fill;
}

// Breaks only at spaces and newlines, and a run of spaces becomes one. With width 5, indent 2 and
// start 0, "aa bb cc" gives "aa bb" and then "  cc". The indent goes on the lines after a break;
// the caller places the first line and tells its position in `start`.
std::string wrap_text(std::string_view text, std::size_t width, std::size_t indent, std::size_t start) {
    std::string out, line;
    std::size_t line_start = start;  // columns already on the line before `line`
    auto flush = [&] {
        out += line;
        line.clear();
    };
    std::size_t pos = 0;
    bool first_word = true;
    while (pos < text.size()) {
        if (text[pos] == '\n') {
            flush();
            out += "\n" + std::string(indent, ' ');
            line_start = indent;
            first_word = true;
            ++pos;
            continue;
        }
        if (text[pos] == ' ') {
            ++pos;
            continue;
        }
        std::size_t end = text.find_first_of(" \n", pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(pos, end - pos);
        const std::size_t used = line_start + display_columns(line);
        const std::size_t need = (first_word ? 0 : 1) + display_columns(word);
        // The first word of a line is placed whatever its length, so a word longer than the width
        // runs over instead of being split or leaving an empty line before it.
        if (!first_word && used + need > width) {
            flush();
            out += "\n" + std::string(indent, ' ');
            line_start = indent;
            first_word = true;
        }
        if (!first_word) line += ' ';
        line += word;
        first_word = false;
        pos = end;
    }
    flush();
    return out;
}

std::string tilde_path(std::string_view path, std::string_view home) {
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    // An empty home or "/" would match nearly every path, so neither shortens anything.
    if (home.empty() || home == "/" || !path.starts_with(home)) return std::string(path);
    if (path.size() == home.size()) return "~";
    // The match must end at a directory boundary: with home "/home/dev", "/home/dev/x" becomes
    // "~/x" but "/home/developer/x" stays whole.
    if (path[home.size()] != '/') return std::string(path);
    return "~" + std::string(path.substr(home.size()));
}

std::vector<std::size_t> Table::widths(const std::optional<std::size_t>& width, std::size_t indent) const {
    const std::size_t n = columns_.size();
    std::vector<std::size_t> natural(n, 0), w(n, 0);
    std::vector<bool> kept(n, false);
    for (std::size_t c = 0; c < n; ++c) {
        natural[c] = display_columns(columns_[c].header);
        bool any = false;
        for (const auto& row : rows_) {
            // A row may have fewer cells than there are columns; render() prints the missing ones
            // as empty.
            if (c >= row.size()) continue;
            natural[c] = std::max(natural[c], display_columns(row[c]));
            any = any || !blank(row[c]);
        }
        // A column without a single real value is left out even when there is no width to fit. A
        // table without rows therefore keeps no columns.
        kept[c] = any;
    }
    auto narrowest = [&](std::size_t c) {
        const auto& col = columns_[c];
        // A cuttable column shrinks to its minimum or its header, whichever is wider, but never
        // grows to reach it: a minimum of 16 gives 16 for a column 40 wide and 9 for one 9 wide.
        if (col.cut == Column::Cut::Never) return natural[c];
        return std::min(natural[c], std::max(col.min_width, display_columns(col.header)));
    };
    auto total = [&](auto width_of) {
        std::size_t sum = indent, count = 0;
        for (std::size_t c = 0; c < n; ++c)
            if (kept[c]) sum += width_of(c), ++count;
        // Gaps lie only between kept columns: an indent of 2 and widths 10, 6 and 5 make 2 + 21 +
        // 4 = 27.
        return count ? sum + GAP * (count - 1) : sum;
    };
    for (std::size_t c = 0; c < n; ++c) w[c] = kept[c] ? natural[c] : 0;
    if (!width) return w;
    // Computed afresh from `w` and `kept` at each call, so each step below sees what the earlier
    // ones have freed.
    auto used = [&] { return total([&](std::size_t i) { return w[i]; }); };
    auto fits = [&] { return used() <= *width; };
    // Least useful first: a column that cannot be cut leaves; one that can is cut, as far as
    // needed, down to its narrowest. Only then do cut columns leave too, and what their leaving
    // frees goes back to the most useful cut ones.
    std::vector<std::size_t> order;
    for (std::size_t c = 0; c < n; ++c)
        if (columns_[c].give_way > 0) order.push_back(c);
    // The highest give_way comes first; the stable sort keeps equal ones in column order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return columns_[a].give_way > columns_[b].give_way; });
    for (std::size_t c : order) {
        if (fits()) break;
        if (!kept[c]) continue;
        if (columns_[c].cut == Column::Cut::Never) {
            kept[c] = false;
            w[c] = 0;
        } else {
            // Takes no more than is needed: 6 columns over, a column of 30 that may shrink to 20
            // becomes 24. The subtraction of unsigned numbers cannot wrap, because fits() has just
            // said that used() is above the width.
            w[c] -= std::min(w[c] - narrowest(c), used() - *width);
        }
    }
    for (std::size_t c : order) {
        if (fits()) break;
        kept[c] = false;
        w[c] = 0;
    }
    // Runs backwards, so the lowest give_way is served first. With 8 columns spare, one cut from
    // 30 to 20 grows back to 28.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const std::size_t c = *it, now = used();
        if (kept[c] && w[c] < natural[c] && now < *width) w[c] += std::min(natural[c] - w[c], *width - now);
    }
    // Columns that may not leave are cut last of all: to their narrowest, then, on a terminal
    // narrower still, down to their header.
    for (bool below_min : {false, true})
        for (std::size_t c = 0; c < n; ++c) {
            if (fits()) break;
            if (!kept[c] || columns_[c].give_way != 0 || columns_[c].cut == Column::Cut::Never) continue;
            const std::size_t floor = below_min ? std::max<std::size_t>(display_columns(columns_[c].header), 4)
                                                : narrowest(c);
            // The test also protects the subtraction: the floor of the second round is at least 4
            // and can exceed a column that is narrower by nature. If the columns that cannot be
            // cut are too wide by themselves, the table stays wider than asked.
            if (w[c] > floor) w[c] -= std::min(w[c] - floor, used() - *width);
        }
    return w;
}

std::string Table::render(const Terminal& t, std::size_t indent, const Paint& paint) const {
    const auto w = widths(t.width, indent);
    std::string out;
    auto line = [&](const std::vector<std::string>& cells, std::size_t row) {
        std::string text(indent, ' ');
        bool first = true;
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            if (!w[c]) continue;
            const std::string value = c < cells.size() ? cells[c] : "";
            const auto& col = columns_[c];
            std::string cell = col.cut == Column::Cut::Path ? cut_path(value, w[c])
                               : col.cut == Column::Cut::End ? cut_end(value, w[c])
                                                             : value;
            // Padding comes before painting, so colour codes added by `paint` are not counted as
            // columns and do not shift the cells after them.
            cell = pad_columns(cell, w[c], col.right);
            if (paint) cell = paint(row, c, std::move(cell));
            if (!first) text += std::string(GAP, ' ');
            text += cell;
            first = false;
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text + "\n";
    };
    std::vector<std::string> head;
    for (const auto& c : columns_) head.push_back(c.header);
    // The header goes through the same cutting and padding as the rows; npos as its row number
    // lets `paint` tell it from row 0.
    line(head, std::string::npos);
    for (std::size_t r = 0; r < rows_.size(); ++r) line(rows_[r], r);
    return out;
}

}  // namespace kestrova::app
