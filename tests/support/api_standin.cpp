/*
 * A loopback HTTP server runs on a thread of its own and answers model API calls with made-up
 * replies. A model request with a readable body takes a number n from next_answer, gets its usage
 * figures from n through usage_of_answer, is written in its protocol's format and is then stored
 * by record. Tests configure replies and headers through the setters and read copies of the
 * results back. Handlers and tests run on different threads, so the lists, the counter, the reply
 * function and the headers are shared under mu_. The constructor must register routes from narrow
 * to broad, then bind, then start listening.
 */
#include "support/api_standin.h"

#include <httplib.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

namespace kestrova::testing {

using nlohmann::json;

// Needs n of at least 1, as the shift below uses n - 1. For n = 3 this gives 103 input, 4 output,
// 1003 cache-creation and 503 cache-read tokens, so a figure that lands in the wrong column shows
// at once.
AnsweredRequest usage_of_answer(std::size_t n) {
    AnsweredRequest a;
    a.n = n;
    const auto k = static_cast<long long>(n);
    a.input_tokens = 100 + k;
    // From the 21st answer on the figure is 1, the same as for the first answer, so it no longer
    // identifies one; answers_with_output leaves those out.
    a.output_tokens = n <= 20 ? 1LL << (n - 1) : 1;
    a.cache_creation_input_tokens = 1000 + k;
    a.cache_read_input_tokens = 500 + k;
    return a;
}

// Treats the total as a bit set: 5 is 4 + 1, which picks answers 3 and 1. The result keeps the
// order of `answered`.
std::vector<AnsweredRequest> answers_with_output(const std::vector<AnsweredRequest>& answered, long long output_tokens) {
    std::vector<AnsweredRequest> out;
    long long left = output_tokens;
    for (const auto& a : answered)
        if (a.n <= 20 && (left & a.output_tokens)) {
            out.push_back(a);
            // Clearing the bit means an answer that appears twice in the list is taken only once.
            left &= ~a.output_tokens;
        }
    // A bit left over belongs to no listed answer, so a partial match is dropped. With only
    // answers 1 and 2 listed, 6 takes answer 2, leaves 4 and returns nothing. A total of 0 also
    // returns an empty list.
    if (left != 0) out.clear();
    return out;
}

// Adds up the records, not the figures as sent: for the OpenAI protocols, cached input is in
// cache_read_input_tokens here and not in input_tokens.
UsageTotals totals_of(const std::vector<AnsweredRequest>& answered) {
    UsageTotals t;
    for (const auto& a : answered) {
        t.input_tokens += a.input_tokens;
        t.output_tokens += a.output_tokens;
        t.cache_creation_input_tokens += a.cache_creation_input_tokens;
        t.cache_read_input_tokens += a.cache_read_input_tokens;
        ++t.requests;
    }
    return t;
}

namespace {

// The CLI asks for structured output (session titles) with a JSON schema; answering with
// plain text makes it retry, so such requests get an object that fits the schema.
std::string fitting_json(const json& schema) {
    json out = json::object();
    const json props = schema.value("properties", json::object());
    // Only required properties are filled in; optional ones are left out, and a nested object
    // stays empty whatever its own schema requires.
    for (const auto& name : schema.value("required", json::array())) {
        const std::string key = name.get<std::string>();
        // The contains check has to come first, because operator[] on a const json must not be
        // given a missing key. A property without a declared type is treated as a string.
        const std::string type = props.contains(key) ? props[key].value("type", "string") : "string";
        if (type == "string")
            out[key] = "Stand-in";
        else if (type == "number" || type == "integer")
            out[key] = 0;
        else if (type == "boolean")
            out[key] = false;
        else if (type == "array")
            out[key] = json::array();
        else
            out[key] = json::object();
    }
    // The object goes back as text, since the protocols carry structured output inside an ordinary
    // text field.
    return out.dump();
}

// The blank line ends the event. dump() without indentation writes one line and escapes newlines
// inside strings, so reply text with line breaks cannot split the data field.
std::string sse(const char* event, const json& data) {
    return std::string("event: ") + event + "\ndata: " + data.dump() + "\n\n";
}
// Chat Completions chunks carry no event name, only data.
std::string sse_data(const json& data) { return "data: " + data.dump() + "\n\n"; }

json error_body(const std::string& type, const std::string& message) {
    return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

json parse_body(const httplib::Request& req) {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object. Valid
    // JSON of another kind, such as a list, also ends up as null, so callers need only test
    // is_null().
    json body = json::parse(req.body, nullptr, false);
    return body.is_object() ? body : json();
}

std::time_t unix_now() { return std::time(nullptr); }

}  // namespace

ApiStandin::ApiStandin() : server_(std::make_unique<httplib::Server>()) {
    std::random_device rd;
    char hex[16];
    // Eight hex digits and the terminator fit the buffer. Numbering starts at 1 in each instance,
    // so the prefix is what keeps the ids of two instances apart.
    std::snprintf(hex, sizeof hex, "%08x", rd());
    id_prefix_ = hex;
    // No lock is needed here, since the listening thread starts only at the end of the
    // constructor.
    reply_ = [](std::size_t) { return std::string("Hello from the stand-in."); };

    auto& svr = *server_;
    // Called on the server's threads for whichever route replied, so requests_ also holds the
    // calls that never reach answered_.
    svr.set_logger([this](const httplib::Request& req, const httplib::Response&) {
        std::lock_guard lock(mu_);
        requests_.push_back(req.method + " " + req.path);
    });
    // Handlers capture this lambda by value because they outlive the constructor. It is called
    // before next_answer, so a rejected body uses up no number and leaves no record.
    auto unreadable = [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mu_);
            unknown_.push_back(req.method + " " + req.path + " (unreadable body)");
        }
        res.status = 400;
        res.set_content(error_body("invalid_request_error", "unreadable body").dump(), "application/json");
    };

    // Counting tokens takes no number, so such calls do not shift the figures of the real answers.
    svr.Post(R"(.*/messages/count_tokens)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(json{{"input_tokens", 10}}.dump(), "application/json");
    });
    svr.Post(R"((/v1)?/messages)", [this, unreadable](const httplib::Request& req, httplib::Response& res) {
        json body = parse_body(req);
        if (body.is_null()) return unreadable(req, res);
        // `reply` is a copy that is called without mu_ held, so it may call back into this object,
        // for example answered_count(). It can also run on several threads at once.
        auto [n, reply] = next_answer();
        AnsweredRequest a = usage_of_answer(n);
        a.protocol = ApiProtocol::anthropic_messages;
        a.model = body.value("model", "");
        a.streamed = body.value("stream", false);
        a.request_id = "req_standin_" + id_prefix_ + "_" + std::to_string(n);

        std::string text;
        // Each missing level falls back to an empty object, so a request without a format ends
        // with type "" and gets the normal reply.
        const json format = body.value("output_config", json::object()).value("format", json::object());
        if (format.value("type", "") == "json_schema")
            text = fitting_json(format.value("schema", json::object()));
        else
            text = reply(n);

        const std::string msg_id = "msg_standin_" + id_prefix_ + "_" + std::to_string(n);
        // The output count of 1 is only an opening figure; the final one comes in message_delta.
        // For n = 3 a stream shows 1 and then 4, and the right total is 4, not 5.
        const json usage_start = {{"input_tokens", a.input_tokens},
                                  {"output_tokens", 1},
                                  {"cache_creation_input_tokens", a.cache_creation_input_tokens},
                                  {"cache_read_input_tokens", a.cache_read_input_tokens}};
        // Describes a message that has just begun, as message_start needs it. The branch that does
        // not stream fills in the content, stop reason and output count afterwards.
        json message = {{"id", msg_id},          {"type", "message"},     {"role", "assistant"},
                        {"model", a.model},      {"content", json::array()}, {"stop_reason", nullptr},
                        {"stop_sequence", nullptr}, {"usage", usage_start}};
        res.set_header("request-id", a.request_id);
        add_answer_headers(res);
        if (a.streamed) {
            // The events are collected into one string and sent as a single body, so a client gets
            // the stream's format but no pauses between events.
            std::string out;
            out += sse("message_start", {{"type", "message_start"}, {"message", message}});
            out += sse("content_block_start", {{"type", "content_block_start"},
                                               {"index", 0},
                                               {"content_block", {{"type", "text"}, {"text", ""}}}});
            out += sse("content_block_delta", {{"type", "content_block_delta"},
                                               {"index", 0},
                                               {"delta", {{"type", "text_delta"}, {"text", text}}}});
            out += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
            out += sse("message_delta", {{"type", "message_delta"},
                                         {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                         {"usage", {{"output_tokens", a.output_tokens}}}});
            out += sse("message_stop", {{"type", "message_stop"}});
            res.set_content(out, "text/event-stream");
        } else {
            // The explicit json::array matters: left to guess, the library may turn nested braces
            // into an object.
            message["content"] = json::array({{{"type", "text"}, {"text", text}}});
            message["stop_reason"] = "end_turn";
            message["usage"]["output_tokens"] = a.output_tokens;
            res.set_content(message.dump(), "application/json");
        }
        // Stored before the handler returns, and so before the response goes out: a client that
        // has its answer can count on finding it in answered(). `a` is moved from here, so this
        // has to stay last.
        record(std::move(a));
    });

    // OpenAI counts cached input inside prompt_tokens.
    svr.Post(R"(.*/chat/completions)", [this, unreadable](const httplib::Request& req, httplib::Response& res) {
        json body = parse_body(req);
        if (body.is_null()) return unreadable(req, res);
        auto [n, reply] = next_answer();
        AnsweredRequest a = usage_of_answer(n);
        a.protocol = ApiProtocol::openai_chat;
        // This protocol's usage has no field for cache creation, so the record must not claim the
        // figure set by usage_of_answer.
        a.cache_creation_input_tokens = 0;
        a.model = body.value("model", "");
        a.streamed = body.value("stream", false);
        a.request_id = "req_standin_" + id_prefix_ + "_" + std::to_string(n);
        const json format = body.value("response_format", json::object());
        // The schema sits one level deeper here than in the Responses API, under
        // json_schema.schema.
        const std::string text = format.value("type", "") == "json_schema"
                                     ? fitting_json(format.value("json_schema", json::object()).value("schema", json::object()))
                                     : reply(n);
        // For n = 2 this is 102 + 502 = 604 prompt tokens, of which 502 are reported as cached;
        // with 2 completion tokens the total is 606.
        const long long prompt = a.input_tokens + a.cache_read_input_tokens;
        const json usage = {{"prompt_tokens", prompt},
                            {"completion_tokens", a.output_tokens},
                            {"total_tokens", prompt + a.output_tokens},
                            {"prompt_tokens_details", {{"cached_tokens", a.cache_read_input_tokens}}},
                            {"completion_tokens_details", {{"reasoning_tokens", 0}}}};
        const std::string id = "chatcmpl-standin-" + id_prefix_ + "-" + std::to_string(n);
        // Read once, so that all chunks of a stream carry the same time.
        const auto created = unix_now();
        res.set_header("x-request-id", a.request_id);
        add_answer_headers(res);
        if (a.streamed) {
            auto chunk = [&](json delta, json finish) {
                return json{{"id", id},
                            {"object", "chat.completion.chunk"},
                            {"created", created},
                            {"model", a.model},
                            {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
            };
            std::string out;
            out += sse_data(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
            out += sse_data(chunk({{"content", text}}, nullptr));
            // The closing chunk has an empty delta and is the only one with a finish reason; the
            // earlier ones pass null.
            json last = chunk(json::object(), "stop");
            // Usage comes in a chunk of its own when asked for, else with the last one.
            const bool own_chunk = body.value("stream_options", json::object()).value("include_usage", false);
            if (own_chunk) {
                out += sse_data(last);
                out += sse_data({{"id", id}, {"object", "chat.completion.chunk"}, {"created", created}, {"model", a.model},
                                 {"choices", json::array()}, {"usage", usage}});
            } else {
                last["usage"] = usage;
                out += sse_data(last);
            }
            // Written by hand because the end marker is not JSON; sse_data would put quotes around
            // it.
            out += "data: [DONE]\n\n";
            res.set_content(out, "text/event-stream");
        } else {
            json answer = {{"id", id},
                           {"object", "chat.completion"},
                           {"created", created},
                           {"model", a.model},
                           {"choices", json::array({{{"index", 0},
                                                     {"message", {{"role", "assistant"}, {"content", text}}},
                                                     {"finish_reason", "stop"}}})},
                           {"usage", usage}};
            res.set_content(answer.dump(), "application/json");
        }
        record(std::move(a));
    });

    svr.Post(R"(.*/responses)", [this, unreadable](const httplib::Request& req, httplib::Response& res) {
        json body = parse_body(req);
        if (body.is_null()) return unreadable(req, res);
        auto [n, reply] = next_answer();
        AnsweredRequest a = usage_of_answer(n);
        a.protocol = ApiProtocol::openai_responses;
        a.cache_creation_input_tokens = 0;
        a.model = body.value("model", "");
        a.streamed = body.value("stream", false);
        a.request_id = "req_standin_" + id_prefix_ + "_" + std::to_string(n);
        const json format = body.value("text", json::object()).value("format", json::object());
        const std::string text =
            format.value("type", "") == "json_schema" ? fitting_json(format.value("schema", json::object())) : reply(n);
        // Cached input is included as in Chat Completions: for n = 1, 101 + 501 = 602, and 603
        // with the output token.
        const long long input = a.input_tokens + a.cache_read_input_tokens;
        const json usage = {{"input_tokens", input},
                            {"input_tokens_details", {{"cached_tokens", a.cache_read_input_tokens}}},
                            {"output_tokens", a.output_tokens},
                            {"output_tokens_details", {{"reasoning_tokens", 0}}},
                            {"total_tokens", input + a.output_tokens}};
        const std::string resp_id = "resp_standin_" + id_prefix_ + "_" + std::to_string(n);
        // Every event about the message repeats this id, which lets a client tie the text to its
        // output item.
        const std::string item_id = "msg_standin_" + id_prefix_ + "_" + std::to_string(n);
        const json part = {{"type", "output_text"}, {"text", text}, {"annotations", json::array()}};
        const json item = {{"id", item_id}, {"type", "message"}, {"status", "completed"}, {"role", "assistant"},
                           {"content", json::array({part})}};
        // Built in its finished state; the streaming branch derives the unfinished views from
        // copies of it.
        json response = {{"id", resp_id},       {"object", "response"}, {"created_at", unix_now()},
                         {"status", "completed"}, {"model", a.model},   {"output", json::array({item})},
                         {"usage", usage},       {"error", nullptr},    {"incomplete_details", nullptr}};
        res.set_header("x-request-id", a.request_id);
        add_answer_headers(res);
        if (a.streamed) {
            // The opening events must not give away the result, so output is emptied and usage is
            // null. The figures therefore appear only in response.completed.
            json started = response;
            started["status"] = "in_progress";
            started["output"] = json::array();
            started["usage"] = nullptr;
            json open_item = item;
            open_item["status"] = "in_progress";
            open_item["content"] = json::array();
            int seq = 0;
            std::string out;
            // Takes `data` by value in order to add the type and number to it. Numbers follow the
            // order of the calls, from 0 for response.created to 8 for response.completed, so a
            // new event must be placed where it belongs in the stream.
            auto event = [&](const char* type, json data) {
                data["type"] = type;
                data["sequence_number"] = seq++;
                out += sse(type, data);
            };
            event("response.created", {{"response", started}});
            event("response.in_progress", {{"response", started}});
            event("response.output_item.added", {{"output_index", 0}, {"item", open_item}});
            event("response.content_part.added", {{"item_id", item_id}, {"output_index", 0}, {"content_index", 0},
                                                  {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}}}});
            event("response.output_text.delta", {{"item_id", item_id}, {"output_index", 0}, {"content_index", 0}, {"delta", text}});
            // Repeats the full text already sent as the single delta; it is not a further piece to
            // append.
            event("response.output_text.done", {{"item_id", item_id}, {"output_index", 0}, {"content_index", 0}, {"text", text}});
            event("response.content_part.done", {{"item_id", item_id}, {"output_index", 0}, {"content_index", 0}, {"part", part}});
            event("response.output_item.done", {{"output_index", 0}, {"item", item}});
            event("response.completed", {{"response", response}});
            res.set_content(out, "text/event-stream");
        } else {
            res.set_content(response.dump(), "application/json");
        }
        record(std::move(a));
    });

    // One list that reads as either vendor's.
    svr.Get(R"(.*/models)", [](const httplib::Request&, httplib::Response& res) {
        // Each entry carries both sets of fields: object, created and owned_by for OpenAI, type,
        // created_at and display_name for Anthropic.
        json data = json::array();
        for (const char* id : {kOpenAiModel, kAnthropicModel, "gpt-4.1-mini"})
            data.push_back({{"id", id},
                            {"object", "model"},
                            {"type", "model"},
                            {"created", 1735689600},
                            {"created_at", "2025-01-01T00:00:00Z"},
                            {"owned_by", "standin"},
                            {"display_name", id}});
        // has_more is false so that a client that reads page by page stops after this one.
        res.set_content(json{{"object", "list"}, {"data", data}, {"has_more", false}}.dump(), "application/json");
    });
    // Has to come before the general /api/ routes, because the library uses the first registered
    // pattern that matches.
    svr.Get("/api/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"message":"hello"})", "application/json");
    });
    // A vendor's own service beside the model API (Droid's feature flags, session sync and
    // usage reports): an empty answer keeps it going without anything to say.
    auto vendor_service = [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); };
    // These calls show up in requests() but not in unknown_paths(). DELETE and OPTIONS under /api/
    // have no route here and fall through to the not-found handler.
    svr.Get(R"(/api/.*)", vendor_service);
    svr.Post(R"(/api/.*)", vendor_service);
    svr.Put(R"(/api/.*)", vendor_service);
    svr.Patch(R"(/api/.*)", vendor_service);

    // Anything else gets a harmless not-found, and is noted so a test can show what was asked.
    auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
        std::string what = req.method + " " + req.path;
        {
            std::lock_guard lock(mu_);
            unknown_.push_back(std::move(what));
        }
        res.status = 404;
        res.set_content(error_body("not_found_error", "not served by the stand-in").dump(), "application/json");
    };
    // These patterns match every path and so must stay last; a route added after them for the same
    // method would never be reached.
    svr.Get(".*", unknown);
    svr.Post(".*", unknown);
    svr.Put(".*", unknown);
    svr.Patch(".*", unknown);
    svr.Delete(".*", unknown);
    svr.Options(".*", unknown);

    // Binding here, not on the thread, makes the port known before the constructor returns. It
    // also lets a failure throw while no thread exists; destroying a std::thread that is still
    // joinable would end the process.
    port_ = svr.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("API stand-in: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing until the loop runs, so the destructor could otherwise hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!svr.is_running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The thread and the handlers use members through `this`, so the thread must be joined in this
// body, before any member is destroyed. stop() is what makes listen_after_bind return.
ApiStandin::~ApiStandin() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string ApiStandin::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces the whole set, so an empty map removes the headers again. Only the three model routes
// send them.
void ApiStandin::set_answer_headers(std::map<std::string, std::string> headers) {
    std::lock_guard lock(mu_);
    headers_ = std::move(headers);
}

// Takes mu_ itself, and the mutex is not recursive, so it must not be called with the lock held.
void ApiStandin::add_answer_headers(httplib::Response& res) const {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : headers_) res.set_header(k, v);
}

// An answer already under way keeps the function it copied. The function must not be empty, as
// calling an empty std::function throws; requests with a JSON schema do not use it.
void ApiStandin::set_reply_text(ReplyText reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
}

// Counting and copying under one lock ensures that two requests at the same time never share a
// number. The increment comes first, so the first answer is 1.
std::pair<std::size_t, ApiStandin::ReplyText> ApiStandin::next_answer() {
    std::lock_guard lock(mu_);
    return {++served_, reply_};
}

// Concurrent requests can finish in another order than they were numbered, so answered_ is not
// necessarily sorted by n.
void ApiStandin::record(AnsweredRequest a) {
    std::lock_guard lock(mu_);
    answered_.push_back(std::move(a));
}

// Returns a copy made under the lock, so a test can walk through it while the server goes on
// adding.
std::vector<AnsweredRequest> ApiStandin::answered() const {
    std::lock_guard lock(mu_);
    return answered_;
}

// Counts stored answers, not numbers handed out, so a request still being handled is not included.
// run_dialog polls this to see whether a prompt led to an answer.
std::size_t ApiStandin::answered_count() const {
    std::lock_guard lock(mu_);
    return answered_.size();
}

// Also lists model requests with an unusable body, marked "(unreadable body)" after the path.
std::vector<std::string> ApiStandin::unknown_paths() const {
    std::lock_guard lock(mu_);
    return unknown_;
}

std::vector<std::string> ApiStandin::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

}  // namespace kestrova::testing
