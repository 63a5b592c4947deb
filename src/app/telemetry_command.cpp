#include "app/telemetry_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "app/today.h"
#include "platform/peer_user.h"
#include "usage/telemetry.h"
#include "util/files.h"
#include "util/json_edit.h"
#include "util/json_text.h"

namespace kestrova::app {
namespace fs = std::filesystem;
namespace {

constexpr const char* ENV = "env";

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

// What `on` did to the settings file, so `off` takes back that and nothing the user set.
struct Record {
    std::map<std::string, std::string> set;                         // name -> the value we wrote
    std::map<std::string, std::string> replaced;                    // name -> the user's raw value before
    bool made_env = false, made_file = false;
    int port = 0;  // the receiver's port `on` chose; 0: none
};

std::string record_path(const config::Settings& s) {
    return (fs::path(s.DB_PATH).parent_path() / "telemetry-settings.json").string();
}
std::string record_path(const AppContext& ctx) { return record_path(ctx.settings); }

Record load_record(const config::Settings& s) {
    Record r;
    bool unreadable = false;
    auto text = read_text(record_path(s), unreadable);
    auto doc = text ? util::parse_json(*text) : std::nullopt;
    if (!doc || !doc->is_object()) return r;
    r.port = chosen_receiver_port(s);
    auto claude = doc->find("claude");
    if (claude == doc->end() || !claude->is_object()) return r;
    for (const char* part : {"set", "replaced"}) {
        auto it = claude->find(part);
        if (it == claude->end() || !it->is_object()) continue;
        for (auto kv = it->begin(); kv != it->end(); ++kv)
            if (kv.value().is_string()) (part[0] == 's' ? r.set : r.replaced)[kv.key()] = kv.value().get<std::string>();
    }
    r.made_env = claude->value("made_env", false);
    r.made_file = claude->value("made_file", false);
    return r;
}
Record load_record(const AppContext& ctx) { return load_record(ctx.settings); }

// A loopback port nobody listens on at this moment, as the kernel hands out: one of this user's
// own choosing rather than a fixed number every user of the machine knows and can take first.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// "listening (this user's)", "taken by another user (uid 65534)" or "not listening".
std::string listener_text(int port) {
    if (auto owner = platform::foreign_listener(port))
        return "port " + std::to_string(port) + " taken by another user (uid " + std::to_string(*owner) + ")";
    // Ours or nobody's: a connection tells which.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return up ? "listening (this user's)" : "not listening (is the agent running?)";
}

void save_record(const AppContext& ctx, const Record& r) {
    util::Json claude = util::Json::object();
    claude["set"] = util::Json(r.set);
    claude["replaced"] = util::Json(r.replaced);
    claude["made_env"] = r.made_env;
    claude["made_file"] = r.made_file;
    util::Json doc = util::Json::object();
    if (r.port) doc["port"] = r.port;
    doc["claude"] = std::move(claude);
    fs::create_directories(fs::path(record_path(ctx)).parent_path());
    util::replace_file(record_path(ctx), util::json_text(doc) + "\n", 0600);
}

std::string quoted(const std::string& value) { return util::json_text(util::Json(value)); }

// The settings file's mode, or owner-only for a new one: it will hold the receiver's token.
mode_t private_mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0600;
    return st.st_mode & 0700;
}

int turn_on(const AppContext& ctx, std::ostream& out, std::ostream& err) {
    const auto& s = ctx.settings;
    const std::string& path = s.CLAUDE_SETTINGS_PATH;
    if (s.TELEMETRY_PORT_GIVEN && s.TELEMETRY_PORT == 0) {
        err << "kestrova: the telemetry receiver is off (KESTROVA_TELEMETRY_PORT=0); nothing was changed\n";
        return 1;
    }
    bool unreadable = false;
    auto existing = read_text(path, unreadable);
    if (unreadable) {
        err << "kestrova: cannot read " << path << "; nothing was changed\n";
        return 1;
    }
    std::string text = existing.value_or("{}\n");
    auto doc = util::parse_json(text);
    if (!doc || !doc->is_object()) {
        // Placed as an editor jumps to it: "path:LINE:COLUMN: ...".
        const std::string place = util::json_error_place(text);
        err << "kestrova: " << path << (place.empty() ? std::string(" is not a JSON object") : ":" + place)
            << "; nothing was changed\n";
        return 1;
    }
    if (auto env = doc->find(ENV); env != doc->end() && !env->is_object()) {
        err << "kestrova: " << path << " has an \"env\" that is not an object; nothing was changed\n";
        return 1;
    }
    std::string token;
    try {
        token = usage::telemetry_token(s.TELEMETRY_TOKEN_PATH);
    } catch (const std::exception& e) {
        err << "kestrova: cannot make the telemetry token: " << e.what() << "\n";
        return 1;
    }
    Record record = load_record(ctx);
    // The port: the one given, else the one chosen before while no other user holds it, else a
    // new one free now.
    int port = s.TELEMETRY_PORT;
    if (!s.TELEMETRY_PORT_GIVEN) {
        port = record.port && !platform::foreign_listener(record.port) ? record.port : free_loopback_port();
        if (port == 0) {
            err << "kestrova: cannot find a free port for the telemetry receiver; nothing was changed\n";
            return 1;
        }
        record.port = port;
    }
    if (!existing) record.made_file = true;
    if (!doc->contains(ENV) && record.set.empty()) record.made_env = true;
    for (const auto& [name, value] : claude_telemetry_variables(port, token)) {
        auto before = util::json_member_raw(text, ENV, name);
        if (before && *before == quoted(value)) {
            if (!record.set.count(name) && !record.replaced.count(name)) continue;  // the user's own, already so
        } else if (before && !record.set.count(name)) {
            record.replaced[name] = *before;
        }
        text = util::json_set_member(text, ENV, name, quoted(value));
        record.set[name] = value;
    }
    try {
        fs::create_directories(fs::path(path).parent_path());
        save_record(ctx, record);
        util::replace_file(path, text, private_mode(path));
    } catch (const std::exception& e) {
        err << "kestrova: cannot write " << path << ": " << e.what() << "\n";
        return 1;
    }
    out << "Claude Code: telemetry on, sent to http://127.0.0.1:" << port << " (" << path
        << "); new Claude Code sessions report each request\n";
    out << "Codex CLI: not switched (its telemetry carries no cost; its logs stay the source)\n";
    out << "Gemini CLI: not switched (its telemetry settings cannot send the receiver's token)\n";
    return 0;
}

int turn_off(const AppContext& ctx, std::ostream& out, std::ostream& err) {
    const std::string& path = ctx.settings.CLAUDE_SETTINGS_PATH;
    Record record = load_record(ctx);
    bool unreadable = false;
    auto existing = read_text(path, unreadable);
    if (unreadable) {
        err << "kestrova: cannot read " << path << "; nothing was changed\n";
        return 1;
    }
    if (!existing || record.set.empty()) {
        out << "Claude Code: telemetry was not switched on by kestrova; nothing to change\n";
        return 0;
    }
    std::string text = *existing;
    auto doc = util::parse_json(text);
    if (!doc || !doc->is_object()) {
        // Placed as an editor jumps to it: "path:LINE:COLUMN: ...".
        const std::string place = util::json_error_place(text);
        err << "kestrova: " << path << (place.empty() ? std::string(" is not a JSON object") : ":" + place)
            << "; nothing was changed\n";
        return 1;
    }
    std::vector<std::string> kept;
    // Last set first, so each removal takes the separator it added.
    for (auto it = record.set.rbegin(); it != record.set.rend(); ++it) {
        const auto& [name, value] = *it;
        auto now = util::json_member_raw(text, ENV, name);
        if (!now) continue;
        if (*now != quoted(value)) {
            kept.push_back(name);  // changed by the user since: theirs now
            continue;
        }
        if (auto before = record.replaced.find(name); before != record.replaced.end())
            text = util::json_set_member(text, ENV, name, before->second);
        else
            text = util::json_remove_member(text, ENV, name, record.made_env);
    }
    try {
        auto left = util::parse_json(text);
        if (record.made_file && left && left->is_object() && left->empty())
            fs::remove(path);
        else
            util::replace_file(path, text, private_mode(path));
        fs::remove(record_path(ctx));
    } catch (const std::exception& e) {
        err << "kestrova: cannot write " << path << ": " << e.what() << "\n";
        return 1;
    }
    out << "Claude Code: telemetry off (" << path << ")\n";
    for (const auto& name : kept) out << "Claude Code: " << name << " was changed since and is left as it is\n";
    return 0;
}

int show_status(const AppContext& ctx, std::ostream& out, std::ostream& err) {
    const auto& s = ctx.settings;
    const int port = receiver_port(s);
    const std::string& path = s.CLAUDE_SETTINGS_PATH;
    bool unreadable = false;
    auto text = read_text(path, unreadable);
    std::string state = "off";
    if (text) {
        try {
            auto endpoint = util::json_member_raw(*text, ENV, "OTEL_EXPORTER_OTLP_ENDPOINT");
            auto enabled = util::json_member_raw(*text, ENV, "CLAUDE_CODE_ENABLE_TELEMETRY");
            if (enabled == quoted("1") && endpoint == quoted("http://127.0.0.1:" + std::to_string(port)))
                state = "on";
            else if (enabled == quoted("1"))
                state = "on, sent elsewhere";
        } catch (const std::exception&) {
            state = "unknown (the settings file is not valid JSON)";
        }
    }
    out << "Receiver: "
        << (port ? "http://127.0.0.1:" + std::to_string(port) + ", " + listener_text(port) : std::string("off")) << "\n";
    std::string last = "none yet";
    if (auto store = open_store(ctx, err))
        if (auto at = store->telemetry_last_received("claude")) last = *at;
    out << "Claude Code: " << state << " (" << path << "); last record: " << last << "\n";
    out << "Codex CLI: not supported (its telemetry carries token counts but no cost; its logs stay the source)\n";
    out << "Gemini CLI: not supported (its telemetry settings cannot send the receiver's token)\n";
    return 0;
}

}  // namespace

std::map<std::string, std::string> claude_telemetry_variables(int port, const std::string& token) {
    return {
        {"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
        {"OTEL_LOGS_EXPORTER", "otlp"},
        {"OTEL_METRICS_EXPORTER", "otlp"},
        {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:" + std::to_string(port)},
        {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer " + token},
        {"OTEL_LOGS_EXPORT_INTERVAL", "1000"},
        {"OTEL_METRIC_EXPORT_INTERVAL", "5000"},
    };
}

int run_telemetry(const AppContext& ctx, const std::string& action, std::ostream& out, std::ostream& err) {
    if (action == "on") return turn_on(ctx, out, err);
    if (action == "off") return turn_off(ctx, out, err);
    return show_status(ctx, out, err);
}

}  // namespace kestrova::app
