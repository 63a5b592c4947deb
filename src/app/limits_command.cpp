#include "app/limits_command.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "app/today.h"
#include "limits/limits.h"
#include "platform/login_item.h"
#include "util/files.h"
#include "util/json_edit.h"
#include "util/json_text.h"

namespace kestrova::app {
namespace fs = std::filesystem;
namespace {

constexpr const char* KEY = "statusLine";

std::optional<std::string> read_text(const std::string& path, bool& unreadable) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        unreadable = true;
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string record_path(const config::Settings& s) {
    return (fs::path(s.DB_PATH).parent_path() / "limits-settings.json").string();
}

// What `on` changed, so `off` puts back exactly that.
struct Record {
    bool made_file = false;
    std::optional<std::string> before;  // the user's raw statusLine value; none: there was none
    std::string ours;                   // the raw value `on` wrote
    std::optional<std::string> empty_text;  // the whole file, when it was an empty object
};

std::optional<Record> load_record(const config::Settings& s) {
    bool unreadable = false;
    auto text = read_text(record_path(s), unreadable);
    auto doc = text ? util::parse_json(*text) : std::nullopt;
    if (!doc || !doc->is_object()) return std::nullopt;
    Record r;
    r.made_file = doc->value("made_file", false);
    if (auto b = doc->find("before"); b != doc->end() && b->is_string()) r.before = b->get<std::string>();
    if (auto o = doc->find("ours"); o != doc->end() && o->is_string()) r.ours = o->get<std::string>();
    if (auto e = doc->find("empty_text"); e != doc->end() && e->is_string()) r.empty_text = e->get<std::string>();
    if (r.ours.empty()) return std::nullopt;
    return r;
}

void save_record(const config::Settings& s, const Record& r) {
    util::Json doc = util::Json::object();
    doc["made_file"] = r.made_file;
    doc["before"] = r.before ? util::Json(*r.before) : util::Json();
    doc["ours"] = r.ours;
    doc["empty_text"] = r.empty_text ? util::Json(*r.empty_text) : util::Json();
    util::replace_file(record_path(s), util::json_text(doc) + "\n", 0600);
}

// Owner-only, whatever it was: it names the command Claude Code runs for this user.
mode_t private_mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0600;
    return st.st_mode & 0700;
}

std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Whether a statusLine value is one `on` wrote.
bool is_ours(const util::Json& v) {
    if (!v.is_object()) return false;
    auto c = v.find("command");
    return c != v.end() && c->is_string() && c->get_ref<const std::string&>().find(" statusline --spool ") != std::string::npos;
}

int turn_on(const AppContext& ctx, std::ostream& out, std::ostream& err) {
    const auto& s = ctx.settings;
    const std::string& path = s.CLAUDE_SETTINGS_PATH;
    bool unreadable = false;
    auto existing = read_text(path, unreadable);
    if (unreadable) {
        err << "kestrova: cannot read " << path << "; nothing was changed\n";
        return 1;
    }
    const std::string text = existing.value_or("{}\n");
    auto doc = util::parse_json(text);
    if (!doc || !doc->is_object()) {
        err << "kestrova: " << path << " is not valid JSON; nothing was changed\n";
        return 1;
    }
    std::optional<std::string> before = util::json_top_member_raw(text, KEY);
    std::string user_command;
    util::Json line = util::Json::object();
    if (auto it = doc->find(KEY); it != doc->end()) {
        if (is_ours(*it)) {
            out << "Claude Code: limits already on (" << path << ")\n";
            return 0;
        }
        if (!it->is_object() || (it->contains("command") && !(*it)["command"].is_string())) {
            err << "kestrova: " << path << " has a \"statusLine\" that is not a command; nothing was changed\n";
            return 1;
        }
        line = *it;
        user_command = line.value("command", "");
    }
    // The user's own settings of the line (padding, ...) stay; only the command becomes ours.
    line["type"] = "command";
    std::string command = shell_quoted(platform::own_executable_path()) + " statusline --spool " +
                          shell_quoted(limits::spool_path(s.DB_PATH).string());
    if (!user_command.empty()) command += " --command " + shell_quoted(user_command);
    line["command"] = command;
    Record r;
    r.made_file = !existing;
    r.before = before;
    r.ours = util::json_text(line);
    if (doc->empty()) r.empty_text = text;
    try {
        const std::string changed = util::json_set_top_member(text, KEY, r.ours);
        fs::create_directories(fs::path(record_path(s)).parent_path());
        save_record(s, r);
        fs::create_directories(fs::path(path).parent_path());
        util::replace_file(path, changed, private_mode(path));
    } catch (const std::exception& e) {
        err << "kestrova: cannot write " << path << ": " << e.what() << "\n";
        return 1;
    }
    out << "Claude Code: limits on (" << path << "); new status lines hand the plan's 5-hour and weekly figures to the agent";
    if (!user_command.empty()) out << ", and still show your own status line";
    out << "\n";
    return 0;
}

int turn_off(const AppContext& ctx, std::ostream& out, std::ostream& err) {
    const auto& s = ctx.settings;
    const std::string& path = s.CLAUDE_SETTINGS_PATH;
    auto record = load_record(s);
    bool unreadable = false;
    auto existing = read_text(path, unreadable);
    if (unreadable) {
        err << "kestrova: cannot read " << path << "; nothing was changed\n";
        return 1;
    }
    if (!record || !existing) {
        out << "Claude Code: limits were not switched on by kestrova; nothing to change\n";
        return 0;
    }
    auto doc = util::parse_json(*existing);
    if (!doc || !doc->is_object()) {
        err << "kestrova: " << path << " is not valid JSON; nothing was changed\n";
        return 1;
    }
    auto now = util::json_top_member_raw(*existing, KEY);
    std::error_code ec;
    if (!now || !is_ours(util::parse_json(*now).value_or(util::Json()))) {
        // Changed by the user since: theirs now.
        out << "Claude Code: the status line was changed since and is left as it is (" << path << ")\n";
        fs::remove(record_path(s), ec);
        return 0;
    }
    try {
        std::string text = record->before ? util::json_set_top_member(*existing, KEY, *record->before)
                                          : util::json_remove_top_member(*existing, KEY);
        auto left = util::parse_json(text);
        const bool empty = left && left->is_object() && left->empty();
        if (record->made_file && empty)
            fs::remove(path);
        else {
            if (empty && record->empty_text) text = *record->empty_text;
            util::replace_file(path, text, private_mode(path));
        }
        fs::remove(record_path(s), ec);
    } catch (const std::exception& e) {
        err << "kestrova: cannot write " << path << ": " << e.what() << "\n";
        return 1;
    }
    out << "Claude Code: limits off (" << path << ")\n";
    return 0;
}

std::int64_t unix_now() { return static_cast<std::int64_t>(util::to_epoch_seconds(util::now())); }

std::vector<limits::LimitView> current_views(const AppContext& ctx, std::ostream&) {
    const std::int64_t now = unix_now();
    // No database yet is no history yet: the spool and the rollouts still tell.
    std::ostringstream quiet;
    auto store = open_store(ctx, quiet);
    auto history = limits::current_history(store ? &*store : nullptr, ctx.settings.DB_PATH,
                                           ctx.settings.CODEX_SESSIONS_DIR, now);
    return limits::limit_views(std::move(history), now);
}

int show_status(const AppContext& ctx, std::ostream& out, std::ostream&) {
    const std::string& path = ctx.settings.CLAUDE_SETTINGS_PATH;
    bool unreadable = false;
    auto text = read_text(path, unreadable);
    std::string state = "off";
    if (text) {
        auto doc = util::parse_json(*text);
        if (!doc || !doc->is_object())
            state = "unknown (the settings file is not valid JSON)";
        else if (auto it = doc->find(KEY); it != doc->end() && is_ours(*it))
            state = it->value("command", "").find(" --command ") != std::string::npos ? "on, showing your own status line"
                                                                                       : "on";
    }
    out << "Claude Code: " << state << " (" << path << ")\n";
    out << "Codex CLI: read from its rollouts (" << ctx.settings.CODEX_SESSIONS_DIR << ")\n";
    return 0;
}

}  // namespace

std::vector<std::string> limit_lines(const AppContext& ctx, std::ostream& err) {
    std::vector<std::string> out;
    const std::int64_t now = unix_now();
    for (const auto& v : current_views(ctx, err)) out.push_back(limits::limit_line(v, now));
    return out;
}

int run_limits(const AppContext& ctx, const LimitsOptions& options, std::ostream& out, std::ostream& err) {
    if (options.action == "on") return turn_on(ctx, out, err);
    if (options.action == "off") return turn_off(ctx, out, err);
    if (options.action == "status") return show_status(ctx, out, err);
    const std::int64_t now = unix_now();
    const auto views = current_views(ctx, err);
    const auto burn = limits::recent_burn(ctx.settings.CLAUDE_PROJECTS_DIR, ctx.settings.CODEX_SESSIONS_DIR, now);
    if (options.json) {
        util::Json list = util::Json::array();
        for (const auto& v : views) list.push_back(v.to_json());
        util::Json rates = util::Json::array();
        for (const auto& b : burn) rates.push_back({{"tool", b.tool}, {"tokens_per_minute", b.tokens_per_minute}});
        out << util::json_text(util::Json{{"now", now}, {"limits", list}, {"burn", rates}}) << "\n";
        return 0;
    }
    if (views.empty()) {
        out << "No plan limits seen yet (Claude Code: kestrova limits on; Codex: its rollouts, once it has answered)\n";
        return 0;
    }
    for (const auto& v : views) {
        out << limits::limit_line(v, now);
        if (v.pace_per_hour && !v.reset) {
            char buf[64];
            std::snprintf(buf, sizeof buf, " (%.1f%% an hour)", *v.pace_per_hour);
            out << buf;
        }
        out << "\n";
    }
    for (const auto& b : burn) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s burn rate: %.0f tokens a minute over the last 30 minutes\n",
                      b.tool == "claude" ? "Claude" : b.tool == "codex" ? "Codex" : b.tool.c_str(), b.tokens_per_minute);
        out << buf;
    }
    return 0;
}

}  // namespace kestrova::app
