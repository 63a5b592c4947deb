// The process table from the proc file system.
//
// A process is first read in full (stat, cmdline, exe). Its /proc/<pid> folder and stat stay
// open afterwards: an open proc file belongs to that process, not to its pid, so a read through
// it fails once the process is gone even if the pid is reused. Each later poll re-reads only
// stat through the kept descriptor (parent, name, state, creation time and memory layout) and
// keeps the executable and arguments read before, unless the name or the layout changed: an
// exec renames the process and lays its memory out anew, and a retitle (node's process.title,
// Python's setproctitle) renames it, so those are the only ways the kept values go stale.
#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "platform/fd.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::platform {

namespace {

constexpr size_t STAT_CAP = 4096;
// Longer argument vectors are cut here; nothing reads past the first few tokens.
constexpr size_t CMDLINE_CAP = 256 * 1024;
constexpr size_t LINK_CAP = 4096;
// Descriptors left for everything else the program opens (database, log files, children).
constexpr long FD_RESERVE = 128;
constexpr int FDS_PER_PROCESS = 2;

// Reads a whole file from offset 0 through `fd` into `out`, at most `cap` bytes; `out` keeps
// its capacity between calls. A short read is the end: proc files (and regular files) return
// all they have up to the size asked, so one call usually does. False on any error.
bool read_fd(int fd, std::string& out, size_t cap) {
    out.clear();
    char chunk[16384];
    size_t got = 0;
    while (got < cap) {
        size_t want = std::min(sizeof chunk, cap - got);
        ssize_t n = ::pread(fd, chunk, want, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(chunk, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < want) break;
    }
    return true;
}

bool read_at(int dir_fd, const char* rel, std::string& out, size_t cap) {
    Fd fd(::openat(dir_fd, rel, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return false;
    return read_fd(fd.get(), out, cap);
}

std::optional<std::string> read_link_at(int dir_fd, const char* rel) {
    char buf[LINK_CAP];
    ssize_t n = ::readlinkat(dir_fd, rel, buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return util::sanitize_utf8(std::string_view(buf, static_cast<size_t>(n)));
}

// One process's files: through its kept descriptors when it has them, otherwise by path under
// the root (where the pid may since name another process; callers check the start time).
struct ProcFiles {
    int root_fd;
    std::int64_t pid;
    int dir_fd = -1;   // the kept /proc/<pid> folder
    int stat_fd = -1;  // its kept stat

    bool read(const char* name, std::string& out, size_t cap) const {
        if (dir_fd >= 0) return read_at(dir_fd, name, out, cap);
        char rel[64];
        std::snprintf(rel, sizeof rel, "%lld/%s", static_cast<long long>(pid), name);
        return read_at(root_fd, rel, out, cap);
    }
    bool read_stat(std::string& out) const {
        if (stat_fd >= 0) return read_fd(stat_fd, out, STAT_CAP);
        return read("stat", out, STAT_CAP);
    }
    // The user the process runs as: the owner of its proc folder.
    std::optional<unsigned> owner() const {
        struct stat st {};
        if (dir_fd >= 0) {
            if (::fstatat(dir_fd, "", &st, AT_EMPTY_PATH) != 0) return std::nullopt;
        } else {
            char rel[32];
            std::snprintf(rel, sizeof rel, "%lld", static_cast<long long>(pid));
            if (::fstatat(root_fd, rel, &st, 0) != 0) return std::nullopt;
        }
        return static_cast<unsigned>(st.st_uid);
    }
    std::optional<std::string> link(const char* name) const {
        if (dir_fd >= 0) return read_link_at(dir_fd, name);
        char rel[64];
        std::snprintf(rel, sizeof rel, "%lld/%s", static_cast<long long>(pid), name);
        return read_link_at(root_fd, rel);
    }
};

std::optional<procfs::StatFields> read_stat(const ProcFiles& files, std::string& buf) {
    if (!files.read_stat(buf)) return std::nullopt;
    return procfs::parse_stat(buf);
}

// What the process runs: arguments, name and executable, read afresh. Null when the process
// has exited since its stat was read; a zombie's arguments read as empty.
std::shared_ptr<const ProcessImage> read_image(const ProcFiles& files, const procfs::StatFields& st, std::string& buf) {
    if (!files.read("cmdline", buf, CMDLINE_CAP)) {
        if (errno == ENOENT || errno == ESRCH) return nullptr;
        buf.clear();
    }
    auto img = std::make_shared<ProcessImage>();
    img->cmdline = procfs::parse_cmdline(buf);
    img->name = procfs::full_name(st.comm, img->cmdline);
    img->exe = files.link("exe");
    img->uid = files.owner();
    return img;
}

// Whether the process still runs what it ran: same name, same memory layout.
bool same_layout(const procfs::StatFields& a, const procfs::StatFields& b) {
    return a.comm == b.comm && a.start_code == b.start_code && a.end_code == b.end_code &&
           a.start_stack == b.start_stack;
}

}  // namespace

// A shared descriptor of the proc root, so handles outlive the table that made them.
namespace detail {
struct ProcRoot {
    Fd fd;
};
}  // namespace detail

namespace {

class LinuxProcessHandle final : public ProcessHandle {
public:
    LinuxProcessHandle(std::shared_ptr<const detail::ProcRoot> root, std::int64_t pid, std::uint64_t starttime)
        : root_(std::move(root)), pid_(pid), starttime_(starttime) {}

    std::optional<std::string> cwd() const override {
        auto link = files().link("cwd");
        // Read by path, the pid may name another process by now: its folder is not ours.
        if (!dir_ && link && !still_same()) return std::nullopt;
        return link;
    }

    bool still_same() const {
        std::string text;
        auto f = read_stat(ProcFiles{root_->fd.get(), pid_}, text);
        return f && f->starttime == starttime_;
    }

    ProcFiles files() const { return ProcFiles{root_->fd.get(), pid_, dir_.get(), stat_.get()}; }

    std::shared_ptr<const detail::ProcRoot> root_;
    std::int64_t pid_;
    std::uint64_t starttime_;
    Fd dir_, stat_;  // both empty in path mode
};

}  // namespace

struct ProcessTable::Known {
    std::shared_ptr<LinuxProcessHandle> handle;
    procfs::StatFields stat;
    std::shared_ptr<const ProcessImage> image;
    std::uint64_t seen_poll = 0;
};

std::optional<std::uint64_t> process_start_ticks(std::int64_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    char buf[1024];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    auto st = procfs::parse_stat(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!st) return std::nullopt;
    return st->starttime;
}

namespace procfs {

namespace {
template <typename T>
bool to_number(std::string_view s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

std::optional<StatFields> parse_stat(std::string_view text) {
    auto open = text.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    // The name is at most 64 bytes, and nothing after it holds a ")", so the last ")" lies
    // within a short window; searching only there keeps this cheap on every poll.
    auto close = text.substr(0, open + 1 + 66).rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatFields f;
    f.comm.assign(text.data() + open + 1, close - open - 1);
    // Fields after ")" are numbered from 3 (state) in proc(5); one pass, no allocation.
    bool have_ppid = false, have_start = false;
    size_t number = 2;
    const char* p = text.data() + close + 1;
    const char* end = text.data() + text.size();
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\n')) ++p;
        if (p == end) break;
        const char* q = p;
        while (q < end && *q != ' ' && *q != '\n') ++q;
        std::string_view field(p, static_cast<size_t>(q - p));
        switch (++number) {
            case 3:
                if (field.size() != 1) return std::nullopt;
                f.state = field[0];
                break;
            case 4: have_ppid = to_number(field, f.ppid); break;
            case 22: have_start = to_number(field, f.starttime); break;
            case 26: to_number(field, f.start_code); break;
            case 27: to_number(field, f.end_code); break;
            case 28: to_number(field, f.start_stack); break;
            default: break;
        }
        if (number >= 28) break;  // nothing later is needed
        p = q;
    }
    if (!have_ppid || !have_start) return std::nullopt;
    return f;
}

std::vector<std::string> parse_cmdline(std::string_view raw) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= raw.size()) {
        auto nul = raw.find('\0', start);
        if (nul == std::string_view::npos) {
            if (start < raw.size()) out.push_back(util::sanitize_utf8(raw.substr(start)));
            break;
        }
        out.push_back(util::sanitize_utf8(raw.substr(start, nul - start)));
        start = nul + 1;
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string full_name(std::string_view comm, const std::vector<std::string>& cmdline) {
    std::string name = util::sanitize_utf8(comm);
    if (comm.size() == 15 && !cmdline.empty()) {
        std::string_view arg0 = cmdline.front();
        std::string_view base = util::base_name(arg0);
        if (base.size() > name.size() && base.substr(0, name.size()) == name) return std::string(base);
    }
    return name;
}

std::optional<double> parse_boot_time(std::string_view proc_stat) {
    size_t pos = 0;
    while (pos < proc_stat.size()) {
        auto eol = proc_stat.find('\n', pos);
        auto line = proc_stat.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        if (line.substr(0, 6) == "btime ") {
            auto v = line.substr(6);
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.remove_suffix(1);
            long long t = 0;
            if (to_number(v, t)) return static_cast<double>(t);
            return std::nullopt;
        }
        if (eol == std::string_view::npos) break;
        pos = eol + 1;
    }
    return std::nullopt;
}

}  // namespace procfs

void raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

namespace {

long kept_process_budget() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur == RLIM_INFINITY) return 1L << 20;
    long usable = static_cast<long>(lim.rlim_cur) - FD_RESERVE;
    return usable > 0 ? usable / FDS_PER_PROCESS : 0;
}

}  // namespace

std::optional<double> clock_boot_instant() {
    // Read back to back; a pair split by a preemption is read again. The two clocks tick
    // together, so the difference only moves when the real-time clock is set.
    for (int attempt = 0; attempt < 5; ++attempt) {
        timespec before{}, boot{}, after{};
        if (::clock_gettime(CLOCK_REALTIME, &before) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
            ::clock_gettime(CLOCK_REALTIME, &after) != 0)
            return std::nullopt;
        auto seconds = [](const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; };
        double gap = seconds(after) - seconds(before);
        if (gap < 0 || (gap > 0.0005 && attempt < 4)) continue;
        double instant = (seconds(before) + seconds(after)) / 2 - seconds(boot);
        return std::round(instant * 1000.0) / 1000.0;
    }
    return std::nullopt;
}

ProcessTable::ProcessTable(std::string proc_root, std::optional<double> boot_time) : root_(std::move(proc_root)) {
    root_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // "btime" is whole seconds, which would put every creation time up to a second early; it
    // is only the fallback when the clocks cannot be read.
    if (!boot_time) {
        boot_time = clock_boot_instant();
        std::string text;
        if (!boot_time && root_fd_ >= 0 && read_at(root_fd_, "stat", text, 64 * 1024))
            boot_time = procfs::parse_boot_time(text);
        // Creation times then read on the program's own clock, shifted or not.
        if (boot_time) *boot_time += util::clock_start_shift_seconds();
    }
    if (boot_time) boot_time_ = *boot_time;
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz > 0) ticks_per_second_ = static_cast<double>(hz);
}

ProcessTable::~ProcessTable() {
    known_.clear();
    if (root_fd_ >= 0) ::close(root_fd_);
}

std::vector<ProcessEntry> ProcessTable::list() {
    if (root_fd_ < 0) {
        root_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + root_);
    }
    int dir_fd = ::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0);
    if (dir_fd < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + root_);
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        int err = errno;
        ::close(dir_fd);
        throw std::system_error(err, std::generic_category(), "cannot read " + root_);
    }
    ::rewinddir(dir);
    std::vector<std::int64_t> pids;
    pids.reserve(known_.size() + 64);
    while (dirent* e = ::readdir(dir)) {
        std::int64_t pid = 0;
        std::string_view n(e->d_name);
        if (n.empty() || n[0] < '1' || n[0] > '9') continue;
        auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), pid);
        if (ec == std::errc() && p == n.data() + n.size()) pids.push_back(pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());

    const std::uint64_t poll = ++counters_.polls;
    if (!shared_root_) {
        auto r = std::make_shared<detail::ProcRoot>();
        r->fd = Fd(::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
        shared_root_ = std::move(r);
    }
    const long budget = kept_process_budget();

    std::vector<ProcessEntry> out;
    out.reserve(pids.size());
    std::string& buf = buf_;

    for (std::int64_t pid : pids) {
        auto it = known_.find(pid);
        if (it != known_.end()) {
            Known& k = *it->second;
            const ProcFiles files = k.handle->files();
            auto st = read_stat(files, buf);
            if (st && st->starttime == k.stat.starttime) {
                // Same process: parent and state are taken fresh every time. What it runs
                // (exe, arguments) changes only with an exec, which moves the memory layout and
                // renames it, or with a retitle, which renames it: read again on either.
                if (!same_layout(*st, k.stat)) {
                    auto img = read_image(files, *st, buf);
                    if (!img) {  // exited while being read
                        forget(it);
                        continue;
                    }
                    k.image = std::move(img);
                    ++counters_.images_read;
                }
                k.stat = std::move(*st);
                k.seen_poll = poll;
                out.push_back(ProcessEntry{pid, k.stat.ppid, creation_time(k.stat.starttime), k.image, k.handle});
                continue;
            }
            // Gone, or the pid now names another process: forget the old one, read afresh.
            forget(it);
        }

        // A process seen for the first time: its folder and stat are kept open while there
        // are descriptors to spare, otherwise it is read by path like this poll after poll.
        Fd dir, stat_fd;
        if (kept_ < budget) {
            char rel[32];
            std::snprintf(rel, sizeof rel, "%lld", static_cast<long long>(pid));
            dir = Fd(::openat(root_fd_, rel, O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!dir && errno != EMFILE && errno != ENFILE) continue;  // vanished
            if (dir) {
                stat_fd = Fd(::openat(dir.get(), "stat", O_RDONLY | O_CLOEXEC));
                // Out of descriptors, not a vanished process: read it by path like the others.
                if (!stat_fd && (errno == EMFILE || errno == ENFILE)) dir.reset();
            }
        }
        // A kept folder whose stat would not open belongs to a process that is gone.
        if (dir && !stat_fd) continue;
        const ProcFiles files{root_fd_, pid, dir.get(), stat_fd.get()};
        auto st = read_stat(files, buf);
        if (!st) continue;  // vanished or unreadable: no record at all
        auto img = read_image(files, *st, buf);
        if (!img) continue;  // exited since its stat was read, like one that exited before
        ++counters_.images_read;

        auto handle = std::make_shared<LinuxProcessHandle>(shared_root_, pid, st->starttime);
        if (dir) {
            handle->dir_ = std::move(dir);
            handle->stat_ = std::move(stat_fd);
            ++kept_;
        }
        auto known = std::make_unique<Known>();
        known->handle = std::move(handle);
        known->image = std::move(img);
        known->stat = std::move(*st);
        known->seen_poll = poll;
        Known& k = *known;
        known_[pid] = std::move(known);
        out.push_back(ProcessEntry{pid, k.stat.ppid, creation_time(k.stat.starttime), k.image, k.handle});
    }

    for (auto it = known_.begin(); it != known_.end();) {
        if (it->second->seen_poll != poll)
            it = forget(it);
        else
            ++it;
    }
    return out;
}

ProcessTable::KnownMap::iterator ProcessTable::forget(KnownMap::iterator it) {
    if (it->second->handle->dir_) --kept_;
    return known_.erase(it);
}

double ProcessTable::creation_time(std::uint64_t starttime) const {
    return boot_time_ > 0 ? boot_time_ + static_cast<double>(starttime) / ticks_per_second_ : 0.0;
}

}  // namespace kestrova::platform
