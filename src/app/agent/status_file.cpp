#include "app/agent/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process_table.h"
#include "util/json_text.h"
#include "util/log.h"

namespace kestrova::app::agent {

std::filesystem::path status_file_path(const config::Settings& s) {
    return std::filesystem::path(s.DB_PATH).parent_path() / "agent-status.json";
}

namespace {

// The file keeps this size and is overwritten in place: its blocks are allocated once, so a
// full disk, the very thing it may have to tell, does not keep it from being written.
constexpr std::size_t FILE_BYTES = 4096;
constexpr std::size_t LINE_BYTES = 1000;

}  // namespace

void write_status_file(const std::filesystem::path& path, const std::vector<std::string>& lines) {
    static util::log::Episode episode("agent", "writing " + path.filename().string());
    const auto pid = static_cast<std::int64_t>(::getpid());
    if (lines.empty()) {
        // A second agent on the same database may have written it since: then it is its.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        auto doc = util::parse_json(text.str());
        if (doc && util::member(*doc, "pid") == pid) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
        return;
    }
    util::Json shown = util::Json::array();
    for (const auto& l : lines) shown.push_back(l.size() > LINE_BYTES ? l.substr(0, LINE_BYTES) : l);
    std::string text = util::json_text(util::Json{
        {"pid", pid}, {"start", platform::process_start_ticks(pid).value_or(0)}, {"lines", std::move(shown)}});
    text.resize(FILE_BYTES, ' ');
    text.back() = '\n';
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    const bool ok = fd >= 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (ok)
        episode.succeeded();
    else
        episode.failed(std::strerror(error));
}

std::optional<std::vector<std::string>> read_live_status(const std::filesystem::path& path) {
    std::optional<util::Json> doc;
    // A read that meets a write half done is tried again.
    for (int attempt = 0; attempt < 3 && !doc; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        doc = util::parse_json(text.str());
    }
    if (!doc) return std::nullopt;
    const auto& pid = util::member(*doc, "pid");
    const auto& start = util::member(*doc, "start");
    const auto& lines = util::member(*doc, "lines");
    if (!pid.is_number_integer() || !start.is_number_unsigned() || !lines.is_array()) return std::nullopt;
    const auto ticks = platform::process_start_ticks(pid.get<std::int64_t>());
    if (!ticks || *ticks != start.get<std::uint64_t>()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.is_string()) out.push_back(l.get<std::string>());
    return out;
}

}  // namespace kestrova::app::agent
