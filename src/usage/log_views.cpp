#include "usage/log_views.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "usage/usage_cache.h"
#include "util/log.h"
#include "util/time.h"

namespace kestrova::usage {
namespace fs = std::filesystem;

namespace {

constexpr const char* COMPONENT = "usage";

// A run may still be reading a view for this long after it was last prepared.
constexpr std::chrono::minutes VIEW_IN_USE{10};

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
    return sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
}

}  // namespace

std::optional<std::int64_t> view_cutoff_ns(const std::string& since) {
    auto day = util::Day::parse(since);
    if (!day) return std::nullopt;
    const auto midnight = util::utc_midnight(*day);
    // Local midnight of `since` is at most 14 hours before its UTC midnight (UTC+14); one more
    // hour covers a daylight-saving shift.
    auto cutoff = midnight - std::chrono::hours(15);
    // The date is on the program's clock and file times on the system's; a test build may shift
    // the one from the other.
    const auto shift = std::chrono::duration<double>(util::clock_start_shift_seconds());
    return std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch() - shift).count();
}

namespace {
// Several instances may share one root in one process (tests): each gets a folder of its own.
std::atomic<unsigned> g_instances{0};
}  // namespace

LogViews::LogViews(const fs::path& root)
    : base_(root.empty() ? root : root / (std::to_string(::getpid()) + "." + std::to_string(g_instances++))) {
    if (root.empty()) return;
    // Views of processes that ended without cleaning up (killed), and anything else left here.
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        char* stop = nullptr;
        const long pid = std::strtol(name.c_str(), &stop, 10);
        const bool ours = *stop == '.' || *stop == '\0';
        const bool alive = ours && pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
        if (alive) continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
    }
}

LogViews::~LogViews() {
    if (base_.empty()) return;
    std::error_code ec;
    fs::remove_all(base_, ec);
}

std::optional<fs::path> LogViews::prepare(const std::string& slug, const std::string& since,
                                          const std::vector<Layout>& layouts,
                                          const std::vector<std::string>& suffixes) {
    if (base_.empty() || unlinkable_.load()) return std::nullopt;
    // Views live in the data folder; where there is none yet (nothing recorded, a command only
    // looking) the tool reads the log folders whole rather than have a look make one.
    std::error_code ec;
    if (!fs::is_directory(base_.parent_path().parent_path(), ec)) return std::nullopt;
    auto cutoff = view_cutoff_ns(since);
    if (!cutoff) return std::nullopt;
    const fs::path view = base_ / slug / since;
    std::lock_guard lock(mutex_);
    if (!update(view, layouts, suffixes, *cutoff)) {
        if (!unlinkable_.exchange(true))
            util::log::warning(COMPONENT, "cannot make hard links under " + base_.string() +
                                              "; the usage tool reads the full log folders");
        return std::nullopt;
    }
    used_[view] = std::chrono::steady_clock::now();
    prune(slug, view);
    return view;
}

bool LogViews::update(const fs::path& view, const std::vector<Layout>& layouts,
                      const std::vector<std::string>& suffixes, std::int64_t cutoff) {
    std::error_code ec;
    for (const auto& layout : layouts) {
        const fs::path place = view / layout.place;
        fs::create_directories(place, ec);
        if (ec) return false;
        const std::string prefix = layout.source.string() + "/";
        // Only the window's files are kept from the walk, not a year of others.
        std::vector<std::string> sources;
        for_each_file({layout.source}, suffixes, [&](const FileStamp& stamp) {
            if (stamp.mtime_ns >= cutoff && stamp.path.size() > prefix.size() &&
                stamp.path.compare(0, prefix.size(), prefix) == 0)
                sources.push_back(stamp.path);
        });
        std::sort(sources.begin(), sources.end());
        if (!link_exactly(place, prefix, sources)) return false;
    }
    return true;
}

bool LogViews::link_exactly(const fs::path& place, const std::string& prefix, const std::vector<std::string>& sources) {
    std::error_code ec;
    std::set<std::string> wanted;
    for (const auto& source_path : sources) {
        std::string rel = source_path.substr(prefix.size());
        wanted.insert(rel);
        const fs::path target = place / rel;
        if (same_file(source_path, target)) continue;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return false;
        // Linked beside the target and renamed over it, so a run reading the view never sees
        // the file missing.
        const fs::path tmp = target.string() + ".kv-tmp";
        ::unlink(tmp.c_str());
        if (::link(source_path.c_str(), tmp.c_str()) != 0) {
            int err = errno;
            // The source went away between the walk and the link: nothing to show.
            if (err == ENOENT) {
                wanted.erase(rel);
                continue;
            }
            return false;
        }
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            ::unlink(tmp.c_str());
            return false;
        }
    }
    // Files whose source is gone, and leftovers of an interrupted update.
    const std::string view_prefix = place.string() + "/";
    for (const auto& stamp : fingerprint_folders({place}, {})) {
        if (stamp.path.compare(0, view_prefix.size(), view_prefix) != 0) continue;
        if (!wanted.count(stamp.path.substr(view_prefix.size()))) ::unlink(stamp.path.c_str());
    }
    return true;
}

std::optional<fs::path> LogViews::prepare_files(const std::string& slug, const std::string& name,
                                                const std::vector<Layout>& layouts, const std::vector<fs::path>& files) {
    if (base_.empty() || unlinkable_.load()) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(base_.parent_path().parent_path(), ec)) return std::nullopt;
    std::vector<std::vector<std::string>> sources(layouts.size());
    for (const auto& f : files) {
        bool placed = false;
        for (size_t i = 0; i < layouts.size() && !placed; ++i) {
            const std::string prefix = layouts[i].source.string() + "/";
            if (f.native().size() > prefix.size() && f.native().compare(0, prefix.size(), prefix) == 0) {
                sources[i].push_back(f.string());
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    const fs::path view = base_ / slug / name;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < layouts.size(); ++i) {
        const fs::path place = view / layouts[i].place;
        fs::create_directories(place, ec);
        std::sort(sources[i].begin(), sources[i].end());
        if (ec || !link_exactly(place, layouts[i].source.string() + "/", sources[i])) return std::nullopt;
    }
    used_[view] = std::chrono::steady_clock::now();
    prune(slug, view);
    return view;
}

void LogViews::prune(const std::string& slug, const fs::path& keep) {
    std::error_code ec;
    std::vector<std::pair<std::chrono::steady_clock::time_point, fs::path>> views;
    for (fs::directory_iterator it(base_ / slug, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec) || it->path() == keep) continue;
        auto used = used_.find(it->path());
        // Views left by an earlier run of the program count as the oldest.
        views.emplace_back(used == used_.end() ? std::chrono::steady_clock::time_point{} : used->second, it->path());
    }
    if (views.size() + 1 <= MAX_VIEWS_PER_SLUG) return;
    std::sort(views.begin(), views.end());
    const auto now = std::chrono::steady_clock::now();
    size_t excess = views.size() + 1 - MAX_VIEWS_PER_SLUG;
    for (const auto& [used, path] : views) {
        if (excess == 0) break;
        if (used != std::chrono::steady_clock::time_point{} && now - used < VIEW_IN_USE) continue;
        fs::remove_all(path, ec);
        used_.erase(path);
        --excess;
    }
}

}  // namespace kestrova::usage
