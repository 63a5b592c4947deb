// Tables on the terminal: as wide as the terminal is, the least useful columns giving way first,
// and full values when the output is not a terminal (a pipe, a file), so nothing a script reads
// is ever cut.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::app {

// Where the output goes: `width` columns to fit, or none (piped: values whole, nothing cut).
struct Terminal {
    Terminal() = default;
    Terminal(std::optional<std::size_t> w, bool c, std::optional<std::size_t> h = std::nullopt)
        : width(w), colour(c), height(h) {}
    std::optional<std::size_t> width;
    bool colour = false;
    std::optional<std::size_t> height;  // lines, when known (a drawing in place keeps within it)
};

// COLUMNS when it is set to a number (as `watch` and many shells set it), else the size of the
// terminal on `fd` (TIOCGWINSZ); when `fd` is not a terminal and COLUMNS is not set, no width.
// Colour only on a terminal and when NO_COLOR is not set.
Terminal terminal_of(int fd, const char* columns_env, const char* no_color_env, const char* lines_env = nullptr);
// The width to wrap prose to (help text): the terminal's, else 80.
std::size_t text_width(const Terminal& t);

// Terminal columns of UTF-8 text (continuation bytes take none).
std::size_t display_columns(std::string_view s);
// Cut to `width` columns, "…" where text was left out: at the end, or for a path at its start
// and on a "/" where one fits ("/home/u/src/oss/kestrel_lib" at 17 -> "…/oss/kestrel_lib").
std::string cut_end(std::string_view s, std::size_t width);
std::string cut_path(std::string_view s, std::size_t width);
// Padded with spaces to `width` columns, on the left when `right`.
std::string pad_columns(std::string_view s, std::size_t width, bool right);
// Prose wrapped at spaces to `width` columns, each later line starting with `indent` spaces; the
// first line begins at column `start`.
std::string wrap_text(std::string_view text, std::size_t width, std::size_t indent, std::size_t start = 0);

struct Column {
    std::string header;
    bool right = false;  // numbers
    enum class Cut { Never, End, Path } cut = Cut::Never;
    std::size_t min_width = 0;  // narrowest a cut column may become
    // 0: always shown. Otherwise, when the table does not fit, the column with the highest number
    // is cut first (down to its min_width), and then left out first.
    int give_way = 0;
};

class Table {
public:
    explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
    void add_row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    bool empty() const { return rows_.empty(); }

    // Paints one padded cell: row index (npos for the header), column index, the cell's text.
    using Paint = std::function<std::string(std::size_t row, std::size_t column, std::string cell)>;

    // The header and the rows, each line starting with `indent` spaces and two spaces between
    // columns, trailing blanks dropped. A column empty (or "-") on every row is left out.
    std::string render(const Terminal& t, std::size_t indent = 2, const Paint& paint = nullptr) const;
    // The width each column gets (0: left out), for tests and callers that draw beside it.
    std::vector<std::size_t> widths(const std::optional<std::size_t>& width, std::size_t indent) const;

private:
    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

// A home folder's path written from "~" ("/home/u/src/x" -> "~/src/x"); other paths unchanged.
std::string tilde_path(std::string_view path, std::string_view home);

}  // namespace kestrova::app
