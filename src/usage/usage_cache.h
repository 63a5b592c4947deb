// A cache of usage listings shared by every thread of the program. A listing is valid while the
// log files it was made from are unchanged: each file's path, size and modification time, from a
// walk of the folders the listing's source reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrova::usage {

struct FileStamp {
    std::string path;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// Sorted by path.
using Fingerprint = std::vector<FileStamp>;

// The regular files under the roots whose names end in one of `suffixes` (all files when empty),
// found without following symbolic links, as the usage tool walks them. Missing roots add nothing.
Fingerprint fingerprint_folders(const std::vector<std::filesystem::path>& roots,
                                const std::vector<std::string>& suffixes);
// The same files handed to `visit` one at a time, none kept: a year of history is tens of
// thousands of them.
void for_each_file(const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& suffixes,
                   const std::function<void(const FileStamp&)>& visit);
// The given files that exist.
Fingerprint fingerprint_files(const std::vector<std::filesystem::path>& files);

// How a caller may be answered. Exact: only a listing of unchanged files. Live: a report may also
// take a listing younger than the live refresh age whose files have only grown.
enum class Freshness { Exact, Live };

class UsageCache {
public:
    using Value = std::shared_ptr<const void>;
    using Clock = std::chrono::steady_clock;
    using Refresh = std::function<Value(const Value&, const Fingerprint&)>;

    struct Options {
        bool enabled = true;
        double live_refresh_seconds = 20;
        std::size_t capacity = 128;
    };

    explicit UsageCache(Options options);
    UsageCache(const UsageCache&) = delete;
    UsageCache& operator=(const UsageCache&) = delete;

    // The value for `key` made from files stamped `fingerprint` (taken before `compute` runs, so a
    // file that changes during the run makes the next request run again). Requests for one key
    // that arrive while it is being computed wait and share the answer; a failure is rethrown to
    // them and not kept.
    template <class T>
    std::shared_ptr<const T> get(const std::string& key, Fingerprint fingerprint, Freshness freshness,
                                 const std::function<T()>& compute) {
        auto value = get_value(key, std::move(fingerprint), freshness,
                               [&]() -> Value { return std::make_shared<const T>(compute()); }, {});
        return std::static_pointer_cast<const T>(value);
    }

    // The same, and when a Live request finds a value whose files have only grown but which is
    // past the live refresh age, `refresh` is offered that value and the fingerprint it was made
    // from first: its answer stands for `compute`'s, and nullopt falls back to `compute`.
    template <class T>
    std::shared_ptr<const T> get(const std::string& key, Fingerprint fingerprint, Freshness freshness,
                                 const std::function<T()>& compute,
                                 const std::function<std::optional<T>(const T&, const Fingerprint&)>& refresh) {
        Refresh wrapped;
        if (refresh)
            wrapped = [&](const Value& old, const Fingerprint& made_from) -> Value {
                auto fresh = refresh(*std::static_pointer_cast<const T>(old), made_from);
                return fresh ? std::make_shared<const T>(std::move(*fresh)) : nullptr;
            };
        auto value = get_value(
            key, std::move(fingerprint), freshness, [&]() -> Value { return std::make_shared<const T>(compute()); },
            wrapped);
        return std::static_pointer_cast<const T>(value);
    }

    std::size_t size() const;
    const Options& options() const { return options_; }

private:
    struct Node {
        Fingerprint fingerprint;
        Clock::time_point made;
        Value value;
        std::list<std::string>::iterator lru;
    };
    struct Flight {
        Fingerprint fingerprint;
        Clock::time_point started;
        bool done = false;
        Value value;
        std::exception_ptr error;
    };

    Value get_value(const std::string& key, Fingerprint fingerprint, Freshness freshness,
                    const std::function<Value()>& compute, const Refresh& refresh);
    bool serves(const Fingerprint& made_from, Clock::time_point made, const Fingerprint& now, Freshness freshness,
                Clock::time_point at) const;

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable landed_;
    std::unordered_map<std::string, Node> nodes_;
    std::list<std::string> lru_;  // most recently used first
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

// Whether `now` differs from `before` only by known files that grew (none added or removed).
bool only_grown(const Fingerprint& before, const Fingerprint& now);

// The state of log folders kept from inotify instead of a walk: while nothing under them
// changes, asking costs a read of the event queue and no stat. The answer is a fingerprint of one
// stamp that compares as the walk's would: equal while no file changed, only_grown while files
// only grew. A root that does not exist costs one stat per ask. Where a folder cannot be watched
// (the user's watch limit, a full queue) those folders are walked on every ask, as before.
class FolderWatch {
public:
    // `use_inotify` false: every ask walks, as where no watch can be had.
    explicit FolderWatch(bool use_inotify = true);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    Fingerprint fingerprint(const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& suffixes);

    // A number that moves whenever anything under a folder asked about so far may have changed
    // (on every call while some folder is walked instead of watched).
    std::uint64_t generation();

    // The files that grew after the fingerprint whose growth count (its one stamp's size) was
    // `growth_mark`, as the last fingerprint of these folders saw them; nullopt when that is not
    // known (the folders are walked, or too much has grown since).
    std::optional<std::vector<std::string>> grown_since(const std::vector<std::filesystem::path>& roots,
                                                        const std::vector<std::string>& suffixes,
                                                        std::uint64_t growth_mark);

    // Walks made so far, of whole trees; for tests.
    std::size_t walks() const;

private:
    struct Tree;
    void drain();
    void rescan(Tree& tree);
    void watch_dir(Tree& tree, const std::string& dir);
    void walk_into(Tree& tree, int dir_fd, const std::string& prefix, int depth);
    void touch(Tree& tree, const std::string& path, bool is_dir_hint);

    int fd_ = -1;  // the inotify instance; -1 when there is none
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Tree>> trees_;     // guarded by mutex_
    std::unordered_map<int, std::string> dirs_;              // watch descriptor to folder; mutex_
    std::size_t walks_ = 0;                                  // mutex_
    std::uint64_t events_ = 0;                               // events read so far; mutex_
};

}  // namespace kestrova::usage
