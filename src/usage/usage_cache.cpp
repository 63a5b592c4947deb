#include "usage/usage_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
void walk(int dir_fd, const std::string& prefix, const std::vector<std::string>& suffixes, Fingerprint& out,
          int depth) {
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
        out.push_back({prefix + std::string(name), static_cast<std::uintmax_t>(st.st_size), mtime_ns(st)});
    }
    ::closedir(dir);
}

}  // namespace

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
        walk(fd, root.string() + "/", suffixes, out, 0);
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
                                        const std::function<Value()>& compute) {
    if (!options_.enabled || options_.capacity == 0) return compute();
    std::shared_ptr<Flight> flight;
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            auto now = Clock::now();
            if (auto it = nodes_.find(key); it != nodes_.end()) {
                if (serves(it->second.fingerprint, it->second.made, fingerprint, freshness, now)) {
                    lru_.splice(lru_.begin(), lru_, it->second.lru);
                    return it->second.value;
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
        value = compute();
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

}  // namespace kestrova::usage
