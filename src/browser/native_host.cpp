#include "browser/native_host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "util/bounds.h"
#include "util/time.h"

namespace kestrova::browser {

namespace fs = std::filesystem;

namespace {

enum class Kind { Text, Count, Amount, Models };

struct Key {
    const char* name;
    Kind kind;
};

// The keys a report may carry, in the order they are written.
constexpr std::array<Key, 16> KEYS = {{
    {"event", Kind::Text},           {"tool", Kind::Text},
    {"external_id", Kind::Text},     {"timestamp", Kind::Text},
    {"host", Kind::Text},            {"browser", Kind::Text},
    {"tier", Kind::Text},            {"tokens_input", Kind::Count},
    {"tokens_output", Kind::Count},  {"tokens_cache_read", Kind::Count},
    {"tokens_cache_creation", Kind::Count}, {"tokens_total", Kind::Count},
    {"cost_usd", Kind::Amount},      {"messages", Kind::Count},
    {"api_equivalent_usd", Kind::Amount}, {"models", Kind::Models},
}};

bool of_kind(const util::Json& v, Kind kind) {
    if (v.is_null()) return true;  // "not reported"
    switch (kind) {
        case Kind::Text: return v.is_string();
        case Kind::Count: return v.is_number_integer() && util::bounded_tokens(v).has_value();
        case Kind::Amount: return util::bounded_cost(v).has_value();
        case Kind::Models:
            if (v.is_string()) return true;
            if (!v.is_array()) return false;
            for (const auto& m : v)
                if (!m.is_string()) return false;
            return true;
    }
    return false;
}

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Text: return "text";
        case Kind::Count: return "a whole number from 0 to 1000000000000";
        case Kind::Amount: return "a number from 0 to 1000000";
        case Kind::Models: return "text or a list of texts";
    }
    return "";
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// How many bytes were read: `size` unless the input ended or failed first.
std::size_t read_up_to(int fd, char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

bool answer(int fd, const util::Json& body) {
    std::string text = body.dump();
    std::uint32_t length = static_cast<std::uint32_t>(text.size());
    char header[4];
    std::memcpy(header, &length, 4);  // native byte order, as the browser reads it
    return write_all(fd, header, 4) && write_all(fd, text.data(), text.size());
}

util::Json failure(const std::string& error) { return util::Json{{"ok", false}, {"error", error}}; }

// Temporary names are unique per process; this keeps them apart between writers of one process.
std::atomic<std::uint64_t> temp_counter{0};

std::uint64_t now_micros() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

CheckedReport check_report(std::string_view message) {
    auto doc = util::parse_json(message).value_or(util::Json::value_t::discarded);
    if (doc.is_discarded()) return {std::nullopt, "not valid UTF-8 JSON"};
    if (!doc.is_object()) return {std::nullopt, "a report must be a JSON object"};
    auto event = doc.find("event");
    if (event == doc.end() || !event->is_string() ||
        (*event != "session_started" && *event != "session_ended" && *event != "usage_update"))
        return {std::nullopt, "\"event\" must be \"session_started\", \"session_ended\" or \"usage_update\""};
    for (const char* key : {"tool", "external_id"}) {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string() || it->get<std::string>().empty())
            return {std::nullopt, std::string("\"") + key + "\" must be non-empty text"};
    }
    util::Json out = util::Json::object();
    auto keep = [&](const Key& key) -> bool {
        auto it = doc.find(key.name);
        if (it == doc.end()) return true;
        if (!of_kind(*it, key.kind)) return false;
        out[key.name] = *it;
        return true;
    };
    for (const Key& key : KEYS)
        if (!keep(key)) return {std::nullopt, std::string("\"") + key.name + "\" must be " + kind_name(key.kind)};
    // A stamp that reads as a moment must be one of years 1970 to 9999.
    if (auto t = doc.find("timestamp"); t != doc.end() && t->is_string())
        if (auto at = util::parse_instant(t->get<std::string>()); at && !util::epoch_in_bounds(util::to_epoch_seconds(*at)))
            return {std::nullopt, "\"timestamp\" must be within the years 1970 to 9999"};
    return {std::move(out), {}};
}

SpoolWriter::SpoolWriter(std::string folder) : folder_(std::move(folder)) {}

SpoolWriter::~SpoolWriter() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SpoolWriter::open_lock() {
    if (lock_fd_ >= 0) return;
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) throw std::runtime_error("cannot create the spool folder: " + ec.message());
    // The lock file also holds the last name given out, so names keep rising even when the
    // clock steps back. Its name does not end in ".json": the detector never reads it.
    lock_fd_ = ::open((folder_ + "/.spool.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) throw std::runtime_error(errno_text("cannot open the spool lock"));
}

std::string SpoolWriter::write(const util::Json& report) {
    open_lock();
    const std::string text = report.dump();
    // Written and flushed under a name the detector ignores, then renamed whole.
    const std::string temp = folder_ + "/.incoming-" + std::to_string(::getpid()) + "-" + std::to_string(++temp_counter) + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error(errno_text("cannot create a spool file"));
    bool ok = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    int saved = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(temp.c_str());
        errno = saved;
        throw std::runtime_error(errno_text("cannot write a spool file"));
    }

    // One name at a time across every host: take the next number, rename, record it.
    while (::flock(lock_fd_, LOCK_EX) != 0)
        if (errno != EINTR) {
            ::unlink(temp.c_str());
            throw std::runtime_error(errno_text("cannot lock the spool"));
        }
    char last_text[32] = {};
    ssize_t n = ::pread(lock_fd_, last_text, sizeof last_text - 1, 0);
    std::uint64_t last = n > 0 ? std::strtoull(last_text, nullptr, 10) : 0;
    std::uint64_t next = std::max(last + 1, now_micros());
    char name[40];
    std::snprintf(name, sizeof name, "%020llu.json", static_cast<unsigned long long>(next));
    std::string final_path = folder_ + "/" + name;
    bool renamed = ::rename(temp.c_str(), final_path.c_str()) == 0;
    saved = errno;
    if (renamed) {
        char record[32];
        int len = std::snprintf(record, sizeof record, "%020llu\n", static_cast<unsigned long long>(next));
        if (::pwrite(lock_fd_, record, static_cast<std::size_t>(len), 0) != len) {
            // The clock still orders the next names; nothing written is lost.
        }
    }
    ::flock(lock_fd_, LOCK_UN);
    if (!renamed) {
        ::unlink(temp.c_str());
        errno = saved;
        throw std::runtime_error(errno_text("cannot place a spool file"));
    }
    return name;
}

int run_host(int in_fd, int out_fd, const std::string& spool_folder) {
    SpoolWriter writer(spool_folder);
    std::string body;
    for (;;) {
        char header[4];
        std::size_t got = read_up_to(in_fd, header, 4);
        if (got == 0) return 0;  // the browser closed the port
        if (got < 4) {
            answer(out_fd, failure("incomplete message length"));
            return 1;
        }
        std::uint32_t length = 0;
        std::memcpy(&length, header, 4);
        if (length > MAX_MESSAGE_BYTES) {
            answer(out_fd, failure("message longer than 1 MiB"));
            return 1;
        }
        body.resize(length);
        if (read_up_to(in_fd, body.data(), length) < length) {
            answer(out_fd, failure("message cut short"));
            return 1;
        }
        auto checked = check_report(body);
        util::Json reply;
        if (!checked.report) {
            reply = failure(checked.error);
        } else {
            try {
                writer.write(*checked.report);
                reply = util::Json{{"ok", true}};
            } catch (const std::exception& e) {
                reply = failure(e.what());
            }
        }
        if (!answer(out_fd, reply)) return 1;  // nobody listens any more
    }
}

}  // namespace kestrova::browser
