#include "detection/detectors/browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "util/bounds.h"
#include "util/crypto.h"
#include "util/time.h"

namespace kestrova::detection {

namespace fs = std::filesystem;

namespace {

bool is_integer_column(std::string_view key) { return key.starts_with("tokens_") || key == "messages"; }

// The value as the column of `key` holds it, or null when it is of another kind (a list where
// a number goes, a fraction where a count goes): such a value is dropped, never written.
util::Json column_value(std::string_view key, const util::Json& v) {
    if (key == "models") {
        if (v.is_string()) return v;
        // Several model names, as every other session holds them: joined with ",".
        if (v.is_array() && !v.empty() && std::all_of(v.begin(), v.end(), [](const auto& m) { return m.is_string(); })) {
            std::string joined;
            for (const auto& m : v) joined += (joined.empty() ? "" : ",") + m.get<std::string>();
            return joined;
        }
        return nullptr;
    }
    if (key == "tier") return v.is_string() ? v : util::Json(nullptr);
    // Figures past the shared bounds are dropped like any value of the wrong kind.
    if (is_integer_column(key)) {
        auto n = util::bounded_tokens(v);
        return n ? util::Json(*n) : util::Json(nullptr);
    }
    // The two amounts in US dollars.
    auto usd = util::bounded_cost(v);
    return usd ? util::Json(*usd) : util::Json(nullptr);
}

std::optional<std::string> text_of(const util::Json& report, const char* key) {
    auto it = report.find(key);
    if (it == report.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

util::Json text_or_null(const util::Json& report, const char* key) {
    auto t = text_of(report, key);
    return t ? util::Json(*t) : util::Json(nullptr);
}

// The report's own stamp when it is one the store can subtract from an end stamp (ISO 8601
// with its offset); otherwise the time of reading.
std::string stamp_of(const util::Json& report) {
    auto t = text_of(report, "timestamp");
    if (t && !t->empty())
        if (auto at = util::parse_instant(*t, util::IsoRules{util::NoOffset::Reject, false});
            at && util::epoch_in_bounds(util::to_epoch_seconds(*at)))
            return *t;
    return util::utcnow_iso();
}

constexpr std::size_t MAX_REPORT_BYTES = 1024 * 1024;

// What identifies a report file that could not be deleted, so it is read once.
std::string file_key(const std::string& name, const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return name;
    return name + "\n" + std::to_string(st.st_size) + "\n" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + "\n" + std::to_string(st.st_ino);
}

// The whole of a regular file, opened without following a link or waiting on a pipe;
// nullopt when it is not one or cannot be read.
std::optional<std::string> read_regular(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    // A report is a few hundred bytes; the host's own frames stop at the same bound.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= MAX_REPORT_BYTES) {
        std::string text;
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= MAX_REPORT_BYTES)
            text.append(buf, static_cast<size_t>(n));
        if (n == 0 && text.size() <= MAX_REPORT_BYTES) out = std::move(text);
    }
    ::close(fd);
    return out;
}

}  // namespace

BrowserDetector::BrowserDetector(const config::Settings& settings, std::optional<std::string> spool,
                                 std::optional<std::string> adapters_path)
    : spool_(spool ? *spool : settings.BROWSER_SPOOL_DIR),
      adapters_path_(adapters_path ? *adapters_path : settings.BROWSER_ADAPTERS_PATH) {}

void BrowserDetector::start() {
    known_tools_ = load_known_tools(adapters_path_);
    std::error_code ec;
    fs::create_directories(spool_, ec);
    started_ = true;
}

bool BrowserDetector::health() const {
    std::error_code ec;
    return started_ && fs::is_directory(spool_, ec) && !known_tools_.empty();
}

std::set<std::string> BrowserDetector::load_known_tools(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto doc = util::parse_json(text).value_or(util::Json::value_t::discarded);
    if (doc.is_discarded() || !doc.is_object()) return {};
    auto adapters = doc.find("adapters");
    if (adapters == doc.end() || !adapters->is_array()) return {};
    std::set<std::string> tools;
    for (const auto& a : *adapters) {
        if (!a.is_object()) continue;
        auto tool = a.find("tool");
        if (tool != a.end() && tool->is_string() && !tool->get<std::string>().empty()) tools.insert(tool->get<std::string>());
    }
    return tools;
}

std::int64_t BrowserDetector::synthetic_pid(std::string_view external_id) {
    auto d = util::sha1(external_id);
    std::uint32_t v = std::uint32_t(d[0]) << 24 | std::uint32_t(d[1]) << 16 | std::uint32_t(d[2]) << 8 | d[3];
    return static_cast<std::int64_t>(v & 0x7FFFFFFFu);
}

util::Json BrowserDetector::usage_from_metadata(const util::Json& metadata) {
    util::Json out = util::Json::object();
    out["enrichment_status"] = "browser";
    out["enrichment_source"] = "extension";
    if (!metadata.is_object()) return out;
    for (std::string_view key : USAGE_KEYS) {
        auto it = metadata.find(key);
        if (it == metadata.end() || it->is_null()) continue;
        if (auto v = column_value(key, *it); !v.is_null()) out[std::string(key)] = std::move(v);
    }
    if (auto it = metadata.find("tier"); it != metadata.end() && !it->is_null())
        if (auto v = column_value("tier", *it); !v.is_null()) out["tier"] = std::move(v);
    return out;
}

std::vector<Event> BrowserDetector::emit(const Snapshot&) {
    std::vector<Event> events;
    std::error_code ec;
    if (!fs::is_directory(spool_, ec)) return events;
    std::vector<std::string> names;
    for (fs::directory_iterator it(spool_, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() > 5 && name.ends_with(".json")) names.push_back(std::move(name));
    }
    // Byte order of UTF-8 names is code-point order: the order the writer made them in.
    std::sort(names.begin(), names.end());
    std::set<std::string> still_there;
    for (const auto& name : names) {
        fs::path path = fs::path(spool_) / name;
        auto st = fs::symlink_status(path, ec);
        if (ec || fs::is_directory(st)) continue;
        if (!fs::is_regular_file(st)) {
            // A link or a pipe is never opened: it could point anywhere or block the poll.
            fs::remove(path, ec);
            continue;
        }
        const std::string key = file_key(name, path);
        if (unremovable_.count(key)) {
            still_there.insert(key);
            continue;
        }
        auto text = read_regular(path);
        if (!fs::remove(path, ec) && fs::exists(fs::symlink_status(path, ec))) {
            // Read once: a report that stays would start its session again at every poll.
            unremovable_.insert(key);
            still_there.insert(key);
        }
        if (!text) continue;
        auto report = util::parse_json(*text).value_or(util::Json::value_t::discarded);
        if (report.is_discarded() || !report.is_object()) continue;
        if (auto event = convert(report)) events.push_back(std::move(*event));
    }
    std::erase_if(unremovable_, [&](const std::string& k) { return !still_there.count(k); });
    return events;
}

std::optional<Event> BrowserDetector::convert(const util::Json& report) {
    auto kind = text_of(report, "event").value_or("");
    auto tool = text_of(report, "tool");
    auto external_id = text_of(report, "external_id");
    const bool known = tool && known_tools_.count(*tool) && external_id && !external_id->empty();
    if (kind == "usage_update") {
        if (!known) return std::nullopt;
        util::Json update = util::Json::object();
        update["tool"] = *tool;
        update["external_id"] = *external_id;
        const util::Json fields = usage_from_metadata(report);
        for (auto it = fields.begin(); it != fields.end(); ++it) update[it.key()] = it.value();
        update["enrichment_status"] = "live";
        escape_controls_in(update);
        usage_updates_.push_back(std::move(update));
        return std::nullopt;
    }
    if ((kind != "session_started" && kind != "session_ended") || !known) return std::nullopt;

    util::Json metadata = util::Json::object();
    metadata["pid"] = synthetic_pid(*external_id);
    metadata["external_id"] = *external_id;
    if (kind == "session_started") {
        auto host = text_of(report, "host");
        metadata["repo"] = text_or_null(report, "host");
        metadata["terminal"] = text_or_null(report, "browser");
        metadata["command"] = host && !host->empty() ? *tool + " @ " + *host : *tool;
        metadata["tier"] = text_or_null(report, "tier");
        escape_controls_in(metadata);
        return Event(*tool, EventType::SESSION_STARTED, "browser", std::move(metadata), stamp_of(report));
    }
    for (std::string_view key : USAGE_KEYS)
        if (auto it = report.find(key); it != report.end()) metadata[std::string(key)] = *it;
    if (auto it = report.find("tier"); it != report.end()) metadata["tier"] = *it;
    escape_controls_in(metadata);
    return Event(*tool, EventType::SESSION_ENDED, "browser", std::move(metadata), stamp_of(report));
}

std::vector<util::Json> BrowserDetector::drain_usage_updates() {
    std::vector<util::Json> out;
    out.swap(usage_updates_);
    return out;
}

}  // namespace kestrova::detection
