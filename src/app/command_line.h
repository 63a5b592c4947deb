// The command line's own words: suggestions for a mistyped command, option or value, and the
// help text wrapped to the terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace kestrova::app {

// Edits (insert, delete, change, swap two neighbours) that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);
// The candidate nearest to `word` when it is near enough to be what was meant (at most 2 edits,
// and fewer than half the word), else nullopt; a candidate that `word` begins is taken first.
std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates);
// " Did you mean 'x'?" or nothing.
std::string did_you_mean(std::string_view word, const std::vector<std::string>& candidates);
// "a, b or c".
std::string one_of(const std::vector<std::string>& words);

// A value that must be one of `choices`: nullopt when it is, else the line that refuses it
// ("kestrova: --by must be day, tool, repo, model or branch, not 'rpeo'. Did you mean 'repo'?").
std::optional<std::string> refuse_choice(std::string_view what, std::string_view value,
                                         const std::vector<std::string>& choices);

// The names a command takes after it: its subcommands, and its options' long and short forms.
std::vector<std::string> subcommand_names(const CLI::App& app);
std::vector<std::string> option_names(const CLI::App& app);

// The first word left over after parsing, as the line that refuses it (unknown command, option or
// argument, with a suggestion), or nullopt when every word was taken.
std::optional<std::string> leftover_error(const CLI::App& root);

// Help for `app` (the program or one command), wrapped to `width` columns.
std::string help_text(const CLI::App& app, std::size_t width);

}  // namespace kestrova::app
