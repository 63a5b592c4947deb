#include "detection/git_branch.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

namespace kestrova::detection {
namespace {

namespace fs = std::filesystem;

// HEAD and a ".git" file are one short line; anything longer is not one of them.
constexpr std::size_t MAX_LINE = 1024;
// Folders climbed at most: deeper trees are not worth a stat per level per session.
constexpr int MAX_LEVELS = 64;

std::optional<std::string> first_line(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(MAX_LINE + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    auto end = text.find('\n');
    if (end == std::string::npos && text.size() > MAX_LINE) return std::nullopt;
    if (end != std::string::npos) text.resize(end);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

bool printable(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c != 0x7f; });
}

std::optional<std::string> branch_of_head(const fs::path& git_dir) {
    auto head = first_line(git_dir / "HEAD");
    if (!head) return std::nullopt;
    constexpr std::string_view REF = "ref: refs/heads/";
    if (head->starts_with(REF)) {
        std::string name = head->substr(REF.size());
        return printable(name) ? std::optional(name) : std::nullopt;
    }
    if (head->size() >= 40 && std::all_of(head->begin(), head->end(), [](unsigned char c) { return std::isxdigit(c); }))
        return head->substr(0, 7);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> git_branch(const fs::path& folder) {
    std::error_code ec;
    fs::path dir = folder;
    for (int level = 0; level < MAX_LEVELS && !dir.empty(); ++level) {
        const fs::path dot_git = dir / ".git";
        auto status = fs::status(dot_git, ec);
        if (!ec && fs::is_directory(status)) return branch_of_head(dot_git);
        if (!ec && fs::is_regular_file(status)) {
            auto line = first_line(dot_git);
            constexpr std::string_view GITDIR = "gitdir: ";
            if (!line || !line->starts_with(GITDIR)) return std::nullopt;
            fs::path target = line->substr(GITDIR.size());
            if (target.is_relative()) target = dir / target;
            return branch_of_head(target);
        }
        if (!dir.has_relative_path()) break;  // the root
        dir = dir.parent_path();
    }
    return std::nullopt;
}

}  // namespace kestrova::detection
