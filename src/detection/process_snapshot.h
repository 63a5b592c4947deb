// One poll's view of the process table: a map from pid to an immutable record, handed to
// every detector of that poll.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/process_table.h"

namespace kestrova::detection {

namespace detail {
// What the matching rules look at, worked out once per process image rather than once per
// detector and poll. Names are in their non-Windows normal form (".exe" dropped, case kept).
struct MatchKeys {
    std::string norm_name;      // the process name
    std::string norm_arg0_base;  // base name of the program's first argument
    bool has_server_token = false;  // a whole argument is one of the server-mode tokens
    bool js_runtime = false;        // its name, executable or first argument is a JavaScript runtime
    std::vector<std::string> path_arg_bases;  // base names of later arguments that hold a path
    // Where the markers are looked for: from the first argument, or from the second when only
    // the executable tells a runtime (a retitled runtime's first argument is its new title).
    size_t first_marker_arg = 0;
    // The program's arguments when the process runs `env` (a "#!/usr/bin/env node" script
    // before env has started node); the keys above are worked out on them.
    std::optional<std::vector<std::string>> through_env;
};

// What the process runs, as the table read it, with its matching keys.
struct Image {
    std::shared_ptr<const platform::ProcessImage> raw;
    MatchKeys keys;
};

MatchKeys make_match_keys(const std::string& name, const std::optional<std::string>& exe,
                          const std::vector<std::string>& cmdline);
std::shared_ptr<const Image> make_image(std::shared_ptr<const platform::ProcessImage> raw);
}  // namespace detail

class ProcessInfo {
public:
    // A record with a fixed working folder (tests, records made by hand).
    ProcessInfo(std::int64_t pid, std::int64_t ppid, std::string name, std::optional<std::string> exe,
                std::vector<std::string> cmdline, double create_time, std::optional<std::string> cwd = std::nullopt);
    // A record of the live table; the working folder is read through the handle when asked.
    ProcessInfo(const platform::ProcessEntry& entry, std::shared_ptr<const detail::Image> image);

    std::int64_t pid() const { return pid_; }
    std::int64_t ppid() const { return ppid_; }
    const std::string& name() const { return image_->raw->name; }
    const std::optional<std::string>& exe() const { return image_->raw->exe; }
    const std::vector<std::string>& cmdline() const { return image_->raw->cmdline; }
    // The arguments of the program the process runs: the command line, seen through `env`.
    const std::vector<std::string>& command() const {
        return image_->keys.through_env ? *image_->keys.through_env : image_->raw->cmdline;
    }
    double create_time() const { return create_time_; }
    // The user the process runs as; absent for records made by hand or an unreadable owner.
    std::optional<unsigned> uid() const { return image_->raw->uid; }
    // The working folder at the moment of the call (it changes with every "cd", and is only
    // needed when a session starts); absent when it cannot be read or the process is gone.
    std::optional<std::string> cwd() const;

    const detail::MatchKeys& match_keys() const { return image_->keys; }

private:
    std::int64_t pid_;
    std::int64_t ppid_;
    double create_time_;
    std::shared_ptr<const detail::Image> image_;
    std::shared_ptr<const platform::ProcessHandle> handle_;
    std::optional<std::string> fixed_cwd_;
};

// Records in ascending pid order with look-up by pid; each record's pid is its key.
class Snapshot {
public:
    Snapshot() = default;
    // A later record with the same pid replaces an earlier one.
    explicit Snapshot(std::vector<ProcessInfo> records);

    const ProcessInfo* find(std::int64_t pid) const;
    bool contains(std::int64_t pid) const { return find(pid) != nullptr; }
    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    std::vector<ProcessInfo>::const_iterator begin() const { return records_.begin(); }
    std::vector<ProcessInfo>::const_iterator end() const { return records_.end(); }

private:
    std::vector<ProcessInfo> records_;
};

// Takes snapshots of the live table, poll after poll, reusing what has not changed.
class ProcessSnapshotter {
public:
    explicit ProcessSnapshotter(std::string proc_root = "/proc");
    Snapshot take();
    const platform::ProcessTable& table() const { return table_; }

private:
    struct Cached {
        std::shared_ptr<const platform::ProcessImage> raw;
        std::shared_ptr<const detail::Image> image;
        std::uint64_t seen = 0;
    };
    platform::ProcessTable table_;
    std::uint64_t polls_ = 0;
    std::unordered_map<std::int64_t, Cached> images_;
};

// One snapshot of the live table, read from scratch.
Snapshot take_snapshot();

}  // namespace kestrova::detection
