// One small logging facility: levelled lines to one sink (standard error by default; the agent
// points it at a file). Messages must never hold secrets, prompt text or raw command lines.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrova::util::log {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3 };

std::string_view level_name(Level level);

// Lines below `level` are dropped. Default: Info.
void set_level(Level level);
// Where lines go; nullptr restores standard error. The stream is not owned.
void set_sink(std::FILE* sink);

// Lines go to the file at `path` (made if missing, appended to). When a line would take the file
// past `max_bytes`, the file is first renamed to "<path>.1" (an older "<path>.1" to "<path>.2", and so on, up to
// `keep` old files; the oldest is dropped) and a new file begun. False, with the sink unchanged,
// when the file cannot be opened. set_sink() and set_level() still apply; set_sink() ends the
// file sink.
bool set_file_sink(const std::string& path, std::size_t max_bytes, int keep);

// "2026-07-15T10:02:31.5+00:00 WARNING engine: poll failed: ..." followed by a newline.
void write(Level level, std::string_view component, std::string_view message);

inline void debug(std::string_view component, std::string_view message) { write(Level::Debug, component, message); }
inline void info(std::string_view component, std::string_view message) { write(Level::Info, component, message); }
inline void warning(std::string_view component, std::string_view message) { write(Level::Warning, component, message); }
inline void error(std::string_view component, std::string_view message) { write(Level::Error, component, message); }

// A failure that may repeat every poll: logged once when it starts (and once more if its
// text changes), and once when it clears, instead of once per attempt. Thread-safe.
class Episode {
public:
    Episode(std::string component, std::string what) : component_(std::move(component)), what_(std::move(what)) {}
    // Records one failed attempt; returns true when this call logged.
    bool failed(std::string_view reason, Level level = Level::Warning);
    // Records a success; logs "recovered" when an episode was open.
    void succeeded();
    bool failing() const;

private:
    const std::string component_;
    const std::string what_;
    mutable std::mutex mutex_;
    bool failing_ = false;        // guarded by mutex_
    std::string last_reason_;     // guarded by mutex_
    long long failures_ = 0;      // guarded by mutex_; attempts in the open episode
};

}  // namespace kestrova::util::log
