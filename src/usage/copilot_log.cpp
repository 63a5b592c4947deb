#include "usage/copilot_log.h"

#include <set>
#include <stdexcept>
#include <system_error>

#include "usage/log_files.h"
#include "usage/log_records.h"
#include "util/json_lines.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::usage {
namespace {

namespace fs = std::filesystem;
namespace jsonl = util::jsonl;
namespace ondemand = simdjson::ondemand;
using jsonl::Kind;
using jsonl::kind_of;

// The keys of one event that are read. Views point into the parser and live until its next parse.
struct CopilotLine {
    std::optional<std::string_view> type;
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> line_model;  // the event's own selectedModel, when text
    std::optional<std::string_view> data_model;  // data.selectedModel, when text
    bool data_model_nontext = false;             // data.selectedModel is there but neither text nor null
    std::optional<std::int64_t> output_tokens;   // data.outputTokens, when a whole number in range
    std::optional<std::string_view> request_id;  // data.requestId, when text
};

bool read_data(ondemand::value& v, CopilotLine& line) {
    // A later "data" key replaces an earlier one, as in any JSON reader that keeps the last.
    line.data_model.reset();
    line.data_model_nontext = false;
    line.output_tokens.reset();
    line.request_id.reset();
    if (kind_of(v) != Kind::Object) return true;  // counts as an empty object
    ondemand::object data;
    if (v.get_object().get(data)) return false;
    // Every other key (the message body, reasoning text...) is skipped unread.
    return jsonl::for_each_field(data, [&](std::string_view key, ondemand::value& dv) {
        if (jsonl::eq(key, "selectedModel")) {
            Kind k = kind_of(dv);
            line.data_model = jsonl::read_string(dv);
            line.data_model_nontext = k != Kind::String && k != Kind::Null;
        } else if (jsonl::eq(key, "outputTokens")) {
            line.output_tokens.reset();
            if (kind_of(dv) != Kind::Number) return true;
            jsonl::Count c = jsonl::read_count(dv);
            if (!c.bad) line.output_tokens = c.value;
        } else if (jsonl::eq(key, "requestId")) {
            line.request_id = jsonl::read_string(dv);
        }
        return true;
    });
}

// False when the line is not exactly one valid JSON object; nothing of such a line is used.
bool parse_line(jsonl::LineParser& parser, std::string_view text, CopilotLine& line) {
    ondemand::object obj;
    if (!parser.parse(text, obj)) return false;
    bool ok = jsonl::for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
        if (jsonl::eq(key, "timestamp"))
            line.timestamp = jsonl::read_string(v);
        else if (jsonl::eq(key, "type"))
            line.type = jsonl::read_string(v);
        else if (jsonl::eq(key, "selectedModel"))
            line.line_model = jsonl::read_string(v);
        else if (jsonl::eq(key, "data"))
            return read_data(v, line);
        return true;
    });
    return ok && parser.finished();
}

// The conversation's model from a "session.start" event: data.selectedModel, or the event's own
// selectedModel when that is absent or empty. Empty when neither names one.
std::string_view start_model(const CopilotLine& line) {
    if (line.data_model && !line.data_model->empty()) return *line.data_model;
    if (line.data_model_nontext) return {};
    return line.line_model.value_or(std::string_view{});
}

// What a scan hands on for each "assistant.message": its stamp, its output, its request, and the
// model named by the first start before it (empty if none yet).
struct Message {
    std::optional<std::string_view> timestamp;
    std::optional<std::int64_t> output_tokens;
    std::optional<std::string_view> request_id;
    std::string_view model;
};

// The one pass over a conversation's events. `on_timestamp` sees the stamp of every event;
// without it, lines that name neither a message nor a start are passed over unparsed. False when
// the file cannot be opened or fails part-way.
template <class OnMessage, class OnTimestamp>
bool scan_events(const fs::path& file, std::string& model, OnMessage&& on_message, OnTimestamp* on_timestamp) {
    jsonl::LineReader reader(file);
    if (!reader.is_open()) return false;
    jsonl::LineParser parser;
    std::string_view text;
    // A half-written last line (Copilot may be appending) fails to parse and is passed over.
    while (reader.next(text)) {
        if (!on_timestamp && !jsonl::contains(text, "assistant.message") &&
            (!model.empty() || !jsonl::contains(text, "session.start")))
            continue;
        CopilotLine line;
        if (!parse_line(parser, text, line)) continue;
        if (on_timestamp && line.timestamp) (*on_timestamp)(*line.timestamp);
        if (!line.type) continue;
        if (*line.type == "session.start") {
            // A start that names no model leaves it for a later start to name.
            if (model.empty()) model = std::string(start_model(line));
        } else if (*line.type == "assistant.message") {
            on_message(Message{line.timestamp, line.output_tokens, line.request_id, model});
        }
    }
    return !reader.read_failed();
}

std::string utf8_text(std::string_view s) {
    return util::is_valid_utf8(s) ? std::string(s) : util::sanitize_utf8(std::string(s));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

namespace detail {

std::optional<std::string> copilot_workspace_cwd(const fs::path& folder) {
    const fs::path file = folder / "workspace.yaml";
    if (!is_file(file)) return std::nullopt;
    jsonl::LineReader reader(file);
    std::string_view line;
    while (reader.next(line)) {
        if (line.substr(0, 4) != "cwd:") continue;
        // No YAML parsing: quotes around the value stay part of it.
        std::string_view value = line.substr(4);
        while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
        while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
        // A folder name that is not UTF-8 text cannot be carried as one.
        if (value.empty() || !util::is_valid_utf8(value)) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

std::optional<UsageEntry> copilot_session(const fs::path& folder) {
    const std::string id = folder.filename().string();
    if (id.empty() || !util::is_valid_utf8(id)) return std::nullopt;
    const fs::path events = folder / "events.jsonl";
    // Only regular files are opened: a FIFO left in a session folder would block the reader.
    if (!is_file(events)) return std::nullopt;

    std::optional<std::string> first, last;
    std::string model;
    std::int64_t output = 0;
    std::set<std::string, std::less<>> requests;
    auto stamp = [&](std::string_view t) {
        if (!first || t < *first) first = std::string(t);
        if (!last || t > *last) last = std::string(t);
    };
    bool ok = scan_events(events, model, [&](const Message& m) {
        if (m.output_tokens) output = saturating_add(output, *m.output_tokens);
        if (m.request_id && requests.find(*m.request_id) == requests.end()) requests.emplace(*m.request_id);
    }, &stamp);
    if (!ok || !first) return std::nullopt;

    util::Json models = util::Json::array();
    if (!model.empty()) models.push_back(utf8_text(model));
    UsageEntry entry = util::Json::object();
    entry["sessionId"] = id;
    entry["firstActivity"] = utf8_text(*first);
    entry["lastActivity"] = utf8_text(*last);
    // Copilot logs output tokens per message and nothing else; it bills per request.
    entry["inputTokens"] = 0;
    entry["cacheReadTokens"] = 0;
    entry["cacheCreationTokens"] = 0;
    entry["outputTokens"] = output;
    entry["totalTokens"] = output;
    entry["totalCost"] = nullptr;
    entry["modelsUsed"] = std::move(models);
    entry["messages"] = static_cast<std::int64_t>(requests.size());
    auto cwd = copilot_workspace_cwd(folder);
    entry["projectPath"] = cwd ? util::Json(*cwd) : util::Json(nullptr);
    return entry;
}

// Output tokens only, one record per message: Copilot logs no input, cache or cost figures.
Collected copilot_records(const config::Settings& s, std::string_view id) {
    Collected out;
    LocalDays days;
    for (const auto& file : copilot_events_file(s, id)) {
        if (!is_file(file)) continue;
        std::string model;
        bool ok = scan_events(file, model, [&](const Message& m) {
            auto day = days.of(m.timestamp.value_or(std::string_view{}));
            if (!day || !m.output_tokens) return;
            TokenCounts t;
            t.output = *m.output_tokens;
            out.items.push_back(Item{*day, out.model_index(m.model), t, days.last_us()});
        }, static_cast<void (*)(std::string_view)>(nullptr));
        if (!ok) throw std::runtime_error("events read failed");
    }
    return out;
}

}  // namespace detail

std::vector<UsageEntry> copilot_sessions(const config::Settings& s, std::string_view since, std::string_view until) {
    if (!util::is_date(since) || !util::is_date(until))
        throw std::invalid_argument("since and until must be YYYY-MM-DD dates");
    std::vector<UsageEntry> out;
    const fs::path root(s.COPILOT_SESSION_STATE_DIR);
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) return out;
    fs::directory_iterator it(root, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        auto entry = detail::copilot_session(it->path());
        if (!entry) continue;
        // The day as written in the log: a UTC stamp gives its UTC date, whatever TZ says.
        const std::string& last = (*entry)["lastActivity"].get_ref<const std::string&>();
        const std::string_view day = std::string_view(last).substr(0, 10);
        if (!util::is_date(day)) continue;
        if (day < since || day >= until) continue;
        out.push_back(std::move(*entry));
    }
    return out;
}

}  // namespace kestrova::usage
