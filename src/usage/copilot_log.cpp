#include "usage/copilot_log.h"

#include <algorithm>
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

// Token figures of one model call, or of one model in a shutdown summary.
struct Usage {
    std::string_view model;
    BilledTokens tokens;
};

// The keys of one event that are read. Views point into the parser and live until its next parse.
struct CopilotLine {
    std::optional<std::string_view> type;
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> line_model;  // the event's own selectedModel, when text
    std::optional<std::string_view> data_model;  // data.selectedModel, when text
    bool data_model_nontext = false;             // data.selectedModel is there but neither text nor null
    std::optional<std::int64_t> output_tokens;   // data.outputTokens, when a whole number in range
    std::optional<std::string_view> request_id;  // data.requestId, when text
    std::optional<std::string_view> interaction_id;  // data.interactionId, when text
    std::optional<Usage> usage;                  // data.usage of a "session.usage_record"
    std::vector<Usage> model_metrics;            // data.modelMetrics of a "session.shutdown"
};

// inputTokens, outputTokens, cacheReadTokens, cacheWriteTokens (and model, when asked) of one
// usage object. False when a count is not a whole number in range: such figures are not used.
bool read_usage(ondemand::value& v, Usage& u, bool with_model) {
    if (kind_of(v) != Kind::Object) return false;
    ondemand::object obj;
    if (v.get_object().get(obj)) return false;
    bool good = true;
    bool ok = jsonl::for_each_field(obj, [&](std::string_view key, ondemand::value& uv) {
        std::int64_t* into = nullptr;
        if (jsonl::eq(key, "inputTokens")) into = &u.tokens.input;
        else if (jsonl::eq(key, "outputTokens")) into = &u.tokens.output;
        else if (jsonl::eq(key, "cacheReadTokens")) into = &u.tokens.cache_read;
        else if (jsonl::eq(key, "cacheWriteTokens")) into = &u.tokens.cache_write_5m;
        else if (with_model && jsonl::eq(key, "model")) u.model = jsonl::read_string(uv).value_or(std::string_view{});
        if (into) {
            jsonl::Count c = jsonl::read_count(uv);
            if (c.bad) good = false;
            *into = c.value;
        }
        return true;
    });
    return ok && good;
}

// data.modelMetrics: {"<model>": {"requests": {...}, "usage": {...}}, ...}.
bool read_model_metrics(ondemand::value& v, std::vector<Usage>& out) {
    out.clear();
    if (kind_of(v) != Kind::Object) return true;
    ondemand::object models;
    if (v.get_object().get(models)) return false;
    return jsonl::for_each_field(models, [&](std::string_view model, ondemand::value& mv) {
        if (kind_of(mv) != Kind::Object) return true;
        ondemand::object metrics;
        if (mv.get_object().get(metrics)) return false;
        return jsonl::for_each_field(metrics, [&](std::string_view key, ondemand::value& uv) {
            if (!jsonl::eq(key, "usage")) return true;
            Usage u{model, {}};
            if (read_usage(uv, u, false)) out.push_back(u);
            return true;
        });
    });
}

bool read_data(ondemand::value& v, CopilotLine& line) {
    // A later "data" key replaces an earlier one, as in any JSON reader that keeps the last.
    line.data_model.reset();
    line.data_model_nontext = false;
    line.output_tokens.reset();
    line.request_id.reset();
    line.interaction_id.reset();
    line.usage.reset();
    line.model_metrics.clear();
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
        } else if (jsonl::eq(key, "interactionId")) {
            // 1.0.102 names the user's request this way; older versions wrote requestId.
            line.interaction_id = jsonl::read_string(dv);
        } else if (jsonl::eq(key, "usage")) {
            Usage u;
            line.usage.reset();
            if (read_usage(dv, u, true)) line.usage = u;
        } else if (jsonl::eq(key, "modelMetrics")) {
            return read_model_metrics(dv, line.model_metrics);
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

// What a scan hands on: each "assistant.message" (its stamp, output, request, and the model named
// by the first start before it, empty if none yet), each "session.usage_record" and each model
// of each "session.shutdown", with owned copies of the names.
struct Message {
    std::optional<std::string> timestamp;
    std::optional<std::int64_t> output_tokens;
    std::optional<std::string> request_id;
    std::string model;
};
struct Record {
    std::optional<std::string> timestamp;
    std::string model;
    BilledTokens tokens;
};
struct Scan {
    std::string model;  // of the first start that names one
    std::vector<Message> messages;
    std::vector<Record> usage_records;
    std::vector<Record> shutdown_metrics;

    // The figures a conversation is priced by. Copilot 1.0.102 writes one usage record per model
    // call and no output on messages; a shutdown summarises a run; older versions wrote only the
    // messages' output. Each is a view of the same calls, so only the first present is used.
    std::vector<Record> records() const {
        if (!usage_records.empty()) return usage_records;
        if (!shutdown_metrics.empty()) return shutdown_metrics;
        std::vector<Record> out;
        for (const auto& m : messages) {
            if (!m.output_tokens) continue;
            BilledTokens t;
            t.output = *m.output_tokens;
            out.push_back(Record{m.timestamp, m.model, t});
        }
        return out;
    }
};

std::optional<std::string> owned(std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// The one pass over a conversation's events. `on_timestamp` sees the stamp of every event;
// without it, lines that name no event read here are passed over unparsed. False when the file
// cannot be opened or fails part-way.
template <class OnTimestamp>
bool scan_events(const fs::path& file, Scan& scan, OnTimestamp* on_timestamp) {
    jsonl::LineReader reader(file);
    if (!reader.is_open()) return false;
    jsonl::LineParser parser;
    std::string_view text;
    // A half-written last line (Copilot may be appending) fails to parse and is passed over.
    while (reader.next(text)) {
        if (!on_timestamp && !jsonl::contains(text, "assistant.message") &&
            !jsonl::contains(text, "session.usage_record") && !jsonl::contains(text, "session.shutdown") &&
            (!scan.model.empty() || !jsonl::contains(text, "session.start")))
            continue;
        CopilotLine line;
        if (!parse_line(parser, text, line)) continue;
        if (on_timestamp && line.timestamp) (*on_timestamp)(*line.timestamp);
        if (!line.type) continue;
        if (*line.type == "session.start") {
            // A start that names no model leaves it for a later start to name.
            if (scan.model.empty()) scan.model = std::string(start_model(line));
        } else if (*line.type == "assistant.message") {
            scan.messages.push_back(Message{owned(line.timestamp), line.output_tokens,
                                            owned(line.request_id ? line.request_id : line.interaction_id), scan.model});
        } else if (*line.type == "session.usage_record" && line.usage) {
            std::string model = line.usage->model.empty() ? scan.model : std::string(line.usage->model);
            scan.usage_records.push_back(Record{owned(line.timestamp), std::move(model), line.usage->tokens});
        } else if (*line.type == "session.shutdown") {
            for (const auto& u : line.model_metrics)
                scan.shutdown_metrics.push_back(Record{owned(line.timestamp), std::string(u.model), u.tokens});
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
    auto stamp = [&](std::string_view t) {
        if (!first || t < *first) first = std::string(t);
        if (!last || t > *last) last = std::string(t);
    };
    Scan scan;
    if (!scan_events(events, scan, &stamp) || !first) return std::nullopt;

    std::set<std::string, std::less<>> requests;
    for (const auto& m : scan.messages)
        if (m.request_id) requests.insert(*m.request_id);
    BilledTokens total;
    std::vector<std::string> models;
    for (const auto& r : scan.records()) {
        total += r.tokens;
        std::string name = utf8_text(r.model);
        if (!name.empty() && std::find(models.begin(), models.end(), name) == models.end()) models.push_back(name);
    }
    if (models.empty() && !scan.model.empty()) models.push_back(utf8_text(scan.model));

    UsageEntry entry = util::Json::object();
    entry["sessionId"] = id;
    entry["firstActivity"] = utf8_text(*first);
    entry["lastActivity"] = utf8_text(*last);
    entry["inputTokens"] = total.input;
    entry["cacheReadTokens"] = total.cache_read;
    entry["cacheCreationTokens"] = saturating_add(total.cache_write_5m, total.cache_write_1h);
    entry["outputTokens"] = total.output;
    entry["totalTokens"] = saturating_add(saturating_add(total.input, total.output),
                                          saturating_add(total.cache_read, saturating_add(total.cache_write_5m, total.cache_write_1h)));
    // Copilot bills per request; the price of the tokens is the usage tool's to give.
    entry["totalCost"] = nullptr;
    entry["modelsUsed"] = models;
    entry["messages"] = static_cast<std::int64_t>(requests.size());
    auto cwd = copilot_workspace_cwd(folder);
    entry["projectPath"] = cwd ? util::Json(*cwd) : util::Json(nullptr);
    return entry;
}

// One item per record the conversation is priced by, so the days add up to its total.
Collected copilot_records(const config::Settings& s, std::string_view id) {
    Collected out;
    LocalDays days;
    for (const auto& file : copilot_events_file(s, id)) {
        if (!is_file(file)) continue;
        Scan scan;
        if (!scan_events(file, scan, static_cast<void (*)(std::string_view)>(nullptr)))
            throw std::runtime_error("events read failed");
        for (const auto& r : scan.records()) {
            auto day = days.of(r.timestamp.value_or(std::string{}));
            if (!day) continue;
            out.items.push_back(Item{*day, out.model_index(r.model), r.tokens, days.last_us()});
        }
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
        // The window is of local dates: the session's day is the local date of its last activity.
        const std::string& last = (*entry)["lastActivity"].get_ref<const std::string&>();
        const auto at = util::parse_instant(last, {util::NoOffset::Utc, true});
        if (!at) continue;
        const std::string day = util::local_date(*at).text();
        if (day < since || day >= until) continue;
        out.push_back(std::move(*entry));
    }
    return out;
}

}  // namespace kestrova::usage
