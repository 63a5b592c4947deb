#include "usage/usage_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <string_view>

namespace kestrova::usage {
namespace {

bool wanted(std::string_view name, const std::vector<std::string>& suffixes) {
    if (suffixes.empty()) return true;
    for (const auto& s : suffixes)
        if (name.size() >= s.size() && name.substr(name.size() - s.size()) == s) return true;
    return false;
}

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Depth-first over one folder with openat/fstatat: a stat per file and nothing else.
void walk(int dir_fd, const std::string& prefix, const std::vector<std::string>& suffixes,
          const std::function<void(FileStamp&&)>& out, int depth) {
    if (depth > 16) return;
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    while (auto* ent = ::readdir(dir)) {
        std::string_view name(ent->d_name);
        if (name == "." || name == "..") continue;
        if (ent->d_type == DT_LNK) continue;
        if (ent->d_type == DT_DIR) {
            int sub = ::openat(::dirfd(dir), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk(sub, prefix + std::string(name) + "/", suffixes, out, depth + 1);
            continue;
        }
        if (ent->d_type != DT_REG && ent->d_type != DT_UNKNOWN) continue;
        if (ent->d_type == DT_REG && !wanted(name, suffixes)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(::dirfd(dir), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk(sub, prefix + std::string(name) + "/", suffixes, out, depth + 1);
            continue;
        }
        if (!S_ISREG(st.st_mode) || !wanted(name, suffixes)) continue;
        out({prefix + std::string(name), static_cast<std::uintmax_t>(st.st_size), mtime_ns(st)});
    }
    ::closedir(dir);
}

}  // namespace

void for_each_file(const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& suffixes,
                   const std::function<void(const FileStamp&)>& visit) {
    for (const auto& root : roots) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) walk(fd, root.string() + "/", suffixes, [&](FileStamp&& f) { visit(f); }, 0);
    }
}

Fingerprint fingerprint_folders(const std::vector<std::filesystem::path>& roots,
                                const std::vector<std::string>& suffixes) {
    Fingerprint out;
    for (const auto& root : roots) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            // A missing root is part of the state too: it appearing later changes the answer.
            out.push_back({root.string() + "/", 0, -1});
            continue;
        }
        walk(fd, root.string() + "/", suffixes, [&](FileStamp&& f) { out.push_back(std::move(f)); }, 0);
    }
    std::sort(out.begin(), out.end(), [](const FileStamp& a, const FileStamp& b) { return a.path < b.path; });
    return out;
}

Fingerprint fingerprint_files(const std::vector<std::filesystem::path>& files) {
    Fingerprint out;
    for (const auto& f : files) {
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({f.string(), static_cast<std::uintmax_t>(st.st_size), mtime_ns(st)});
    }
    std::sort(out.begin(), out.end(), [](const FileStamp& a, const FileStamp& b) { return a.path < b.path; });
    return out;
}

bool only_grown(const Fingerprint& before, const Fingerprint& now) {
    if (before.size() != now.size()) return false;
    for (size_t i = 0; i < now.size(); ++i) {
        if (before[i].path != now[i].path || now[i].size < before[i].size) return false;
        // A root that was missing and still is, or a file that was rewritten to the same size.
        if (now[i].size == before[i].size && now[i].mtime_ns != before[i].mtime_ns) return false;
    }
    return true;
}

UsageCache::UsageCache(Options options) : options_(options) {}

std::size_t UsageCache::size() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

bool UsageCache::serves(const Fingerprint& made_from, Clock::time_point made, const Fingerprint& now,
                        Freshness freshness, Clock::time_point at) const {
    if (made_from == now) return true;
    if (freshness != Freshness::Live) return false;
    auto age = std::chrono::duration<double>(at - made).count();
    return age < options_.live_refresh_seconds && only_grown(made_from, now);
}

UsageCache::Value UsageCache::get_value(const std::string& key, Fingerprint fingerprint, Freshness freshness,
                                        const std::function<Value()>& compute, const Refresh& refresh) {
    if (!options_.enabled || options_.capacity == 0) return compute();
    std::shared_ptr<Flight> flight;
    Value base;  // a value refresh may bring up to date instead of computing anew
    Fingerprint base_made_from;
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            auto now = Clock::now();
            base = nullptr;
            if (auto it = nodes_.find(key); it != nodes_.end()) {
                if (serves(it->second.fingerprint, it->second.made, fingerprint, freshness, now)) {
                    lru_.splice(lru_.begin(), lru_, it->second.lru);
                    return it->second.value;
                }
                if (refresh && freshness == Freshness::Live && only_grown(it->second.fingerprint, fingerprint)) {
                    base = it->second.value;
                    base_made_from = it->second.fingerprint;
                }
            }
            auto f = flights_.find(key);
            if (f == flights_.end()) break;
            auto other = f->second;
            if (!serves(other->fingerprint, other->started, fingerprint, freshness, now)) {
                // A run over older files: ours starts after it lands, so the two never race.
                landed_.wait(lock, [&] { return other->done; });
                continue;
            }
            landed_.wait(lock, [&] { return other->done; });
            if (other->error) std::rethrow_exception(other->error);
            return other->value;
        }
        flight = std::make_shared<Flight>();
        flight->fingerprint = fingerprint;
        flight->started = Clock::now();
        flights_[key] = flight;
    }

    Value value;
    std::exception_ptr error;
    try {
        if (base) value = refresh(base, base_made_from);
        if (!value) value = compute();
    } catch (...) {
        error = std::current_exception();
    }

    {
        std::lock_guard lock(mutex_);
        flight->done = true;
        flight->value = value;
        flight->error = error;
        flights_.erase(key);
        if (!error) {
            auto it = nodes_.find(key);
            if (it == nodes_.end()) {
                lru_.push_front(key);
                it = nodes_.emplace(key, Node{{}, {}, {}, lru_.begin()}).first;
            } else {
                lru_.splice(lru_.begin(), lru_, it->second.lru);
            }
            it->second.fingerprint = std::move(fingerprint);
            it->second.made = flight->started;
            it->second.value = value;
            while (nodes_.size() > options_.capacity) {
                nodes_.erase(lru_.back());
                lru_.pop_back();
            }
        }
    }
    landed_.notify_all();
    if (error) std::rethrow_exception(error);
    return value;
}

// One watched set of roots. Files are known by size and time: a file that grows keeps the tree's
// shape, any other change (a new, removed, shrunk or same-size rewritten file) makes a new shape.
struct FolderWatch::Tree {
    struct Stamp {
        std::uintmax_t size;
        std::int64_t mtime_ns;
        bool operator==(const Stamp&) const = default;
    };
    std::vector<std::filesystem::path> roots;
    std::vector<std::string> suffixes;
    // Hash of the path to its stamp, of the wanted files: a year of history is tens of thousands.
    std::unordered_map<std::size_t, Stamp> sizes;
    std::vector<bool> root_present;
    std::set<std::string> pending;  // paths an event named since the last ask
    std::uint64_t shape = 0;       // bumped on any change that is not a growth
    std::uint64_t growth = 0;      // bumped on every growth
    // The files behind the latest growths, by the growth count each made; growths up to
    // `grown_floor` are no longer (or never were) named here.
    std::deque<std::pair<std::uint64_t, std::string>> grown;
    std::uint64_t grown_floor = 0;
    bool watched = false;          // every folder of the tree has a watch
    bool stale = true;             // walk it whole at the next ask
};

namespace {

constexpr std::uint32_t WATCH_MASK = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::string tree_key(const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& suffixes) {
    std::string key;
    for (const auto& r : roots) key += r.string() + '\x1f';
    key += '\x1e';
    for (const auto& x : suffixes) key += x + '\x1f';
    return key;
}

bool under(const std::string& path, const std::string& root) {
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

std::size_t path_hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

// Growths named per tree: a few running conversations' worth of minutes.
constexpr std::size_t MAX_GROWN = 1024;

}  // namespace

FolderWatch::FolderWatch(bool use_inotify) : fd_(use_inotify ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1) {}

FolderWatch::~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t FolderWatch::walks() const {
    std::lock_guard lock(mutex_);
    return walks_;
}

void FolderWatch::watch_dir(Tree& tree, const std::string& dir) {
    if (fd_ < 0) {
        tree.watched = false;
        return;
    }
    int wd = ::inotify_add_watch(fd_, dir.c_str(), WATCH_MASK);
    if (wd < 0) {
        // Out of watches (or the folder just went): this tree is walked on every ask instead.
        if (errno != ENOENT && errno != ENOTDIR) tree.watched = false;
        return;
    }
    dirs_[wd] = dir;
}

void FolderWatch::walk_into(Tree& tree, int dir_fd, const std::string& prefix, int depth) {
    if (depth > 16) {
        ::close(dir_fd);
        return;
    }
    watch_dir(tree, prefix.substr(0, prefix.size() - 1));
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    while (auto* ent = ::readdir(dir)) {
        std::string_view name(ent->d_name);
        if (name == "." || name == "..") continue;
        if (ent->d_type == DT_LNK) continue;
        struct stat st {};
        if (ent->d_type == DT_DIR) {
            st.st_mode = S_IFDIR;
        } else {
            if (ent->d_type != DT_REG && ent->d_type != DT_UNKNOWN) continue;
            if (ent->d_type == DT_REG && !wanted(name, tree.suffixes)) continue;
            if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(::dirfd(dir), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk_into(tree, sub, prefix + std::string(name) + "/", depth + 1);
            continue;
        }
        if (!S_ISREG(st.st_mode) || !wanted(name, tree.suffixes)) continue;
        tree.sizes[path_hash(prefix + std::string(name))] = {static_cast<std::uintmax_t>(st.st_size), mtime_ns(st)};
    }
    ::closedir(dir);
}

void FolderWatch::rescan(Tree& tree) {
    ++walks_;
    auto before = std::move(tree.sizes);
    tree.sizes.clear();
    tree.pending.clear();
    tree.watched = fd_ >= 0;
    tree.root_present.assign(tree.roots.size(), false);
    for (size_t i = 0; i < tree.roots.size(); ++i) {
        int fd = ::open(tree.roots[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        tree.root_present[i] = true;
        walk_into(tree, fd, tree.roots[i].string() + "/", 0);
    }
    // Compared with what was known: growth alone keeps the shape.
    bool same_shape = before.size() == tree.sizes.size();
    bool grew = false;
    for (const auto& [path, stamp] : tree.sizes) {
        auto it = before.find(path);
        if (it == before.end() || stamp.size < it->second.size ||
            (stamp.size == it->second.size && stamp.mtime_ns != it->second.mtime_ns)) {
            same_shape = false;
            break;
        }
        if (stamp.size > it->second.size) grew = true;
    }
    if (!same_shape) ++tree.shape;
    else if (grew) ++tree.growth;
    // A walk does not say which files grew.
    tree.grown.clear();
    tree.grown_floor = tree.growth;
    tree.stale = false;
}

// One path an event named: a file's new size, a file gone, or a folder come or gone.
void FolderWatch::touch(Tree& tree, const std::string& path, bool is_dir_hint) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (is_dir_hint) tree.stale = true;  // a folder of files went: walked again
        else if (tree.sizes.erase(path_hash(path)) > 0) ++tree.shape;
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        // A folder made or moved in: its files are new to this tree.
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) walk_into(tree, fd, path + "/", 1);
        if (is_dir_hint) ++tree.shape;
        return;
    }
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    if (!S_ISREG(st.st_mode) || !wanted(name, tree.suffixes)) return;
    const Tree::Stamp stamp{static_cast<std::uintmax_t>(st.st_size), mtime_ns(st)};
    auto [it, fresh] = tree.sizes.emplace(path_hash(path), stamp);
    if (fresh) {
        ++tree.shape;
    } else if (stamp.size > it->second.size) {
        it->second = stamp;
        ++tree.growth;
        tree.grown.emplace_back(tree.growth, path);
        if (tree.grown.size() > MAX_GROWN) {
            tree.grown_floor = tree.grown.front().first;
            tree.grown.pop_front();
        }
    } else if (!(stamp == it->second)) {
        // Shrunk, or written over at the same size.
        it->second = stamp;
        ++tree.shape;
    }
}

void FolderWatch::drain() {
    if (fd_ < 0) return;
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return;  // EAGAIN: nothing more
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + ev->len;
            ++events_;
            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost: every tree is walked again.
                for (auto& [key, tree] : trees_) tree->stale = true;
                continue;
            }
            auto dir = dirs_.find(ev->wd);
            if (dir == dirs_.end()) continue;
            if (ev->mask & IN_IGNORED) {
                dirs_.erase(dir);
                continue;
            }
            std::string path = dir->second;
            if (ev->len > 0 && ev->name[0] != '\0') path += "/" + std::string(ev->name);
            const bool self = ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF);
            // A file made, removed or renamed is never a growth, whatever its size says later.
            const bool reshaped = ev->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
            for (auto& [key, tree] : trees_) {
                for (size_t i = 0; i < tree->roots.size(); ++i) {
                    const std::string root = tree->roots[i].string();
                    if (path == root && self) {
                        tree->stale = true;  // a root itself went or moved
                    } else if (path == root || under(path, root)) {
                        tree->pending.insert(path + ((ev->mask & IN_ISDIR) ? "\x01" : ""));
                        const std::string_view name(ev->len > 0 ? ev->name : "");
                        if (reshaped && ((ev->mask & IN_ISDIR) || wanted(name, tree->suffixes))) ++tree->shape;
                    }
                }
            }
        }
    }
}

std::uint64_t FolderWatch::generation() {
    std::lock_guard lock(mutex_);
    drain();
    for (const auto& [key, tree] : trees_)
        if (!tree->watched || tree->stale) return ++events_;
    return events_;
}

std::optional<std::vector<std::string>> FolderWatch::grown_since(const std::vector<std::filesystem::path>& roots,
                                                                 const std::vector<std::string>& suffixes,
                                                                 std::uint64_t growth_mark) {
    std::lock_guard lock(mutex_);
    auto it = trees_.find(tree_key(roots, suffixes));
    if (it == trees_.end()) return std::nullopt;
    const Tree& tree = *it->second;
    if (!tree.watched || tree.stale || growth_mark < tree.grown_floor || growth_mark > tree.growth) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& [n, path] : tree.grown)
        if (n > growth_mark) out.push_back(path);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Fingerprint FolderWatch::fingerprint(const std::vector<std::filesystem::path>& roots,
                                     const std::vector<std::string>& suffixes) {
    std::lock_guard lock(mutex_);
    const std::string key = tree_key(roots, suffixes);
    auto& slot = trees_[key];
    if (!slot) {
        slot = std::make_unique<Tree>();
        slot->roots = roots;
        slot->suffixes = suffixes;
    }
    Tree& tree = *slot;
    drain();
    // A root that was missing and now exists (the first use of a tool): walk it. One stat each.
    if (!tree.stale) {
        for (size_t i = 0; i < roots.size(); ++i) {
            if (tree.root_present[i]) continue;
            struct stat st {};
            if (::stat(roots[i].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) tree.stale = true;
        }
    }
    if (tree.stale || !tree.watched) {
        rescan(tree);
    } else if (!tree.pending.empty()) {
        auto pending = std::move(tree.pending);
        tree.pending.clear();
        for (const auto& p : pending) {
            const bool dir_hint = !p.empty() && p.back() == '\x01';
            touch(tree, dir_hint ? p.substr(0, p.size() - 1) : p, dir_hint);
        }
    }
    std::string present;
    for (bool b : tree.root_present) present += b ? '1' : '0';
    // The path carries the shape (a change of it never passes for growth), the size the growth.
    return {FileStamp{"<watched " + key + present + "#" + std::to_string(tree.shape) + ">",
                      static_cast<std::uintmax_t>(tree.growth), 0}};
}

}  // namespace kestrova::usage
