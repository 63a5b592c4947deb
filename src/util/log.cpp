#include "util/log.h"

#include <atomic>

#include "util/text.h"
#include "util/time.h"

namespace kestrova::util::log {

namespace {
std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_sink_mutex;
std::FILE* g_sink = nullptr;  // guarded by g_sink_mutex; nullptr means stderr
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
    g_sink = sink;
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
    line += escape_controls(sanitize_utf8(message));
    line += '\n';
    std::lock_guard lock(g_sink_mutex);
    std::FILE* out = g_sink ? g_sink : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

bool Episode::failed(std::string_view reason, Level level) {
    std::unique_lock lock(mutex_);
    ++failures_;
    if (failing_ && reason == last_reason_) return false;
    const bool first = !failing_;
    failing_ = true;
    last_reason_ = std::string(reason);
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
