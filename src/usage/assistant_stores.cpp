#include "usage/assistant_stores.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>

#include "usage/copilot_log.h"
#include "usage/log_files.h"
#include "util/json_lines.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::usage {
namespace {

namespace fs = std::filesystem;
namespace jsonl = util::jsonl;
namespace ondemand = simdjson::ondemand;

// Bounds on what one look-up reads from folders we do not own.
constexpr int MAX_STORE_FILES = 16;
constexpr int MAX_FOLDERS = 20000;
constexpr std::uintmax_t MAX_SETTINGS_BYTES = 1 << 20;
// A writer holding its lock this long makes the store unreadable for this look-up only.
constexpr int BUSY_TIMEOUT_MS = 250;
// Unix milliseconds outside this are not times an assistant wrote (1990..2200).
constexpr std::int64_t MIN_MS = 631152000000, MAX_MS = 7258118400000;

// A path as an SQLite URI file name: the characters URIs give a meaning to are escaped.
std::string uri_of(const fs::path& path) {
    std::string out = "file:";
    for (unsigned char c : path.string()) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
            static const char* hex = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "?mode=ro";
}

class ReadOnlyDb {
public:
    explicit ReadOnlyDb(const fs::path& path) {
        const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(uri_of(path).c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
            return;
        }
        sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    }
    ~ReadOnlyDb() { sqlite3_close(db_); }
    ReadOnlyDb(const ReadOnlyDb&) = delete;
    ReadOnlyDb& operator=(const ReadOnlyDb&) = delete;
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

class Query {
public:
    Query(sqlite3* db, const char* sql) {
        if (db && sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    ~Query() { sqlite3_finalize(stmt_); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    bool ok() const { return stmt_ != nullptr; }
    void bind(std::string_view text) {
        sqlite3_reset(stmt_);
        sqlite3_bind_text(stmt_, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    bool step() { return stmt_ && sqlite3_step(stmt_) == SQLITE_ROW; }
    std::optional<std::int64_t> integer(int col) const {
        if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::nullopt;
        return sqlite3_column_int64(stmt_, col);
    }
    std::optional<std::string> text(int col) const {
        if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::optional<std::string>(std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))))
                 : std::nullopt;
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

std::optional<std::string> iso_of_ms(std::optional<std::int64_t> ms) {
    if (!ms || *ms < MIN_MS || *ms > MAX_MS) return std::nullopt;
    return util::format_iso_utc(util::TimePoint(std::chrono::milliseconds(*ms)));
}

bool has_table(sqlite3* db, std::string_view name) {
    Query q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!q.ok()) return false;
    q.bind(name);
    return q.step();
}

void widen(std::optional<std::int64_t>& lo, std::optional<std::int64_t>& hi, std::optional<std::int64_t> first,
           std::optional<std::int64_t> last) {
    if (first && (!lo || *first < *lo)) lo = first;
    if (last && (!hi || *last > *hi)) hi = last;
}

// The stores of one stem in the folder, the main one first, channel stores by name.
std::vector<fs::path> store_files(const fs::path& dir, std::string_view stem) {
    std::vector<fs::path> out;
    const std::string main = std::string(stem) + ".db", prefix = std::string(stem) + "-";
    if (detail::is_file(dir / main)) out.push_back(dir / main);
    std::error_code ec;
    std::vector<fs::path> channels;
    fs::directory_iterator it(dir, ec);
    int seen = 0;
    for (const fs::directory_iterator end; !ec && it != end && seen < MAX_FOLDERS; it.increment(ec), ++seen) {
        const std::string name = it->path().filename().string();
        if (name.size() > prefix.size() + 3 && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - 3, 3, ".db") == 0 && detail::is_file(it->path()))
            channels.push_back(it->path());
    }
    std::sort(channels.begin(), channels.end());
    for (auto& c : channels) out.push_back(std::move(c));
    if (out.size() > static_cast<size_t>(MAX_STORE_FILES)) out.resize(MAX_STORE_FILES);
    return out;
}

bool droid_settings_say_exec(const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec || size > MAX_SETTINGS_BYTES || !detail::is_file(file)) return false;
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = util::Json::parse(text, nullptr, false);
    if (!doc.is_object()) return false;
    auto tags = doc.find("tags");
    if (tags == doc.end() || !tags->is_array()) return false;
    return std::any_of(tags->begin(), tags->end(), [](const util::Json& t) {
        return t.is_object() && t.value("name", util::Json(nullptr)) == "exec";
    });
}

}  // namespace

std::map<std::string, ConversationFacts> opencode_store_facts(const fs::path& data_dir, std::string_view stem,
                                                             const std::vector<std::string>& ids) {
    std::map<std::string, ConversationFacts> out;
    if (ids.empty() || data_dir.empty()) return out;
    try {
        for (const auto& file : store_files(data_dir, stem)) {
            ReadOnlyDb db(file);
            if (!db.get() || !has_table(db.get(), "session")) continue;
            Query session(db.get(), "SELECT directory FROM session WHERE id = ?1");
            // Message times: the newer store keeps them in session_message, the older in message.
            Query message(db.get(), has_table(db.get(), "message")
                                        ? "SELECT min(time_created), max(max(time_created, time_updated)) "
                                          "FROM message WHERE session_id = ?1"
                                        : "SELECT NULL, NULL");
            Query v2(db.get(), has_table(db.get(), "session_message")
                                   ? "SELECT min(time_created), max(max(time_created, time_updated)) "
                                     "FROM session_message WHERE session_id = ?1"
                                   : "SELECT NULL, NULL");
            if (!session.ok() || !message.ok() || !v2.ok()) continue;
            for (const auto& id : ids) {
                if (out.count(id)) continue;
                session.bind(id);
                if (!session.step()) continue;
                ConversationFacts facts;
                if (auto dir = session.text(0); dir && !dir->empty() && dir->front() == '/' && util::is_valid_utf8(*dir))
                    facts.folder = *dir;
                std::optional<std::int64_t> lo, hi;
                for (Query* q : {&message, &v2}) {
                    q->bind(id);
                    if (q->step()) widen(lo, hi, q->integer(0), q->integer(1));
                }
                facts.first_activity = iso_of_ms(lo);
                facts.last_activity = iso_of_ms(hi);
                if (!facts.first_activity || !facts.last_activity) facts.first_activity = facts.last_activity = std::nullopt;
                out.emplace(id, std::move(facts));
            }
        }
    } catch (const std::exception&) {
        // Facts found so far stand; the rest are unknown.
    }
    return out;
}

std::optional<ConversationFacts> droid_facts(const fs::path& sessions_dir, std::string_view id) {
    if (!detail::is_safe_name(id) || sessions_dir.empty()) return std::nullopt;
    try {
        const std::string name(id);
        fs::path log;
        std::error_code ec;
        fs::directory_iterator it(sessions_dir, ec);
        int seen = 0;
        for (const fs::directory_iterator end; !ec && it != end && seen < MAX_FOLDERS; it.increment(ec), ++seen) {
            std::error_code type_ec;
            if (!it->is_directory(type_ec)) continue;
            if (detail::is_file(it->path() / (name + ".jsonl"))) {
                log = it->path() / (name + ".jsonl");
                break;
            }
        }
        if (log.empty()) return std::nullopt;

        ConversationFacts facts;
        std::optional<std::string> first, last;
        jsonl::LineReader reader(log);
        jsonl::LineParser parser;
        std::string_view text;
        while (reader.next(text)) {
            ondemand::object obj;
            if (!parser.parse(text, obj)) continue;
            std::optional<std::string_view> type, stamp, cwd, role;
            bool ok = jsonl::for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
                if (jsonl::eq(key, "type")) type = jsonl::read_string(v);
                else if (jsonl::eq(key, "timestamp")) stamp = jsonl::read_string(v);
                else if (jsonl::eq(key, "cwd")) cwd = jsonl::read_string(v);
                else if (jsonl::eq(key, "message") && jsonl::kind_of(v) == jsonl::Kind::Object) {
                    ondemand::object m;
                    if (v.get_object().get(m)) return false;
                    // Only the role; the content is skipped unread.
                    return jsonl::for_each_field(m, [&](std::string_view mk, ondemand::value& mv) {
                        if (jsonl::eq(mk, "role")) role = jsonl::read_string(mv);
                        return true;
                    });
                }
                return true;
            });
            if (!ok || !parser.finished() || !type) continue;
            if (*type == "session_start") {
                if (cwd && !cwd->empty() && cwd->front() == '/' && util::is_valid_utf8(*cwd) && !facts.folder)
                    facts.folder = std::string(*cwd);
            } else if (*type == "message" && stamp && util::parse_instant(*stamp)) {
                if (!first || *stamp < *first) first = std::string(*stamp);
                if (!last || *stamp > *last) last = std::string(*stamp);
                if (role == "assistant") ++facts.requests;
            }
        }
        facts.first_activity = first;
        facts.last_activity = last;
        facts.exec = droid_settings_say_exec(log.parent_path() / (name + ".settings.json"));
        return facts;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool has_store_activity(std::optional<std::string_view> slug) {
    return slug == "opencode" || slug == "kilo" || slug == "droid" || slug == "copilot";
}

std::vector<UsageEntry> with_store_activity(const config::Settings& s, std::string_view slug,
                                            std::vector<UsageEntry> entries) {
    if (!has_store_activity(slug)) return entries;
    auto write = [](UsageEntry& e, const ConversationFacts& f) {
        e["firstActivity"] = f.first_activity ? util::Json(*f.first_activity) : util::Json(nullptr);
        e["lastActivity"] = f.last_activity ? util::Json(*f.last_activity) : util::Json(nullptr);
        e["projectPath"] = f.folder ? util::Json(*f.folder) : util::Json(nullptr);
    };
    std::vector<UsageEntry> out;
    if (slug == "copilot") {
        for (auto& e : entries) {
            auto id = entry_id(e);
            std::optional<UsageEntry> own;
            if (id && detail::is_safe_name(*id)) {
                try {
                    own = detail::copilot_session(fs::path(s.COPILOT_SESSION_STATE_DIR) / *id);
                } catch (const std::exception&) {
                }
            }
            if (own) {
                e["firstActivity"] = (*own)["firstActivity"];
                e["lastActivity"] = (*own)["lastActivity"];
                e["projectPath"] = (*own)["projectPath"];
            } else if (auto p = e.find("projectPath"); p != e.end() && !(p->is_string() && !p->get_ref<const std::string&>().empty() &&
                                                                          p->get_ref<const std::string&>().front() == '/')) {
                // The usage tool names the assistant here ("GitHub Copilot CLI"), not a folder.
                e["projectPath"] = nullptr;
            }
            out.push_back(std::move(e));
        }
        return out;
    }
    if (slug == "droid") {
        for (auto& e : entries) {
            auto id = entry_id(e);
            auto facts = id ? droid_facts(s.DROID_SESSIONS_DIR, *id) : std::nullopt;
            if (facts && facts->requests == 0) continue;  // it asked nothing, so it cost nothing
            write(e, facts.value_or(ConversationFacts{}));
            e["droidExec"] = facts ? util::Json(facts->exec) : util::Json(nullptr);
            out.push_back(std::move(e));
        }
        return out;
    }
    std::vector<std::string> ids;
    for (const auto& e : entries)
        if (auto id = entry_id(e)) ids.push_back(*id);
    const auto facts = opencode_store_facts(slug == "kilo" ? s.KILO_DATA_DIR : s.OPENCODE_DATA_DIR, slug, ids);
    for (auto& e : entries) {
        auto id = entry_id(e);
        auto f = id ? facts.find(*id) : facts.end();
        write(e, f == facts.end() ? ConversationFacts{} : f->second);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace kestrova::usage
