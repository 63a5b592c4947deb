/*
 * Publishes a log sweep's progress as a small JSON file beside the database and turns it back into
 * a percentage. The writer replaces the file as it goes and clears it at the end; a reader trusts
 * it only while it is recent and the process it names still exists. An empty path, as for an
 * in-memory database, turns all of this off.
 */
#include "usage/sweep_progress.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "util/files.h"
#include "util/json_text.h"

namespace kestrova::usage {
namespace fs = std::filesystem;

namespace {

// A sweep writes at least this often while it reads (a tool's run of a large history included).
constexpr auto STALE_AFTER = std::chrono::minutes(10);

}  // namespace

int SweepProgress::percent() const {
    // Avoids a division by zero. Otherwise the result rounds down: 3 of 8 gives 37, and 8 of 8 is
    // capped to 99.
    if (total == 0) return 0;
    return static_cast<int>(std::min<std::uint64_t>(99, read * 100 / total));
}

std::string sweep_progress_path(const config::Settings& s) {
    if (s.DB_PATH.empty() || s.DB_PATH == ":memory:") return "";
    return (fs::path(s.DB_PATH).parent_path() / "sweep-progress.json").string();
}

void write_sweep_progress(const std::string& path, const SweepProgress& p) {
    if (path.empty()) return;
    // The reader needs all three numbers. The pid is written from a signed type but parses back as
    // unsigned, having no minus sign.
    util::replace_file(path, util::json_text(util::Json{{"pid", static_cast<std::int64_t>(::getpid())},
                                                        {"read", p.read},
                                                        {"total", p.total}}));
}

void clear_sweep_progress(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing.
    fs::remove(path, ec);
}

std::optional<int> first_sweep_percent(const config::Settings& s) {
    const std::string path = sweep_progress_path(s);
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    if (ec || fs::file_time_type::clock::now() - written > STALE_AFTER) return std::nullopt;
    std::ifstream in(path);
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cut to what was read; an unopened file leaves empty text, which fails to parse.
    text.resize(static_cast<std::size_t>(in.gcount()));
    const auto doc = util::parse_json(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto number = [&](const char* key) -> std::optional<std::uint64_t> {
        auto it = doc->find(key);
        if (it == doc->end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    const auto pid = number("pid"), read = number("read"), total = number("total");
    // For kill(), 0 means the caller's own process group and negative values mean other groups, so
    // the pid must stay positive after the cast.
    if (!pid || !read || !total || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
    // Signal 0 only tests for existence; EPERM means the process exists under another user.
    if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno != EPERM) return std::nullopt;
    return SweepProgress{*read, *total}.percent();
}

}  // namespace kestrova::usage
