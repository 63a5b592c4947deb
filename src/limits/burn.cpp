// The recent pace of use: tokens a minute over the last stretch, from the tails of the logs
// written in it.
#include "limits/limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "util/json_text.h"
#include "util/time.h"

namespace kestrova::limits {
namespace fs = std::filesystem;

namespace {

// Each .jsonl file under `dir` (at most `depth` down) written since `since`: its path, size and
// modification time (nanoseconds), from one stat each.
template <typename F>
void walk_recent(int dir_fd, const std::string& prefix, int level, int depth, std::int64_t cutoff_ns, F& each) {
    DIR* d = ::fdopendir(dir_fd);
    if (!d) {
        ::close(dir_fd);
        return;
    }
    while (auto* ent = ::readdir(d)) {
        const std::string_view name(ent->d_name);
        if (name == "." || name == "..") continue;
        if (ent->d_type == DT_DIR) {
            if (level >= depth) continue;
            const int sub = ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk_recent(sub, prefix + std::string(name) + "/", level + 1, depth, cutoff_ns, each);
            continue;
        }
        if (name.size() < 6 || name.substr(name.size() - 6) != ".jsonl") continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), ent->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        if (mtime < cutoff_ns) continue;
        each(fs::path(prefix + std::string(name)), static_cast<std::uintmax_t>(st.st_size), mtime);
    }
    ::closedir(d);
}

template <typename F>
void recent_files(const fs::path& dir, int depth, std::int64_t since, F each) {
    if (dir.empty()) return;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    walk_recent(fd, dir.string() + "/", 0, depth, static_cast<std::int64_t>(util::system_seconds(since)) * 1'000'000'000, each);
}

// The whole lines of the last `bytes` of a file of `size` bytes.
std::vector<std::string> tail_lines(const fs::path& path, std::uintmax_t size, std::uintmax_t bytes) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    if (!in) return lines;
    const bool cut = size > bytes;
    if (cut) in.seekg(static_cast<std::streamoff>(size - bytes));
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (std::exchange(first, false) && cut) continue;  // begins inside a line
        lines.push_back(std::move(line));
    }
    return lines;
}

std::optional<std::int64_t> line_time(const util::Json& doc) {
    auto t = doc.find("timestamp");
    if (t == doc.end() || !t->is_string()) return std::nullopt;
    auto at = util::parse_instant(t->get<std::string>(), {util::NoOffset::Utc, true});
    if (!at) return std::nullopt;
    return static_cast<std::int64_t>(util::to_epoch_seconds(*at));
}

std::int64_t count_of(const util::Json& o, const char* key) {
    auto v = o.find(key);
    if (v == o.end() || !v->is_number()) return 0;
    const double d = v->get<double>();
    return d > 0 && d < 1e12 ? static_cast<std::int64_t>(d) : 0;
}

// A Claude Code usage line: the message it counts for and its tokens.
struct ClaudeUse {
    std::string key;  // the message id, or the line itself when it has none
    std::int64_t at = 0;
    std::int64_t tokens = 0;
};

std::vector<ClaudeUse> claude_uses(const std::vector<std::string>& lines) {
    std::vector<ClaudeUse> out;
    for (const auto& l : lines) {
        if (l.find("\"usage\"") == std::string::npos || l.find("\"assistant\"") == std::string::npos) continue;
        auto doc = util::parse_json(l, 32);
        if (!doc || !doc->is_object() || doc->value("type", util::Json()) != "assistant") continue;
        auto at = line_time(*doc);
        if (!at) continue;
        const auto& msg = doc->value("message", util::Json::object());
        if (!msg.is_object()) continue;
        const auto& usage = msg.value("usage", util::Json::object());
        if (!usage.is_object()) continue;
        const std::string id = msg.value("id", util::Json("")).is_string() ? msg.value("id", std::string()) : "";
        out.push_back({id.empty() ? l : id, *at,
                       count_of(usage, "input_tokens") + count_of(usage, "output_tokens") +
                           count_of(usage, "cache_creation_input_tokens") + count_of(usage, "cache_read_input_tokens")});
    }
    return out;
}

// A Codex token-count line: the running total, and the last turn's tokens when it gives them.
struct CodexCount {
    std::optional<std::int64_t> at;
    std::int64_t total = 0;
    std::optional<std::int64_t> last;
};

std::vector<CodexCount> codex_counts(const std::vector<std::string>& lines) {
    std::vector<CodexCount> out;
    for (const auto& l : lines) {
        if (l.find("\"total_token_usage\"") == std::string::npos) continue;
        auto doc = util::parse_json(l, 32);
        if (!doc || !doc->is_object()) continue;
        const auto& payload = doc->value("payload", util::Json::object());
        if (!payload.is_object() || payload.value("type", util::Json()) != "token_count") continue;
        const auto& info = payload.value("info", util::Json::object());
        if (!info.is_object()) continue;
        const auto& total = info.value("total_token_usage", util::Json::object());
        if (!total.is_object()) continue;
        CodexCount c{line_time(*doc), count_of(total, "total_tokens"), std::nullopt};
        if (info.contains("last_token_usage") && info["last_token_usage"].is_object())
            c.last = count_of(info["last_token_usage"], "total_tokens");
        out.push_back(c);
    }
    return out;
}

// What the tail of each recent log held, kept while the file keeps its size and time: the page
// asks for the burn on every poll, and parsing every recent log's last half megabyte each time
// made that answer cost seconds on a busy day. Files not seen in the latest look are dropped.
template <typename T>
class TailMemo {
public:
    template <typename Read>
    const std::vector<T>& get(const fs::path& path, std::uintmax_t size, std::int64_t mtime, Read read) {
        auto& slot = next_[path.string()];
        auto old = files_.find(path.string());
        if (old != files_.end() && old->second.size == size && old->second.mtime == mtime) slot = std::move(old->second);
        else slot = {size, mtime, read()};
        return slot.items;
    }
    // Ends a look: only the files it saw are kept.
    void settle() {
        files_ = std::move(next_);
        next_.clear();
    }

private:
    struct File {
        std::uintmax_t size = 0;
        std::int64_t mtime = 0;
        std::vector<T> items;
    };
    std::unordered_map<std::string, File> files_, next_;
};

std::mutex burn_mutex;

}  // namespace

std::vector<Burn> recent_burn(const std::string& claude_projects_dir, const std::string& codex_sessions_dir,
                              std::int64_t now) {
    const std::int64_t since = now - PACE_SECONDS;
    constexpr std::uintmax_t TAIL = 512 * 1024;
    std::lock_guard lock(burn_mutex);
    static TailMemo<ClaudeUse> claude_memo;
    static TailMemo<CodexCount> codex_memo;
    std::vector<Burn> out;
    // Claude Code writes a message's usage on each of its content lines: each id counts once.
    std::map<std::string, std::int64_t> claude;
    recent_files(claude_projects_dir, 3, since, [&](const fs::path& path, std::uintmax_t size, std::int64_t mtime) {
        for (const auto& u : claude_memo.get(path, size, mtime, [&] { return claude_uses(tail_lines(path, size, TAIL)); }))
            if (u.at >= since && u.at <= now + 60) claude[u.key] = u.tokens;
    });
    claude_memo.settle();
    std::int64_t codex = 0;
    bool codex_seen = false;
    recent_files(codex_sessions_dir, 4, since, [&](const fs::path& path, std::uintmax_t size, std::int64_t mtime) {
        std::optional<std::int64_t> before;  // the running total at the last line read
        for (const auto& c : codex_memo.get(path, size, mtime, [&] { return codex_counts(tail_lines(path, size, TAIL)); })) {
            if (c.at && *c.at >= since && *c.at <= now + 60) {
                codex_seen = true;
                if (before)
                    codex += std::max<std::int64_t>(0, c.total - *before);
                else if (c.last)
                    codex += *c.last;
            }
            before = c.total;
        }
    });
    codex_memo.settle();
    const double minutes = static_cast<double>(PACE_SECONDS) / 60;
    if (!claude.empty()) {
        std::int64_t sum = 0;
        for (const auto& [id, n] : claude) sum += n;
        out.push_back({"claude", static_cast<double>(sum) / minutes});
    }
    if (codex_seen) out.push_back({"codex", static_cast<double>(codex) / minutes});
    return out;
}

}  // namespace kestrova::limits
