#include "usage/shared_caches.h"

#include <algorithm>
#include <set>

#include "usage/log_files.h"
#include "usage/log_records.h"
#include "usage/report_tools.h"
#include "usage/surfaces.h"
#include "usage/usage_slice.h"
#include "util/json_lines.h"
#include "util/text.h"

namespace kestrova::usage {
namespace fs = std::filesystem;

namespace {

UsageCache::Options cache_options(const config::Settings& s) {
    UsageCache::Options o;
    o.enabled = s.USAGE_CACHE_ENABLED;
    o.live_refresh_seconds = s.LIVE_REFRESH_SECONDS;
    return o;
}

fs::path default_views_base(const config::Settings& s) {
    if (s.DB_PATH.empty()) return {};
    return fs::path(s.DB_PATH).parent_path() / "views";
}

std::string join(const std::vector<std::string>& parts, char sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

}  // namespace

SharedCaches::SharedCaches(const config::Settings& s) : SharedCaches(s, default_views_base(s)) {}

SharedCaches::SharedCaches(const config::Settings& s, fs::path views_base)
    : cache_(cache_options(s)), views_(std::move(views_base)) {}

std::optional<LogSource> ccusage_log_source(const config::Settings& s, std::string_view slug,
                                            const std::optional<config::Environment>& environment) {
    auto variable = [&](const char* name) -> std::optional<std::string> {
        const auto& vars = environment ? *environment : s.USAGE_TOOL_LOG_VARIABLES;
        auto it = vars.find(name);
        if (it == vars.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
    std::string home = s.HOME;
    if (environment) {
        auto it = environment->find("HOME");
        home = it == environment->end() ? "" : it->second;
    }
    std::error_code ec;
    LogSource source;
    if (slug == "claude") {
        // Every folder named by CLAUDE_CONFIG_DIR (its projects/ folder, or the folder itself),
        // else both default places.
        if (auto dirs = variable("CLAUDE_CONFIG_DIR")) {
            std::string_view rest = *dirs;
            while (!rest.empty()) {
                auto comma = rest.find(',');
                std::string dir(util::trim(rest.substr(0, comma)));
                rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
                if (dir.empty()) continue;
                fs::path p(dir);
                source.roots.push_back(fs::is_directory(p / "projects", ec) ? p / "projects" : p);
            }
        } else {
            if (home.empty()) return std::nullopt;
            source.roots = {fs::path(home) / ".config/claude/projects", fs::path(home) / ".claude/projects"};
        }
        source.suffixes = {".jsonl"};
        for (size_t i = 0; i < source.roots.size(); ++i) {
            // A root that does not exist gets no place: the tool would not read it either.
            if (!fs::is_directory(source.roots[i], ec)) continue;
            std::string place = "r" + std::to_string(i);
            source.layouts.push_back({source.roots[i], place + "/projects"});
        }
        source.variable = "CLAUDE_CONFIG_DIR";
        return source;
    }
    if (slug == "codex") {
        fs::path codex_home;
        if (auto h = variable("CODEX_HOME"))
            codex_home = *h;
        else if (!home.empty())
            codex_home = fs::path(home) / ".codex";
        else
            return std::nullopt;
        source.roots = {codex_home / "sessions", codex_home / "archived_sessions"};
        source.suffixes = {".jsonl"};
        source.layouts = {{codex_home / "sessions", "sessions"}, {codex_home / "archived_sessions", "archived_sessions"}};
        source.variable = "CODEX_HOME";
        return source;
    }
    if (slug == "gemini") {
        // Where GEMINI_DATA_DIR leads is the tool's own business: such listings are not cached.
        if (variable("GEMINI_DATA_DIR") || home.empty()) return std::nullopt;
        source.roots = {fs::path(home) / ".gemini/tmp"};
        // The activity addition reads our own setting's chats as well.
        if (fs::path(s.GEMINI_TMP_DIR) != source.roots.front()) source.roots.push_back(s.GEMINI_TMP_DIR);
        source.suffixes = {".json", ".jsonl"};
        return source;
    }
    // The other reports: the folders the tool reads by default (under HOME), or the one its
    // variable names. Every file under them counts, as their databases keep write-ahead logs.
    struct Place {
        std::string_view slug;
        const char* variable;
        std::vector<std::string_view> defaults;  // relative to HOME
    };
    static const std::vector<Place> PLACES = {
        {"opencode", "OPENCODE_DATA_DIR", {}},
        {"amp", "AMP_DATA_DIR", {".local/share/amp"}},
        {"droid", "DROID_SESSIONS_DIR", {".factory/sessions"}},
        {"codebuff", "CODEBUFF_DATA_DIR", {}},
        {"hermes", "HERMES_HOME", {".hermes"}},
        {"pi", "PI_AGENT_DIR", {".pi/agent/sessions"}},
        {"goose", "GOOSE_PATH_ROOT", {".local/share/goose/sessions", ".local/share/Block/goose/sessions"}},
        {"kilo", "KILO_DATA_DIR", {}},
        {"copilot", "COPILOT_HOME", {".copilot/session-state"}},
        {"antigravity", "ANTIGRAVITY_DATA_DIR",
         {".gemini/antigravity", ".gemini/antigravity-cli", ".gemini/antigravity-ide", ".gemini/antigravity-backup",
          ".config/antigravity"}},
        {"kimi", "KIMI_DATA_DIR", {".kimi", ".kimi-code"}},
        {"qwen", "QWEN_DATA_DIR", {".qwen"}},
        {"openclaw", "OPENCLAW_DIR", {".openclaw", ".clawdbot", ".moltbot", ".moldbot"}},
        {"grok", "GROK_HOME", {".grok"}},
        {"zcode", "ZCODE_HOME", {".zcode"}},
    };
    auto place = std::find_if(PLACES.begin(), PLACES.end(), [&](const Place& p) { return p.slug == slug; });
    if (place == PLACES.end()) return std::nullopt;
    if (auto dir = variable(place->variable)) {
        source.roots = {fs::path(*dir)};
        return source;
    }
    if (home.empty()) return std::nullopt;
    // Under the XDG data folder: OpenCode and Kilo keep their databases there.
    auto data_home = [&] {
        if (auto x = variable("XDG_DATA_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x);
        return fs::path(home) / ".local/share";
    };
    if (slug == "opencode" || slug == "kilo") {
        source.roots = {data_home() / std::string(slug)};
    } else if (slug == "codebuff") {
        fs::path config = fs::path(home) / ".config";
        if (auto x = variable("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) config = *x;
        source.roots = {config / "manicode", config / "manicode-dev"};
    } else {
        for (auto rel : place->defaults) source.roots.push_back(fs::path(home) / rel);
    }
    return source;
}

Fingerprint fingerprint_source(const config::Settings& s, const LogSource& source) {
    auto fingerprint = fingerprint_folders(source.roots, source.suffixes);
    for (auto& stamp : fingerprint_files({s.PRICES_PATH})) fingerprint.push_back(std::move(stamp));
    return fingerprint;
}

Fingerprint fingerprint_source(SharedCaches& services, const LogSource& source) {
    return services.watch().fingerprint(source.roots, source.suffixes);
}

std::string prices_stamp(const config::Settings& s) {
    std::string out;
    for (const auto& stamp : fingerprint_files({s.PRICES_PATH}))
        out += stamp.path + ":" + std::to_string(stamp.size) + ":" + std::to_string(stamp.mtime_ns);
    return out;
}

bool source_present(const LogSource& source) {
    std::error_code ec;
    return std::any_of(source.roots.begin(), source.roots.end(),
                       [&](const fs::path& root) { return fs::is_directory(root, ec); });
}

namespace {

// The tool over a view made for `source`: the view's folders in place of the real ones.
std::vector<UsageEntry> run_over_view(const config::Settings& s, std::string_view slug, std::string_view since,
                                      std::string_view until, const std::optional<config::Environment>& environment,
                                      const LogSource& source, const fs::path& view) {
    std::string value;
    if (source.variable == "CLAUDE_CONFIG_DIR") {
        std::vector<std::string> dirs;
        for (const auto& layout : source.layouts) dirs.push_back((view / fs::path(layout.place).parent_path()).string());
        value = join(dirs, ',');
    } else {
        value = view.string();
    }
    return fetch_ccusage_sessions(s, slug, since, until, environment, {{source.variable, value}});
}

// The conversations ("<project>/<id>") whose logs under `root` are among `paths`: a
// conversation's own <project>/<id>.jsonl, or a subagent's <project>/<id>/subagents/<agent>.jsonl;
// nullopt for any other file.
std::optional<std::set<std::string>> grown_conversations(const fs::path& root, const std::vector<std::string>& paths) {
    const std::string prefix = root.string() + "/";
    std::set<std::string> out;
    for (const auto& path : paths) {
        if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
        const fs::path rel = fs::path(path.substr(prefix.size()));
        std::vector<std::string> parts;
        for (const auto& p : rel) parts.push_back(p.string());
        if (parts.size() == 2 && rel.extension() == ".jsonl") out.insert(parts[0] + "/" + rel.stem().string());
        else if (parts.size() == 4 && parts[2] == "subagents") out.insert(parts[0] + "/" + parts[1]);
        else return std::nullopt;
    }
    return out;
}

std::optional<double> entry_cost(const UsageEntry& e) {
    auto it = e.find("totalCost");
    if (it == e.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A Claude Code conversation's entry depends on its own logs alone unless it shares replies with
// another (the tool counts a shared reply once). So a listing whose files only grew is brought up
// to date by running the tool over the grown conversations' logs and putting their entries in
// place of the old ones, in the tool's order (by cost, highest first). nullopt (run over the whole
// window) wherever that might not give the whole run's answer.
std::optional<std::vector<UsageEntry>> refresh_grown_claude(SharedCaches& services, const config::Settings& s,
                                                            const LogSource& source, std::string_view since,
                                                            std::string_view until,
                                                            const std::optional<config::Environment>& environment,
                                                            const std::vector<UsageEntry>& old,
                                                            const Fingerprint& made_from) {
    if (made_from.size() != 1 || source.layouts.empty()) return std::nullopt;
    const auto grown = services.watch().grown_since(source.roots, source.suffixes, made_from.front().size);
    if (!grown || grown->empty()) return std::nullopt;
    // Shared replies are found in the folder the program reads; any other folder of logs is out.
    std::error_code ec;
    const fs::path root = fs::path(s.CLAUDE_PROJECTS_DIR).lexically_normal();
    bool ours = false;
    for (const auto& r : source.roots) {
        if (r.lexically_normal() == root) ours = true;
        else if (fs::exists(r, ec)) return std::nullopt;
    }
    if (!ours) return std::nullopt;

    // Every log of each grown file's conversation is read again.
    const auto grown_set = grown_conversations(root, *grown);
    if (!grown_set) return std::nullopt;
    const auto& conversations = *grown_set;
    std::vector<fs::path> files;
    std::set<std::string> ids;  // every id those files may be listed under
    for (const auto& c : conversations) {
        const fs::path main = root / (c + ".jsonl");
        if (fs::is_regular_file(main, ec)) {
            files.push_back(main);
            ids.insert(main.stem().string());
        }
        for (fs::directory_iterator it(root / c / "subagents", ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".jsonl" || !it->is_regular_file(ec)) continue;
            files.push_back(it->path());
            ids.insert(it->path().stem().string());
        }
        ec.clear();
    }
    if (files.empty()) return std::nullopt;

    // The old listing as the tool orders it, and no id of the rerun listed twice or sharing replies.
    std::vector<std::string> all_ids(ids.begin(), ids.end());
    std::map<std::string, int> seen;
    std::optional<double> previous;
    for (const auto& e : old) {
        auto cost = entry_cost(e);
        if (!cost || (previous && *cost > *previous)) return std::nullopt;
        previous = cost;
        auto id = entry_id(e);
        if (!id) return std::nullopt;
        if (ids.count(*id) && ++seen[*id] > 1) return std::nullopt;
        all_ids.push_back(*id);
    }
    // Replies the rerun conversations share with any other (each log's keys are read on from
    // where the last read stopped).
    try {
        util::jsonl::LineParser parser;
        std::vector<std::uint64_t> mine;
        for (const auto& c : conversations) {
            auto keys = detail::claude_reply_keys(s, c.substr(c.find('/') + 1), parser);
            mine.insert(mine.end(), keys.begin(), keys.end());
        }
        std::sort(mine.begin(), mine.end());
        if (!mine.empty()) {
            for (const auto& other : all_ids) {
                if (ids.count(other)) continue;
                for (auto k : detail::claude_reply_keys(s, other, parser))
                    if (std::binary_search(mine.begin(), mine.end(), k)) return std::nullopt;
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;  // a log that cannot be read: the whole run says what it holds
    }

    auto view = services.views().prepare_files("claude", "grown-" + std::string(since), source.layouts, files);
    if (!view) return std::nullopt;
    std::vector<UsageEntry> fresh;
    try {
        fresh = run_over_view(s, "claude", since, until, environment, source, *view);
    } catch (const EnrichmentRunError&) {
        return std::nullopt;
    }
    std::set<std::string> fresh_ids;
    for (const auto& e : fresh) {
        auto id = entry_id(e);
        if (!id || !ids.count(*id) || !fresh_ids.insert(*id).second || !entry_cost(e)) return std::nullopt;
    }
    // A conversation the old listing had must still be listed.
    for (const auto& [id, n] : seen)
        if (!fresh_ids.count(id)) return std::nullopt;

    std::vector<UsageEntry> out;
    out.reserve(old.size() + fresh.size());
    for (const auto& e : old)
        if (!ids.count(*entry_id(e))) out.push_back(e);
    for (auto& e : fresh) out.push_back(std::move(e));
    std::stable_sort(out.begin(), out.end(),
                     [](const UsageEntry& a, const UsageEntry& b) { return *entry_cost(a) > *entry_cost(b); });
    return out;
}

}  // namespace

std::vector<UsageEntry> viewed_ccusage_sessions(SharedCaches& services, const config::Settings& s,
                                                std::string_view slug, std::string_view since, std::string_view until,
                                                const std::optional<config::Environment>& environment) {
    auto source = ccusage_log_source(s, slug, environment);
    if (!source || source->layouts.empty())
        return fetch_ccusage_sessions(s, slug, since, until, environment);
    auto view = services.views().prepare(std::string(slug), std::string(since), source->layouts, source->suffixes);
    if (!view) return fetch_ccusage_sessions(s, slug, since, until, environment);
    return run_over_view(s, slug, since, until, environment, *source, *view);
}

SharedEntries cached_ccusage_sessions(SharedCaches& services, const config::Settings& s, std::string_view slug,
                                      std::string_view since, std::string_view until, Freshness freshness,
                                      const std::optional<config::Environment>& environment) {
    auto run = [&] { return viewed_ccusage_sessions(services, s, slug, since, until, environment); };
    auto source = ccusage_log_source(s, slug, environment);
    if (!source) return std::make_shared<const std::vector<UsageEntry>>(run());
    std::string key = "ccusage\x1f" + std::string(slug) + "\x1f" + std::string(since) + "\x1f" + std::string(until) +
                      "\x1f" + prices_stamp(s);
    using Entries = std::vector<UsageEntry>;
    std::function<std::optional<Entries>(const Entries&, const Fingerprint&)> refresh;
    if (slug == "claude")
        refresh = [&](const Entries& old, const Fingerprint& made_from) {
            return refresh_grown_claude(services, s, *source, since, until, environment, old, made_from);
        };
    return services.cache().get<Entries>(key, fingerprint_source(services, *source), freshness, run, refresh);
}

namespace {

// The state of the Claude projects folder, from the program's watch of it: what is read for
// `ids` can only have changed when it did.
Fingerprint claude_stamps(SharedCaches& services, const config::Settings& s) {
    return services.watch().fingerprint({fs::path(s.CLAUDE_PROJECTS_DIR)}, {".jsonl"});
}

}  // namespace

std::map<std::string, std::string> chain_groups(SharedCaches& services, const config::Settings& s,
                                                std::optional<std::string_view> slug,
                                                const std::vector<std::string>& session_ids) {
    if (!slug || *slug != "claude" || session_ids.size() < 2) return chain_groups(s, slug, session_ids);
    std::vector<std::string> ids = session_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string key = "chain";
    for (const auto& id : ids) key += "\x1f" + id;
    key += "\x1f" + s.CLAUDE_PROJECTS_DIR;
    return *services.cache().get<std::map<std::string, std::string>>(
        key, claude_stamps(services, s), Freshness::Exact, [&] { return chain_groups(s, slug, session_ids); });
}

util::Json read_codex_rollout_meta(SharedCaches& services, const config::Settings& s, std::string_view id) {
    auto files = detail::codex_rollout_candidates(s, id);
    std::string key = "codex-meta\x1f" + s.CODEX_SESSIONS_DIR + "\x1f" + std::string(id);
    return *services.cache().get<util::Json>(key, fingerprint_files(files), Freshness::Exact,
                                             [&] { return read_codex_rollout_meta(s, id); });
}

std::vector<UsageEntry> filter_claude_by_surface(SharedCaches& services, const config::Settings& s,
                                                 const std::vector<UsageEntry>& entries,
                                                 const recording::SessionRow& session, Freshness freshness) {
    // One cache entry for the listing's conversations together: one per conversation would push
    // the listings themselves out of the cache on a busy day.
    std::vector<std::string> ids;
    for (const auto& entry : entries)
        if (auto id = entry_id(entry)) ids.push_back(*id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string key = "claude-surface\x1f" + s.CLAUDE_PROJECTS_DIR;
    for (const auto& id : ids) key += "\x1f" + id;
    using Surfaces = std::map<std::string, std::optional<std::string>, std::less<>>;
    // A conversation's surface is read from its own logs: when they only grew, only the grown
    // conversations are read again.
    std::function<std::optional<Surfaces>(const Surfaces&, const Fingerprint&)> refresh =
        [&](const Surfaces& old, const Fingerprint& made_from) -> std::optional<Surfaces> {
        if (made_from.size() != 1) return std::nullopt;
        const fs::path root(s.CLAUDE_PROJECTS_DIR);
        const auto grown = services.watch().grown_since({root}, {".jsonl"}, made_from.front().size);
        if (!grown) return std::nullopt;
        const auto conversations = grown_conversations(root, *grown);
        if (!conversations) return std::nullopt;
        Surfaces out = old;
        SurfaceCache one;
        for (const auto& c : *conversations)
            if (auto it = out.find(c.substr(c.find('/') + 1)); it != out.end()) it->second = claude_surface(s, it->first, one);
        return out;
    };
    auto surfaces = services.cache().get<Surfaces>(
        key, claude_stamps(services, s), freshness,
        [&] {
            Surfaces out;
            SurfaceCache one;
            for (const auto& id : ids) out.emplace(id, claude_surface(s, id, one));
            return out;
        },
        refresh);
    return filter_claude_by_surface(entries, session, [&](std::string_view id) -> std::optional<std::string> {
        auto it = surfaces->find(id);
        return it == surfaces->end() ? std::nullopt : it->second;
    });
}

namespace {

// Lines of a Claude log read for its branch: every line carries it, so the first few that parse
// decide; a log whose first lines are huge costs at most this much.
constexpr std::size_t BRANCH_LINES = 8;

std::optional<std::string> claude_log_branch(const config::Settings& s, std::string_view id) {
    namespace jsonl = util::jsonl;
    jsonl::LineParser parser;
    for (const auto& file : detail::claude_conversation_files(s, id)) {
        jsonl::LineReader reader(file);
        std::string_view text;
        for (std::size_t n = 0; n < BRANCH_LINES && reader.next(text); ++n) {
            if (!jsonl::contains(text, "\"gitBranch\"")) continue;
            jsonl::ondemand::object obj;
            if (!parser.parse(text, obj)) continue;
            std::optional<std::string> branch;
            jsonl::for_each_field(obj, [&](std::string_view key, jsonl::ondemand::value& v) {
                if (key != "gitBranch") return true;
                if (auto b = jsonl::read_string(v); b && !b->empty()) branch = util::escape_controls(*b);
                return false;
            });
            if (branch) return branch;
        }
    }
    return std::nullopt;
}

std::optional<std::string> codex_log_branch(const util::Json& meta) {
    auto git = meta.find("git");
    if (git == meta.end() || !git->is_object()) return std::nullopt;
    auto branch = git->find("branch");
    if (branch == git->end() || !branch->is_string() || branch->get_ref<const std::string&>().empty())
        return std::nullopt;
    return util::escape_controls(branch->get<std::string>());
}

}  // namespace

std::map<std::string, std::string> log_branches(SharedCaches* services, const config::Settings& s,
                                                std::string_view slug, const std::vector<std::string>& ids) {
    std::map<std::string, std::string> out;
    if (slug == "codex") {
        for (const auto& id : ids) {
            const auto meta = services ? read_codex_rollout_meta(*services, s, id) : read_codex_rollout_meta(s, id);
            if (auto b = codex_log_branch(meta)) out.emplace(id, *b);
        }
        return out;
    }
    if (slug != "claude" || ids.empty()) return out;
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    const auto read = [&] {
        std::map<std::string, std::string> found;
        for (const auto& id : sorted)
            if (auto b = claude_log_branch(s, id)) found.emplace(id, *b);
        return found;
    };
    if (!services) return read();
    std::string key = "claude-branch\x1f" + s.CLAUDE_PROJECTS_DIR;
    for (const auto& id : sorted) key += "\x1f" + id;
    return *services->cache().get<std::map<std::string, std::string>>(key, claude_stamps(*services, s), Freshness::Exact,
                                                                      read);
}

}  // namespace kestrova::usage
