// The operating system's process table: every visible process with its id, parent, name,
// executable, argument vector and creation time, and its working folder on request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrova::platform {

namespace detail {
struct ProcRoot;
}

// What a process runs: it changes only when the process execs or retitles itself, so one
// object is shared by every poll that finds the process unchanged.
struct ProcessImage {
    std::string name;                // the kernel's name, widened from argv[0] when cut short
    std::optional<std::string> exe;  // absent when unreadable
    std::vector<std::string> cmdline;  // empty when unreadable
    std::optional<unsigned> uid;       // the user it runs as; absent when unreadable
};

// A live reference to one process (not to its pid, which may be reused). Reads through it
// answer about that process or nothing.
class ProcessHandle {
public:
    virtual ~ProcessHandle() = default;
    // The working folder now; absent when the process is gone, a zombie or denies access.
    virtual std::optional<std::string> cwd() const = 0;
};

struct ProcessEntry {
    std::int64_t pid = 0;
    std::int64_t ppid = 0;       // 0 when unreadable
    double create_time = 0.0;    // seconds since the epoch; 0.0 when unreadable
    std::shared_ptr<const ProcessImage> image;
    std::shared_ptr<const ProcessHandle> handle;  // null only for records made by hand
};

// Reads the table. Keeps one reference per known process between calls so that a later call
// re-reads only what can have changed; not thread-safe (one owner, one thread).
class ProcessTable {
public:
    // `proc_root` is the proc file system's mount point; tests point it at a fixture folder.
    // `boot_time` (seconds since the epoch) turns start ticks into creation times; absent, it
    // is read once now from the clocks (clock_boot_instant), else from the root's "stat".
    explicit ProcessTable(std::string proc_root = "/proc", std::optional<double> boot_time = std::nullopt);
    ~ProcessTable();
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // Every visible process in ascending pid order. Processes that vanish while being read are
    // left out. Throws std::system_error only when the table cannot be listed at all.
    std::vector<ProcessEntry> list();

    struct Counters {
        std::uint64_t images_read = 0;  // processes whose exe and cmdline were (re)built
        std::uint64_t polls = 0;
    };
    const Counters& counters() const { return counters_; }

private:
    struct Known;
    using KnownMap = std::unordered_map<std::int64_t, std::unique_ptr<Known>>;
    // Drops a process from the table, with the count of kept descriptors.
    KnownMap::iterator forget(KnownMap::iterator it);
    // Seconds since the epoch of a start time in clock ticks after boot; 0.0 without a boot time.
    double creation_time(std::uint64_t starttime) const;

    std::string root_;
    int root_fd_ = -1;
    std::shared_ptr<const detail::ProcRoot> shared_root_;  // what handles use after the table is gone
    long kept_ = 0;                                        // processes with descriptors kept open
    double boot_time_ = 0.0;
    double ticks_per_second_ = 100.0;
    KnownMap known_;
    std::string buf_;
    Counters counters_;
};

// When this machine booted, in seconds since the epoch to the millisecond: the real-time clock
// less the boot-time clock, read back to back. Absent when the clocks cannot be read. Two
// calls agree to within a millisecond unless the real-time clock is set in between.
std::optional<double> clock_boot_instant();

// When the process `pid` started, in clock ticks after boot: with the pid, a name for one
// process that a reused pid does not match. Absent when there is no such process.
std::optional<std::uint64_t> process_start_ticks(std::int64_t pid);

// Raises this process's soft limit of open files to its hard limit, so that a large process
// table can keep one reference per process. Harmless when it fails.
void raise_open_file_limit();

// Parsers of the proc file system's texts; pure, so they are tested on captured samples.
namespace procfs {

struct StatFields {
    std::string comm;  // between the first "(" and the last ")", unescaped bytes
    char state = '?';
    std::int64_t ppid = 0;
    std::uint64_t starttime = 0;  // clock ticks after boot
    // Addresses of the program's memory layout, placed anew by every exec (address-space
    // randomisation; the code size differs between programs). Zero when hidden from us.
    std::uint64_t start_code = 0, end_code = 0, start_stack = 0;
};

// Parses /proc/<pid>/stat, reading the fields after the last ")" (names may hold spaces and
// parentheses). Absent when the text is not a stat line.
std::optional<StatFields> parse_stat(std::string_view text);

// Splits a NUL-separated argument vector; trailing empty entries (the padding a retitled
// process leaves) are dropped. Invalid UTF-8 becomes U+FFFD.
std::vector<std::string> parse_cmdline(std::string_view raw);

// The process name: `comm`, or the base name of argv[0] when `comm` is cut at 15 characters
// and that base name starts with it.
std::string full_name(std::string_view comm, const std::vector<std::string>& cmdline);

// "btime" of /proc/stat (whole seconds), absent when missing.
std::optional<double> parse_boot_time(std::string_view proc_stat);

}  // namespace procfs

}  // namespace kestrova::platform
