/*
 * Reads the assistants' conversation logs to learn which surface made a conversation, where it ran
 * and when it was active, and filters usage entries by that surface. Codex lookups go through the
 * rollout files found for an id: most facts come from the first line, while activity in a date
 * range needs a scan of the lines. Claude lookups scan the conversation's files until a usable
 * value turns up. The filters ask these lookups about each entry that has an id, and a map made
 * for the call remembers misses as well as hits.
 */
#include "usage/surfaces.h"

#include "detection/terminal.h"
#include "util/json_lines.h"
#include "usage/log_files.h"
#include "usage/usage_slice.h"
#include "util/time.h"

namespace kestrova::usage {
namespace {

namespace fs = std::filesystem;
namespace jsonl = util::jsonl;
namespace ondemand = simdjson::ondemand;

// The file's first line as a JSON object; nullopt when the file cannot be read or the line is
// not one valid object.
std::optional<util::Json> first_line_object(const fs::path& file) {
    jsonl::LineReader reader(file);
    std::string_view line;
    // A nonzero passed_over() gives up too, so that a later line is not mistaken for the first.
    if (!reader.next(line) || reader.passed_over() > 0) return std::nullopt;
    // A failed parse becomes a discarded value, so the next test covers both bad JSON and valid
    // JSON of another kind, such as an array.
    auto doc = util::parse_json(line).value_or(util::Json::value_t::discarded);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

std::optional<std::string> column_text(const recording::SessionRow& row, std::string_view column) {
    if (!row.has(column)) return std::nullopt;
    return row.text(column);
}

}  // namespace

std::vector<fs::path> codex_rollout_candidates(const config::Settings& s, std::string_view id) {
    return detail::codex_rollout_candidates(s, id);
}

// A candidate whose first line is unreadable or has no string timestamp hands over to the next
// one.
std::optional<std::string> codex_rollout_started(const config::Settings& s, std::string_view id) {
    for (const auto& file : detail::codex_rollout_candidates(s, id)) {
        auto first = first_line_object(file);
        if (!first) continue;
        auto it = first->find("timestamp");
        if (it != first->end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> codex_first_activity_in(const config::Settings& s, std::string_view id,
                                                   std::string_view since, std::string_view until) {
    // The range test below compares dates as text, which means nothing for other strings, so bad
    // bounds end here before a file is opened.
    if (!util::is_date(since) || !util::is_date(until)) return std::nullopt;
    jsonl::LineParser parser;
    for (const auto& file : detail::codex_rollout_candidates(s, id)) {
        jsonl::LineReader reader(file);
        if (!reader.is_open()) continue;
        std::string_view text;
        while (reader.next(text)) {
            // A cheap substring test spares the parser lines that cannot match. The text may also
            // sit in a nested field, so the parsed keys still decide.
            if (!jsonl::contains(text, "\"timestamp\"")) continue;
            ondemand::object obj;
            if (!parser.parse(text, obj)) continue;
            std::optional<std::string> timestamp;
            bool ok = jsonl::for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
                if (key == "timestamp") {
                    // Copied, because a simdjson string view does not outlive the parser's work on
                    // this line. With duplicate keys the last one wins, as the walk never stops
                    // early.
                    auto t = jsonl::read_string(v);
                    timestamp = t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
                }
                return true;
            });
            // On-demand parsing finds errors only as it walks, so a value already read counts only
            // once the whole line has proved valid.
            if (!ok || !parser.finished() || !timestamp) continue;
            auto date = local_date(std::string_view(*timestamp));
            // With since 2025-03-01 and until 2025-03-02, a line whose local date is 2025-03-01
            // matches and one of 2025-03-02 does not. The first match in file order is returned,
            // even if a later line holds an earlier time.
            if (date && *date >= since && *date < until) return timestamp;
        }
    }
    return std::nullopt;
}

util::Json read_codex_rollout_meta(const config::Settings& s, std::string_view id) {
    for (const auto& file : detail::codex_rollout_candidates(s, id)) {
        auto first = first_line_object(file);
        if (!first) continue;
        auto it = first->find("payload");
        // A valid first line without a payload ends the search, while a payload that is not an
        // object lets the next candidate try. Either way callers receive an object they can search
        // without a type check.
        if (it == first->end()) return util::Json::object();
        if (it->is_object()) return *it;
    }
    return util::Json::object();
}

std::optional<std::string> codex_originator(const config::Settings& s, std::string_view id, OriginatorCache& cache) {
    if (auto hit = cache.find(id); hit != cache.end()) return hit->second;
    std::optional<std::string> originator;
    auto meta = read_codex_rollout_meta(s, id);
    if (auto it = meta.find("originator"); it != meta.end() && it->is_string()) originator = it->get<std::string>();
    // A miss is stored as well, so a conversation that names no originator is not read again
    // through this cache.
    cache.emplace(std::string(id), originator);
    return originator;
}

std::optional<std::string> codex_repo(const config::Settings& s, std::optional<std::string_view> id) {
    if (!id || id->empty()) return std::nullopt;
    auto meta = read_codex_rollout_meta(s, *id);
    auto it = meta.find("cwd");
    if (it == meta.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<UsageEntry> filter_codex_by_surface(const config::Settings& s, const std::vector<UsageEntry>& entries,
                                                const detection::BaseDetector* detector) {
    // Stays empty without a detector or when the detector names no originator; the exclusion rule
    // below then replaces the exact match.
    std::optional<std::string> wanted;
    if (detector) {
        if (auto o = detector->codex_originator()) wanted = std::string(*o);
    }
    OriginatorCache cache;
    std::vector<UsageEntry> out;
    for (const auto& entry : entries) {
        std::optional<std::string> originator;
        if (auto id = entry_id(entry)) originator = codex_originator(s, *id, cache);
        // An entry without an id or originator is dropped when a particular originator is wanted
        // and kept otherwise. With none wanted, "Codex Desktop" is dropped and a name outside the
        // set passes.
        bool keep = wanted ? originator == wanted
                           : !(originator && CODEX_NON_CLI_ORIGINATORS.count(*originator) > 0);
        if (keep) out.push_back(entry);
    }
    return out;
}

std::optional<std::string> claude_surface(const config::Settings& s, std::string_view id, SurfaceCache& cache) {
    if (auto hit = cache.find(id); hit != cache.end()) return hit->second;
    std::optional<std::string> surface;
    jsonl::LineParser parser;
    for (const auto& file : detail::claude_conversation_files(s, id)) {
        jsonl::LineReader reader(file);
        std::string_view text;
        // Testing surface before next() stops the reading at the line that settled it; the break
        // below then skips the remaining files.
        while (!surface && reader.next(text)) {
            if (!jsonl::contains(text, "\"entrypoint\"")) continue;
            ondemand::object obj;
            if (!parser.parse(text, obj)) continue;
            std::string entrypoint;
            bool ok = jsonl::for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
                if (key == "entrypoint") entrypoint = std::string(jsonl::read_string(v).value_or(std::string_view{}));
                return true;
            });
            // An empty string stands for a missing or non-string entrypoint; such a line decides
            // nothing and the scan goes on.
            if (!ok || !parser.finished() || entrypoint.empty()) continue;
            // The match is by substring: "claude-desktop" gives "desktop", and nonempty text
            // without that word gives "cli".
            surface = entrypoint.find("desktop") != std::string::npos ? "desktop" : "cli";
        }
        if (surface) break;
    }
    cache.emplace(std::string(id), surface);
    return surface;
}

std::optional<std::string> claude_cwd(const config::Settings& s, std::string_view id) {
    jsonl::LineParser parser;
    for (const auto& file : detail::claude_conversation_files(s, id)) {
        jsonl::LineReader reader(file);
        std::string_view text;
        while (reader.next(text)) {
            if (!jsonl::contains(text, "\"cwd\"")) continue;
            ondemand::object obj;
            if (!parser.parse(text, obj)) continue;
            std::string cwd;
            bool ok = jsonl::for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
                if (key == "cwd") cwd = std::string(jsonl::read_string(v).value_or(std::string_view{}));
                return true;
            });
            // A relative path does not end the search, so a returned folder is always absolute.
            if (ok && parser.finished() && !cwd.empty() && cwd.front() == '/') return cwd;
        }
    }
    return std::nullopt;
}

std::vector<UsageEntry> filter_claude_by_surface(const config::Settings& s, const std::vector<UsageEntry>& entries,
                                                 const recording::SessionRow& session) {
    SurfaceCache cache;
    // The lambda refers to the local cache, which outlives this call, so entries that share an id
    // cost one lookup in the logs.
    return filter_claude_by_surface(entries, session, [&](std::string_view id) { return claude_surface(s, id, cache); });
}

std::vector<UsageEntry> filter_claude_by_surface(const std::vector<UsageEntry>& entries,
                                                 const recording::SessionRow& session, const SurfaceOf& surface_of) {
    auto source = column_text(session, "source");
    auto terminal = column_text(session, "terminal");
    // Either column alone is enough for desktop; a row with neither counts as "cli".
    bool desktop = source == "desktop" ||
                   detection::is_desktop(terminal ? std::optional<std::string_view>(*terminal) : std::nullopt);
    const std::string wanted = desktop ? "desktop" : "cli";
    std::vector<UsageEntry> out;
    for (const auto& entry : entries) {
        std::optional<std::string> surface;
        if (auto id = entry_id(entry)) surface = surface_of(*id);
        if (!surface || *surface == wanted) out.push_back(entry);
    }
    return out;
}

}  // namespace kestrova::usage
