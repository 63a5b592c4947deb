#include "detection/detectors/copilot_usage.h"

#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>

#include "util/json_lines.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::detection {

namespace copilot_usage {
namespace {

namespace fs = std::filesystem;
namespace jsonl = util::jsonl;
namespace ondemand = simdjson::ondemand;

// Only regular files are opened: a FIFO left in a session folder would block the reader.
bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The keys of one event that are read. Views point into the parser and live until its next parse.
struct EventLine {
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> type;
    std::optional<std::string_view> own_model;   // the event's own selectedModel, when text
    std::optional<std::string_view> data_model;  // data.selectedModel, when text
    bool data_model_other = false;               // data.selectedModel is there but neither text nor null
    std::optional<std::int64_t> output_tokens;   // data.outputTokens, when a whole number in range
    std::optional<std::string_view> request_id;  // data.requestId, when text
};

bool read_data(ondemand::value& v, EventLine& line) {
    // A later "data" key replaces an earlier one, as in any JSON reader that keeps the last.
    line.data_model.reset();
    line.data_model_other = false;
    line.output_tokens.reset();
    line.request_id.reset();
    if (jsonl::kind_of(v) != jsonl::Kind::Object) return true;  // counts as an empty object
    ondemand::object data;
    if (v.get_object().get(data)) return false;
    // Every other key (the message body, reasoning text...) is skipped unread.
    return jsonl::for_each_field(data, [&](std::string_view key, ondemand::value& dv) {
        if (jsonl::eq(key, "selectedModel")) {
            jsonl::Kind k = jsonl::kind_of(dv);
            line.data_model = jsonl::read_string(dv);
            line.data_model_other = k != jsonl::Kind::String && k != jsonl::Kind::Null;
        } else if (jsonl::eq(key, "outputTokens")) {
            line.output_tokens.reset();
            if (jsonl::kind_of(dv) != jsonl::Kind::Number) return true;
            jsonl::Count c = jsonl::read_count(dv);
            if (!c.bad) line.output_tokens = c.value;
        } else if (jsonl::eq(key, "requestId")) {
            line.request_id = jsonl::read_string(dv);
        }
        return true;
    });
}

// False when the line is not exactly one valid JSON object; nothing of such a line is used.
bool parse_event(jsonl::LineParser& parser, std::string_view text, EventLine& line) {
    ondemand::object obj;
    if (!parser.parse(text, obj)) return false;
    bool ok = jsonl::for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
        if (jsonl::eq(key, "timestamp"))
            line.timestamp = jsonl::read_string(v);
        else if (jsonl::eq(key, "type"))
            line.type = jsonl::read_string(v);
        else if (jsonl::eq(key, "selectedModel"))
            line.own_model = jsonl::read_string(v);
        else if (jsonl::eq(key, "data"))
            return read_data(v, line);
        return true;
    });
    return ok && parser.finished();
}

// The conversation's model from a "session.start" event: data.selectedModel, or the event's own
// selectedModel when that is absent or empty. Empty when neither names one.
std::string_view start_model(const EventLine& line) {
    if (line.data_model && !line.data_model->empty()) return *line.data_model;
    if (line.data_model_other) return {};
    return line.own_model.value_or(std::string_view{});
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    return b > std::numeric_limits<std::int64_t>::max() - a ? std::numeric_limits<std::int64_t>::max() : a + b;
}

std::string utf8_text(std::string s) { return util::is_valid_utf8(s) ? s : util::sanitize_utf8(s); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

namespace detail {

std::optional<std::string> workspace_cwd(const fs::path& folder) {
    const fs::path file = folder / "workspace.yaml";
    if (!regular_file(file)) return std::nullopt;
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

std::optional<util::Json> read_one(const fs::path& folder) {
    const std::string id = folder.filename().string();
    if (id.empty() || !util::is_valid_utf8(id)) return std::nullopt;
    const fs::path events = folder / "events.jsonl";
    if (!regular_file(events)) return std::nullopt;
    jsonl::LineReader reader(events);
    if (!reader.is_open()) return std::nullopt;

    jsonl::LineParser parser;
    std::optional<std::string> first, last, model;
    std::int64_t output = 0;
    std::set<std::string, std::less<>> requests;
    std::string_view text;
    // A half-written last line (Copilot may be appending) fails to parse and is passed over.
    while (reader.next(text)) {
        EventLine line;
        if (!parse_event(parser, text, line)) continue;
        if (line.timestamp) {
            if (!first || *line.timestamp < *first) first = std::string(*line.timestamp);
            if (!last || *line.timestamp > *last) last = std::string(*line.timestamp);
        }
        if (!line.type) continue;
        if (!model && *line.type == "session.start") {
            std::string_view chosen = start_model(line);
            if (!chosen.empty()) model = std::string(chosen);
        } else if (*line.type == "assistant.message") {
            // Several messages of one request all add their tokens; the request counts once.
            if (line.output_tokens) output = sat_add(output, *line.output_tokens);
            if (line.request_id && requests.find(*line.request_id) == requests.end())
                requests.emplace(*line.request_id);
        }
    }
    if (reader.read_failed() || !first) return std::nullopt;

    util::Json models = util::Json::array();
    if (model) models.push_back(utf8_text(std::move(*model)));
    util::Json entry = util::Json::object();
    entry["sessionId"] = id;
    entry["firstActivity"] = utf8_text(std::move(*first));
    entry["lastActivity"] = utf8_text(std::move(*last));
    // Copilot logs output tokens per message and nothing else; it bills per request.
    entry["inputTokens"] = 0;
    entry["cacheReadTokens"] = 0;
    entry["cacheCreationTokens"] = 0;
    entry["outputTokens"] = output;
    entry["totalTokens"] = output;
    entry["totalCost"] = nullptr;
    entry["modelsUsed"] = std::move(models);
    entry["messages"] = static_cast<std::int64_t>(requests.size());
    auto cwd = workspace_cwd(folder);
    entry["projectPath"] = cwd ? util::Json(*cwd) : util::Json(nullptr);
    return entry;
}

}  // namespace detail

std::vector<util::Json> read_sessions(const config::Settings& s, std::string_view since, std::string_view until) {
    if (!util::is_date(since) || !util::is_date(until))
        throw std::invalid_argument("since and until must be YYYY-MM-DD dates");
    std::vector<util::Json> out;
    const fs::path root(s.COPILOT_SESSION_STATE_DIR);
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) return out;
    fs::directory_iterator it(root, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        auto entry = detail::read_one(it->path());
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

}  // namespace copilot_usage

std::vector<util::Json> CopilotUsageReaderMixin::local_usage_sessions(const std::string& since,
                                                                      const std::string& until) const {
    return copilot_usage::read_sessions(settings_, since, until);
}

}  // namespace kestrova::detection
