/*
 * Formats log lines and writes them to stderr, a caller's stream or a size-limited file. write()
 * drops lines below the level, builds the text without a lock, then takes g_sink_mutex to rotate
 * if needed, write and count the bytes. The stream belongs to this code only while g_file is set,
 * which is what decides whether a change of sink closes it. Episode sits on top and turns repeated
 * failures into few calls of write().
 */
#include "util/log.h"

#include <atomic>
#include <filesystem>
#include <optional>

#include "util/text.h"
#include "util/time.h"

namespace kestrova::util::log {

namespace {
std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_sink_mutex;
std::FILE* g_sink = nullptr;  // guarded by g_sink_mutex; nullptr means stderr

// The file sink, when one is set; all guarded by g_sink_mutex.
struct FileSink {
    std::string path;
    std::size_t max_bytes = 0;
    int keep = 0;
    std::size_t size = 0;
};
std::optional<FileSink> g_file;

// With g_sink_mutex held: moves the full file aside and opens a new one; on failure the
// old stream stays in use.
void rotate() {
    auto& f = *g_file;
    std::fclose(g_sink);
    g_sink = nullptr;
    std::error_code ec;
    const auto old = [&](int i) { return f.path + "." + std::to_string(i); };
    if (f.keep > 0) {
        std::filesystem::remove(old(f.keep), ec);
        // Goes from the oldest down so that each name is free before it is needed: with `keep` 3,
        // ".3" is removed, ".2" becomes ".3", then ".1" becomes ".2". Errors are ignored, since
        // early on some of these files do not exist yet.
        for (int i = f.keep - 1; i >= 1; --i) std::filesystem::rename(old(i), old(i + 1), ec);
        std::filesystem::rename(f.path, old(1), ec);
    } else {
        std::filesystem::remove(f.path, ec);
    }
    g_sink = std::fopen(f.path.c_str(), "a");
    f.size = 0;
    // With g_sink null and g_file empty, write() goes on to stderr and stops counting bytes.
    if (!g_sink) g_file.reset();
}
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

void set_level(Level level) { g_level.store(static_cast<int>(level)); }

void set_sink(std::FILE* sink) {
    std::lock_guard lock(g_sink_mutex);
    if (g_file && g_sink) std::fclose(g_sink);
    g_file.reset();
    g_sink = sink;
}

bool set_file_sink(const std::string& path, std::size_t max_bytes, int keep) {
    std::error_code ec;
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    // Opened before the current sink is touched, so a failure leaves logging as it was.
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f) return false;
    // The file is appended to, so what it already holds counts towards the limit.
    const auto size = std::filesystem::file_size(path, ec);
    std::lock_guard lock(g_sink_mutex);
    if (g_file && g_sink) std::fclose(g_sink);
    g_sink = f;
    g_file = FileSink{path, max_bytes, keep, ec ? 0 : static_cast<std::size_t>(size)};
    return true;
}

void write(Level level, std::string_view component, std::string_view message) {
    if (static_cast<int>(level) < g_level.load()) return;
    std::string line = utcnow_iso();
    line += ' ';
    line += level_name(level);
    line += ' ';
    // Control characters would let a logged value forge or break lines.
    line += escape_controls(component);
    line += ": ";
    // Repairs the UTF-8 first, then escapes; the newline is added afterwards so that it stays a
    // real one.
    line += escape_controls(sanitize_utf8(message));
    line += '\n';
    std::lock_guard lock(g_sink_mutex);
    // With a limit of 1000, a file of 950 bytes and a line of 60 rotate first. An empty file never
    // rotates, so a line longer than the limit is still written, whole.
    if (g_file && g_file->size > 0 && g_file->size + line.size() > g_file->max_bytes) rotate();
    std::FILE* out = g_sink ? g_sink : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    // Tested again because rotate() may have dropped the file.
    if (g_file) g_file->size += line.size();
}

bool Episode::failed(std::string_view reason, Level level) {
    std::unique_lock lock(mutex_);
    // Counts silent repeats too: "busy", "busy", "full" and a success log three lines, the last
    // one naming 3 failed attempts.
    ++failures_;
    if (failing_ && reason == last_reason_) return false;
    const bool first = !failing_;
    failing_ = true;
    last_reason_ = std::string(reason);
    // Released before the write, so file output does not hold up other callers of this episode.
    lock.unlock();
    write(level, component_, what_ + (first ? " failed: " : " still failing, now: ") + std::string(reason));
    return true;
}

void Episode::succeeded() {
    std::unique_lock lock(mutex_);
    if (!failing_) return;
    const long long n = failures_;
    failing_ = false;
    failures_ = 0;
    last_reason_.clear();
    lock.unlock();
    write(Level::Info, component_, what_ + " recovered after " + std::to_string(n) + " failed attempt(s)");
}

bool Episode::failing() const {
    std::lock_guard lock(mutex_);
    return failing_;
}

}  // namespace kestrova::util::log
