// Narrow views of the assistants' log folders. The usage tool reads a user's whole history on
// every run whatever its date options say; a folder of hard links to only the files modified
// since a window began gives it the same answer from a fraction of the bytes. Views live in the
// data folder, one per (slug, window start), and are brought up to date rather than rebuilt.
// Each process links under a folder of its own and removes it when it ends, and folders of
// processes that are gone are removed at start: a log the user deletes is not kept alive here
// beyond the life of the program, and one program's clean-up never pulls a view from under
// another's running tool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::usage {

// The earliest modification time a file may have and still hold an entry dated on or after
// `since` in any time zone; nullopt when `since` is not a date.
std::optional<std::int64_t> view_cutoff_ns(const std::string& since);

class LogViews {
public:
    // `root` empty: no views, every run reads the real folders. This instance's views go under
    // `root`/<pid>.<n>.
    explicit LogViews(const std::filesystem::path& root);
    ~LogViews();
    LogViews(const LogViews&) = delete;
    LogViews& operator=(const LogViews&) = delete;

    struct Layout {
        std::filesystem::path source;  // a real log folder the tool reads
        std::string place;             // where its files go inside the view, e.g. "sessions"
    };

    // Brings the view of (slug, since) up to date: a link to every file under each layout's source
    // (names ending in one of `suffixes`) modified at or after the cutoff, and no other file.
    // Returns the view folder, or nullopt when links cannot be made here (another file system).
    std::optional<std::filesystem::path> prepare(const std::string& slug, const std::string& since,
                                                 const std::vector<Layout>& layouts,
                                                 const std::vector<std::string>& suffixes);

    // A view named `name` holding links to exactly `files` (each under one layout's source), for
    // a run over a few conversations; nullopt as for prepare, or when a file is under no source.
    std::optional<std::filesystem::path> prepare_files(const std::string& slug, const std::string& name,
                                                       const std::vector<Layout>& layouts,
                                                       const std::vector<std::filesystem::path>& files);

    // This process's folder of views (empty when there are none).
    const std::filesystem::path& base() const { return base_; }

    // Views kept per slug; the least recently used beyond this are removed.
    static constexpr std::size_t MAX_VIEWS_PER_SLUG = 6;

private:
    bool update(const std::filesystem::path& view, const std::vector<Layout>& layouts,
                const std::vector<std::string>& suffixes, std::int64_t cutoff);
    // Makes `place` hold links to exactly `sources` (absolute, under `prefix`), sorted.
    static bool link_exactly(const std::filesystem::path& place, const std::string& prefix,
                             const std::vector<std::string>& sources);
    void prune(const std::string& slug, const std::filesystem::path& keep);

    const std::filesystem::path base_;
    std::mutex mutex_;
    std::map<std::filesystem::path, std::chrono::steady_clock::time_point> used_;
    std::atomic<bool> unlinkable_{false};
};

}  // namespace kestrova::usage
