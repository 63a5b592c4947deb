// Gemini CLI chats: whole-document .json files and line-shaped .jsonl files under the tmp folder.
#include <sys/stat.h>

#include <cctype>
#include <set>

#include "usage/log_files.h"
#include "usage/log_records.h"
#include "util/text.h"
#include "usage/surfaces.h"
#include "util/crypto.h"

#include <fstream>
#include <sstream>

namespace kestrova::usage::detail {
namespace {

// A Gemini .json chat is one document and has to be read whole; past this size it is passed over.
constexpr std::int64_t MAX_CHAT_FILE_BYTES = 64LL * 1024 * 1024;


struct Message {
    std::optional<std::string> id;  // scalar key
    GeminiMessage m;
};

// Reads one of a message's own keys into `msg`; false on a JSON error.
bool read_message_key(std::string_view key, ondemand::value& v, Message& msg, bool& timestamp_nonnull) {
    if (jsonl::eq(key, "id")) {
        msg.id = jsonl::scalar_key(v);
    } else if (jsonl::eq(key, "timestamp")) {
        Kind k = kind_of(v);
        if (k == Kind::Bad) return false;
        timestamp_nonnull = k != Kind::Null;
        auto t = read_string(v);
        msg.m.timestamp = t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
    } else if (jsonl::eq(key, "model")) {
        msg.m.model = std::string(read_string(v).value_or(std::string_view{}));
    } else if (jsonl::eq(key, "tokens")) {
        msg.m.has_tokens = false;
        if (kind_of(v) != Kind::Object) return true;
        ondemand::object tokens;
        if (v.get_object().get(tokens)) return false;
        Count in, out, cached, thoughts;
        bool ok = for_each_field(tokens, [&](std::string_view tk, ondemand::value& tv) {
            if (jsonl::eq(tk, "input"))
                in = read_count(tv);
            else if (jsonl::eq(tk, "output"))
                out = read_count(tv);
            else if (jsonl::eq(tk, "cached"))
                cached = read_count(tv);
            else if (jsonl::eq(tk, "thoughts"))
                thoughts = read_count(tv);
            return true;
        });
        if (!ok) return false;
        // A count of the wrong kind leaves the message without usable tokens.
        if (in.bad || out.bad || cached.bad || thoughts.bad) return true;
        msg.m.has_tokens = true;
        msg.m.input = in.value;
        msg.m.output = out.value;
        msg.m.cached = cached.value;
        msg.m.thoughts = thoughts.value;
    }
    return true;
}

bool is_message_key(std::string_view key) {
    return jsonl::eq(key, "id") || jsonl::eq(key, "timestamp") || jsonl::eq(key, "model") || jsonl::eq(key, "tokens");
}

bool parse_message(ondemand::object& obj, Message& msg) {
    bool timestamp_nonnull = false;
    return for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
        return !is_message_key(key) || read_message_key(key, v, msg, timestamp_nonnull);
    });
}

// Appends the object elements of a JSON array; other elements are dropped.
bool parse_message_list(ondemand::value& v, std::vector<Message>& out) {
    ondemand::array arr;
    if (v.get_array().get(arr)) return false;
    for (auto element_result : arr) {
        ondemand::value element;
        if (std::move(element_result).get(element)) return false;
        Kind k = kind_of(element);
        if (k == Kind::Bad) return false;
        if (k != Kind::Object) continue;
        ondemand::object obj;
        if (element.get_object().get(obj)) return false;
        Message msg;
        if (!parse_message(obj, msg)) return false;
        out.push_back(std::move(msg));
    }
    return true;
}

// What one line of a .jsonl chat says.
struct ChatLine {
    bool header = false;  // non-null sessionId
    bool header_matches = false;
    bool set_messages = false;  // $set holds a messages list
    std::vector<Message> listed;  // from $set.messages
    bool timestamp_nonnull = false;
    Message self;
    bool has_messages_field = false;  // a top-level messages list (the whole-file shape)
    std::vector<Message> messages_field;
};

bool parse_chat_line(LineParser& parser, std::string_view text, std::string_view session_id, ChatLine& line,
                     bool want_messages_field) {
    ondemand::object obj;
    if (!parser.parse(text, obj)) return false;
    bool ok = for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
        if (jsonl::eq(key, "sessionId")) {
            Kind k = kind_of(v);
            if (k == Kind::Bad) return false;
            line.header = k != Kind::Null;
            auto sid = read_string(v);
            line.header_matches = sid && *sid == session_id;
        } else if (jsonl::eq(key, "$set")) {
            line.set_messages = false;
            line.listed.clear();
            if (kind_of(v) != Kind::Object) return true;
            ondemand::object set;
            if (v.get_object().get(set)) return false;
            return for_each_field(set, [&](std::string_view sk, ondemand::value& sv) {
                if (!jsonl::eq(sk, "messages")) return true;
                line.listed.clear();
                line.set_messages = kind_of(sv) == Kind::Array;
                return !line.set_messages || parse_message_list(sv, line.listed);
            });
        } else if (jsonl::eq(key, "messages") && want_messages_field) {
            line.messages_field.clear();
            line.has_messages_field = kind_of(v) == Kind::Array;
            return !line.has_messages_field || parse_message_list(v, line.messages_field);
        } else if (is_message_key(key)) {
            // The line may itself be a message.
            return read_message_key(key, v, line.self, line.timestamp_nonnull);
        }
        return true;
    });
    return ok && parser.finished();
}

// Line-shaped chat: a matching header opens it; after that, a $set of messages re-lists them
// and any other line with a timestamp is one message. nullopt when no header matches.
template <class Lines>
std::optional<std::vector<Message>> chat_from_lines(Lines& lines, std::string_view session_id, LineParser& parser,
                                                    std::optional<std::vector<Message>>* single_doc = nullptr) {
    bool matched = false;
    std::vector<Message> messages;
    int non_blank = 0;
    std::optional<std::vector<Message>> whole;  // the first line read as a whole document
    bool first_is_object = false;
    std::string_view text;
    while (lines.next(text)) {
        if (jsonl::is_blank(text)) continue;
        ++non_blank;
        ChatLine line;
        bool ok = parse_chat_line(parser, text, session_id, line, single_doc && non_blank == 1);
        if (non_blank == 1 && ok) {
            first_is_object = true;
            if (line.header_matches) whole = line.has_messages_field ? std::move(line.messages_field) : std::vector<Message>{};
        }
        if (!ok) continue;
        if (line.header) {
            if (!line.header_matches) {
                if (!single_doc) return std::nullopt;
                matched = false;
                break;
            }
            matched = true;
            continue;
        }
        if (!matched) continue;
        if (line.set_messages) {
            for (auto& m : line.listed) messages.push_back(std::move(m));
        } else if (line.timestamp_nonnull) {
            messages.push_back(std::move(line.self));
        }
    }
    if (single_doc) {
        // Exactly one JSON object in the file: it is read as a whole document instead.
        if (non_blank == 1 && first_is_object) {
            *single_doc = std::move(whole);
            return std::nullopt;
        }
        single_doc->reset();
    }
    if (!matched) return std::nullopt;
    return messages;
}

bool plain_id(std::string_view id) {
    if (id.empty()) return false;
    for (unsigned char c : id)
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':')) return false;
    return true;
}

// The messages of one chat file, or nullopt when the file is not that conversation's.
std::optional<std::vector<Message>> chat_file_messages(const fs::path& file, std::string_view session_id,
                                                       LineParser& parser) {
    if (file.extension() == ".jsonl") {
        LineReader reader(file);
        if (!reader.is_open()) return std::nullopt;
        std::optional<std::vector<Message>> single;
        auto lined = chat_from_lines(reader, session_id, parser, &single);
        // An unreadable chat is passed over, not read in part.
        if (reader.read_failed()) return std::nullopt;
        if (single) return single;
        return lined;
    }
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || st.st_size > MAX_CHAT_FILE_BYTES) return std::nullopt;
    simdjson::padded_string content;
    if (simdjson::padded_string::load(file.string()).get(content)) return std::nullopt;
    // One stray byte must not cost a whole chat: read it with such bytes replaced.
    if (!simdjson::validate_utf8(content.data(), content.size()))
        content = simdjson::padded_string(util::sanitize_utf8(std::string_view(content.data(), content.size())));
    std::string_view text(content.data(), content.size());
    if (plain_id(session_id) && !jsonl::contains(text, session_id)) return std::nullopt;

    // Whole-file shape: one JSON object naming its conversation, with a messages list.
    {
        ondemand::parser whole_parser;
        ondemand::document doc;
        ondemand::object obj;
        if (!whole_parser.iterate(content).get(doc) && !doc.get_object().get(obj)) {
            bool matches = false;
            std::vector<Message> messages;
            bool ok = for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
                if (jsonl::eq(key, "sessionId")) {
                    auto sid = read_string(v);
                    matches = sid && *sid == session_id;
                } else if (jsonl::eq(key, "messages")) {
                    messages.clear();
                    if (kind_of(v) == Kind::Array) return parse_message_list(v, messages);
                }
                return true;
            });
            const char* at = nullptr;
            if (ok && doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS) {
                if (!matches) return std::nullopt;
                return messages;
            }
        }
    }
    jsonl::MemoryLines lines(text);
    return chat_from_lines(lines, session_id, parser);
}



// The chat's `projectHash` (SHA-256 hex of the project's absolute path) and the file it sits in:
// the header line of a .jsonl chat, or the top level of a .json document.
struct ChatProject {
    fs::path file;
    std::optional<std::string> project_hash;
};

std::optional<std::string> text_key(const util::Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// nullopt: the file is not this conversation's.
std::optional<ChatProject> chat_project_in(const fs::path& file, std::string_view session_id) {
    if (file.extension() == ".jsonl") {
        LineReader reader(file);
        std::string_view text;
        while (reader.next(text)) {
            if (jsonl::is_blank(text)) continue;
            auto line = util::parse_json(text).value_or(util::Json::value_t::discarded);
            if (line.is_discarded() || !line.is_object()) continue;
            auto sid = line.find("sessionId");
            if (sid == line.end() || sid->is_null()) continue;  // lines before the header
            if (!sid->is_string() || sid->get_ref<const std::string&>() != session_id) return std::nullopt;
            return ChatProject{file, text_key(line, "projectHash")};
        }
        return std::nullopt;
    }
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || st.st_size > MAX_CHAT_FILE_BYTES) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string content = buf.str();
    if (plain_id(session_id) && !jsonl::contains(content, session_id)) return std::nullopt;
    auto doc = util::parse_json(content).value_or(util::Json::value_t::discarded);
    if (!doc.is_discarded() && doc.is_object()) {
        if (text_key(doc, "sessionId") != session_id) return std::nullopt;
        return ChatProject{file, text_key(doc, "projectHash")};
    }
    // Not one document: read it as lines, as the message reader does.
    jsonl::MemoryLines lines(content);
    std::string_view text;
    while (lines.next(text)) {
        auto line = util::parse_json(text).value_or(util::Json::value_t::discarded);
        if (line.is_discarded() || !line.is_object()) continue;
        auto sid = line.find("sessionId");
        if (sid == line.end() || sid->is_null()) continue;
        if (!sid->is_string() || sid->get_ref<const std::string&>() != session_id) return std::nullopt;
        return ChatProject{file, text_key(line, "projectHash")};
    }
    return std::nullopt;
}

// ~/.gemini/projects.json: {"projects": {"<absolute folder>": "<short name>"}}, the short name
// naming the folder under tmp. Empty when missing or of another shape.
std::vector<std::pair<std::string, std::string>> gemini_projects(const config::Settings& s) {
    std::vector<std::pair<std::string, std::string>> out;
    const fs::path file = fs::path(s.GEMINI_TMP_DIR).parent_path() / "projects.json";
    if (!is_file(file)) return out;
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto doc = util::parse_json(text).value_or(util::Json::value_t::discarded);
    if (doc.is_discarded() || !doc.is_object()) return out;
    auto projects = doc.find("projects");
    if (projects == doc.end() || !projects->is_object()) return out;
    for (auto it = projects->begin(); it != projects->end(); ++it)
        out.emplace_back(it.key(), it->is_string() ? it->get<std::string>() : std::string());
    return out;
}

}  // namespace

std::vector<GeminiMessage> first_matching_chat(const config::Settings& s, std::string_view session_id) {
    if (session_id.empty()) return {};
    LineParser parser;
    for (const auto& file : gemini_chat_files(s)) {
        auto messages = chat_file_messages(file, session_id, parser);
        if (!messages) continue;
        std::vector<GeminiMessage> out;
        std::set<std::string> ids;
        for (auto& msg : *messages) {
            if (msg.id && !ids.insert(*msg.id).second) continue;
            out.push_back(std::move(msg.m));
        }
        return out;
    }
    return {};
}

Collected gemini_records(const config::Settings& s, std::string_view id) {
    Collected out;
    LocalDays days;
    for (const auto& m : first_matching_chat(s, id)) {
        if (!m.has_tokens || !m.timestamp) continue;
        auto day = days.of(*m.timestamp);
        if (!day) continue;
        BilledTokens t;
        t.input = std::max<std::int64_t>(m.input - m.cached, 0);
        t.cache_read = m.cached;
        t.output = saturating_add(m.output, m.thoughts);
        out.items.push_back(Item{*day, out.model_index(m.model), t, days.last_us()});
    }
    return out;
}

}  // namespace kestrova::usage::detail

namespace kestrova::usage {

std::optional<std::string> gemini_repo(const config::Settings& s, std::string_view session_id) {
    if (session_id.empty() || s.GEMINI_TMP_DIR.empty()) return std::nullopt;
    std::optional<detail::ChatProject> chat;
    for (const auto& file : detail::gemini_chat_files(s))
        if ((chat = detail::chat_project_in(file, session_id))) break;
    if (!chat) return std::nullopt;
    // The chat's folder under tmp: the hash itself (older releases) or a short name.
    const std::string tmp_name = chat->file.parent_path().parent_path().filename().string();
    for (const auto& [folder, short_name] : detail::gemini_projects(s)) {
        const std::string hash = util::sha256_hex(folder);
        if ((chat->project_hash && *chat->project_hash == hash) || hash == tmp_name ||
            (!short_name.empty() && short_name == tmp_name))
            return folder;
    }
    return std::nullopt;
}

}  // namespace kestrova::usage
