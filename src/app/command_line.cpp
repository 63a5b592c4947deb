#include "app/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <numeric>

#include "app/table.h"
#include "util/text.h"

namespace kestrova::app {

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Optimal string alignment: a swap of two neighbours is one edit, as a typist makes it.
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates) {
    const std::string w = util::ascii_lower(word);
    if (w.empty()) return std::nullopt;
    // A beginning that only one candidate has ("--dat" of "--date") is what was meant.
    std::vector<std::string> begun;
    for (const auto& c : candidates)
        if (c.size() > w.size() && c.starts_with(w) && w.find_first_not_of('-') != std::string::npos) begun.push_back(c);
    if (begun.size() == 1) return begun.front();
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    const std::size_t letters = w.size() - std::min(w.size(), w.find_first_not_of('-'));
    for (const auto& c : candidates) {
        const std::size_t d = edit_distance(w, util::ascii_lower(c));
        if (d > 2 || 2 * d >= std::max<std::size_t>(letters, 1) + (letters > 3 ? 1 : 0)) continue;
        if (!best || d < best_distance) best = c, best_distance = d;
    }
    return best;
}

std::string did_you_mean(std::string_view word, const std::vector<std::string>& candidates) {
    auto c = closest(word, candidates);
    return c ? " Did you mean '" + *c + "'?" : "";
}

std::string one_of(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += i + 1 == words.size() ? " or " : ", ";
        out += words[i];
    }
    return out;
}

std::optional<std::string> refuse_choice(std::string_view what, std::string_view value,
                                         const std::vector<std::string>& choices) {
    if (std::find(choices.begin(), choices.end(), value) != choices.end()) return std::nullopt;
    return "kestrova: " + std::string(what) + " must be " + one_of(choices) + ", not '" + util::escape_controls(value) +
           "'." + did_you_mean(value, choices);
}

std::vector<std::string> subcommand_names(const CLI::App& app) {
    std::vector<std::string> out;
    for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; })) out.push_back(sub->get_name());
    return out;
}

std::vector<std::string> option_names(const CLI::App& app) {
    std::vector<std::string> out;
    for (const auto* opt : app.get_options()) {
        for (const auto& l : opt->get_lnames()) out.push_back("--" + l);
        for (const auto& s : opt->get_snames()) out.push_back("-" + s);
    }
    return out;
}

namespace {

// "today" for the command, "" for the program itself.
std::string command_path(const CLI::App& app) {
    std::string path;
    for (const CLI::App* a = &app; a && a->get_parent(); a = a->get_parent())
        path = a->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

std::string see_help(const CLI::App& app) {
    const std::string path = command_path(app);
    return "See 'kestrova " + (path.empty() ? std::string("--help") : path + " --help") + "'.";
}

bool takes_positional(const CLI::App& app) {
    for (const auto* opt : app.get_options())
        if (opt->get_positional()) return true;
    return false;
}

}  // namespace

std::optional<std::string> leftover_error(const CLI::App& root) {
    for (const CLI::App* app = &root; app;) {
        const auto left = app->remaining();
        if (!left.empty()) {
            const std::string word = util::escape_controls(left.front());
            const std::string path = command_path(*app);
            const std::string of = path.empty() ? "" : " for '" + path + "'";
            if (word.starts_with("-")) {
                // "--date=x" is looked up by its name.
                const std::string name = word.substr(0, word.find('='));
                return "kestrova: unknown option '" + name + "'" + of + "." + did_you_mean(name, option_names(*app)) +
                       "\n" + see_help(*app);
            }
            const auto subs = subcommand_names(*app);
            if (!subs.empty() && !takes_positional(*app))
                return "kestrova: unknown command '" + word + "'" + of + "." + did_you_mean(word, subs) + "\n" +
                       see_help(*app);
            return "kestrova: unexpected argument '" + word + "'" + of + ". " + see_help(*app);
        }
        const auto parsed = app->get_subcommands();
        app = parsed.empty() ? nullptr : parsed.front();
    }
    return std::nullopt;
}

namespace {

std::string option_label(const CLI::Option& opt) {
    std::string label;
    for (const auto& s : opt.get_snames()) label += (label.empty() ? "-" : ", -") + s;
    for (const auto& l : opt.get_lnames()) label += (label.empty() ? "--" : ", --") + l;
    if (opt.get_positional()) return opt.get_name();
    // CLI11 adds its checks' names ("SECONDS:POSITIVE"); the placeholder alone is shown.
    const std::string type = opt.get_type_name().substr(0, opt.get_type_name().find(':'));
    if (opt.get_type_size() != 0 && !type.empty())
        label += opt.get_expected_min() == 0 ? " [" + type + "]" : " " + type;
    return label;
}

// Two columns: names, then the text wrapped beside them.
std::string rows(const std::vector<std::pair<std::string, std::string>>& items, std::size_t width) {
    std::size_t left = 0;
    for (const auto& [name, _] : items) left = std::max(left, display_columns(name));
    left = std::min<std::size_t>(left, 28);
    std::string out;
    for (const auto& [name, text] : items) {
        const std::size_t indent = 2 + left + 2;
        std::string line = "  " + name;
        if (display_columns(name) > left) {
            line += "\n" + std::string(indent, ' ');
        } else {
            line += std::string(left - display_columns(name) + 2, ' ');
        }
        const std::size_t room = std::max(width, indent + 20);
        out += line + wrap_text(text, room, indent, indent) + "\n";
    }
    return out;
}

}  // namespace

std::string help_text(const CLI::App& app, std::size_t width) {
    const std::string path = command_path(app);
    std::string out;
    const auto subs = app.get_subcommands([](const CLI::App*) { return true; });
    std::vector<const CLI::Option*> positionals, options;
    for (const auto* opt : app.get_options()) (opt->get_positional() ? positionals : options).push_back(opt);
    std::string usage = "Usage: kestrova" + (path.empty() ? "" : " " + path);
    if (!options.empty()) usage += " [OPTIONS]";
    if (!subs.empty()) usage += path.empty() ? " [COMMAND]" : " COMMAND";
    for (const auto* p : positionals) usage += " " + p->get_name();
    out += usage + "\n\n" + wrap_text(app.get_description(), width, 0) + "\n";
    if (!subs.empty()) {
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto* s : subs) items.emplace_back(s->get_name(), s->get_description());
        out += "\nCommands:\n" + rows(items, width);
    }
    if (!positionals.empty()) {
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto* p : positionals) items.emplace_back(p->get_name(), p->get_description());
        out += "\nArguments:\n" + rows(items, width);
    }
    if (!options.empty()) {
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto* o : options) items.emplace_back(option_label(*o), o->get_description());
        out += "\nOptions:\n" + rows(items, width);
    }
    // The footer's prose is wrapped; its indented lines (examples) are kept as typed.
    const std::string footer = app.get_footer();
    if (!footer.empty()) {
        out += "\n";
        std::size_t start = 0;
        while (start < footer.size()) {
            std::size_t nl = footer.find('\n', start);
            if (nl == std::string::npos) nl = footer.size();
            const std::string line = footer.substr(start, nl - start);
            out += (line.starts_with(" ") ? line : wrap_text(line, width, 0)) + "\n";
            start = nl + 1;
        }
    }
    return out;
}

}  // namespace kestrova::app
