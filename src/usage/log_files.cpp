/*
 * Turns a conversation id into the log paths that may hold it, following each assistant's folder
 * layout. The lookups that take an id check it before joining it to a folder, and a rejected id
 * gives an empty list. The Claude and Gemini lookups walk the disk and return what they find,
 * while the Codex and Copilot ones only compose paths, so those files may not exist. Errors while
 * listing or testing a path count as absence rather than being thrown.
 */
#include "usage/log_files.h"

#include <algorithm>

namespace kestrova::usage::detail {
namespace {

namespace fs = std::filesystem;

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Entry names of a folder in directory order, hidden ones left out as a shell glob would.
std::vector<std::string> list_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable folder sets ec and gives an empty list; an error part-way ends the
    // walk and keeps the names read so far.
    fs::directory_iterator it(dir, ec), end;
    while (!ec && it != end) {
        std::string name = it->path().filename().string();
        if (!name.empty() && name[0] != '.') names.push_back(std::move(name));
        it.increment(ec);
    }
    return names;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_safe_name(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // A NUL would end the path early once it reaches the system as a C string, naming a different
    // file from the one checked.
    return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

bool is_safe_relative_path(std::string_view id) {
    if (id.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = id.find('/', start);
        // "2025/01/x" is checked as "2025", "01" and "x". A leading, trailing or doubled slash
        // makes an empty part, which fails, so absolute paths are refused too.
        if (!is_safe_name(id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::vector<fs::path> claude_conversation_files(const config::Settings& s, std::string_view id) {
    std::vector<fs::path> out;
    if (!is_safe_name(id)) return out;
    const fs::path root(s.CLAUDE_PROJECTS_DIR);
    if (!is_dir(root)) return out;
    const std::string file_name = std::string(id) + ".jsonl";
    auto projects = list_names(root);
    for (const auto& project : projects) {
        fs::path p = root / project / file_name;
        if (is_file(p)) out.push_back(std::move(p));
    }
    // A second pass, so that subagent files of every project come after all the main files.
    for (const auto& project : projects) {
        fs::path dir = root / project / std::string(id) / "subagents";
        if (!is_dir(dir)) continue;
        for (const auto& name : list_names(dir)) {
            if (!ends_with(name, ".jsonl")) continue;
            fs::path p = dir / name;
            if (is_file(p)) out.push_back(std::move(p));
        }
    }
    return out;
}

std::vector<fs::path> codex_rollout_candidates(const config::Settings& s, std::string_view id) {
    std::vector<fs::path> out;
    if (!is_safe_relative_path(id)) return out;
    fs::path sessions = fs::path(s.CODEX_SESSIONS_DIR).lexically_normal();
    // "/a/sessions/" has an empty last part, and its parent would be "/a/sessions" itself;
    // dropping the slash keeps archived_sessions beside the folder, not inside it.
    if (sessions.has_filename() == false) sessions = sessions.parent_path();
    out.push_back(sessions / (std::string(id) + ".jsonl"));
    std::string_view base = id.substr(id.rfind('/') == std::string_view::npos ? 0 : id.rfind('/') + 1);
    out.push_back(sessions.parent_path() / "archived_sessions" / (std::string(base) + ".jsonl"));
    return out;
}

std::vector<fs::path> copilot_events_file(const config::Settings& s, std::string_view id) {
    if (!is_safe_name(id)) return {};
    return {fs::path(s.COPILOT_SESSION_STATE_DIR) / std::string(id) / "events.jsonl"};
}

std::vector<fs::path> gemini_chat_files(const config::Settings& s) {
    std::vector<fs::path> json, jsonl;
    const fs::path root(s.GEMINI_TMP_DIR);
    if (!is_dir(root)) return {};
    for (const auto& project : list_names(root)) {
        fs::path chats = root / project / "chats";
        if (!is_dir(chats)) continue;
        for (const auto& name : list_names(chats)) {
            if (!starts_with(name, "session-")) continue;
            if (ends_with(name, ".json"))
                json.push_back(chats / name);
            else if (ends_with(name, ".jsonl"))
                jsonl.push_back(chats / name);
        }
    }
    // Compares raw bytes, since path's own operator orders part by part: here "a-b/x" precedes
    // "a/x", because "-" sorts before "/".
    std::sort(json.begin(), json.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    std::sort(jsonl.begin(), jsonl.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    json.insert(json.end(), jsonl.begin(), jsonl.end());
    return json;
}

}  // namespace kestrova::usage::detail
