/*
 * Answers Messages API calls from an HTTP server on its own loopback thread and keeps the usage
 * figures that each answer reported. A message request draws a number under the mutex, and its ids
 * and token counts are derived from that number. The reply is then sent as one JSON object or as
 * an event stream, and the figures are appended to the list that totals_of sums. Handlers run on
 * the server's threads, so the lists, the counter and the reply function are touched under mu_
 * once the server listens. Requests without a route are noted separately and do not use up a
 * number.
 */
#include "support/anthropic_standin.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

namespace kestrova::testing {

using nlohmann::json;

// Adds up each token kind separately; an empty list gives zeros throughout.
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
    for (const auto& name : schema.value("required", json::array())) {
        const std::string key = name.get<std::string>();
        // The contains check must come first, because operator[] on a const json object is
        // undefined for a missing key. A property with no description or no type is treated as a
        // string.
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
    return out.dump();
}

// The blank line ends the event. dump() without indentation escapes line breaks inside strings, so
// the data always fits on a single "data:" line.
std::string sse(const char* event, const json& data) {
    return std::string("event: ") + event + "\ndata: " + data.dump() + "\n\n";
}

json error_body(const std::string& type, const std::string& message) {
    return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

}  // namespace

AnthropicStandin::AnthropicStandin() : server_(std::make_unique<httplib::Server>()) {
    std::random_device rd;
    char hex[16];
    // Eight hex digits and the terminator take 9 of the 16 bytes. The random prefix keeps ids from
    // two instances from coinciding, although both number their answers from 1.
    std::snprintf(hex, sizeof hex, "%08x", rd());
    id_prefix_ = hex;
    reply_ = [](std::size_t) { return std::string("Hello from the stand-in."); };

    auto& svr = *server_;
    // Token counting gets a fixed figure and is not recorded, so it affects neither the answer
    // numbers nor the totals.
    svr.Post("/v1/messages/count_tokens", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(json{{"input_tokens", 10}}.dump(), "application/json");
    });
    svr.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
        // With exceptions turned off, a malformed body yields a discarded value, which the next
        // check turns into a 400.
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            {
                std::lock_guard lock(mu_);
                unknown_.push_back("POST /v1/messages (unreadable body)");
            }
            res.status = 400;
            res.set_content(error_body("invalid_request_error", "unreadable body").dump(), "application/json");
            return;
        }
        AnsweredRequest a;
        a.model = body.value("model", "");
        a.streamed = body.value("stream", false);
        ReplyText reply;
        std::size_t n;
        {
            std::lock_guard lock(mu_);
            // The number and the reply function are taken under one lock, but the function is
            // called after its release. A reply function may therefore call answered() without
            // deadlocking on the non-recursive mutex.
            n = ++served_;
            reply = reply_;
        }
        a.request_id = "req_standin_" + id_prefix_ + "_" + std::to_string(n);
        // Each figure is a base plus n, so it identifies its answer: the first reports 101 input,
        // 21 output, 1001 cache creation and 501 cache read tokens, the second 102, 22, 1002 and
        // 502.
        a.input_tokens = 100 + static_cast<long long>(n);
        a.output_tokens = 20 + static_cast<long long>(n);
        a.cache_creation_input_tokens = 1000 + static_cast<long long>(n);
        a.cache_read_input_tokens = 500 + static_cast<long long>(n);

        std::string text;
        // Each missing level defaults to an empty object, so a request without output_config ends
        // up with the plain reply text.
        const json format = body.value("output_config", json::object()).value("format", json::object());
        // A schema answer has already used its number, so the reply function is never called with
        // that n and sees a gap in the sequence.
        if (format.value("type", "") == "json_schema")
            text = fitting_json(format.value("schema", json::object()));
        else
            text = reply(n);

        const std::string msg_id = "msg_standin_" + id_prefix_ + "_" + std::to_string(n);
        // The opening usage has 1 output token; the real count follows in message_delta. That
        // later figure is cumulative and replaces the 1, so the first answer ends at 21, not 22.
        const json usage_start = {{"input_tokens", a.input_tokens},
                                  {"output_tokens", 1},
                                  {"cache_creation_input_tokens", a.cache_creation_input_tokens},
                                  {"cache_read_input_tokens", a.cache_read_input_tokens}};
        json message = {{"id", msg_id},          {"type", "message"},     {"role", "assistant"},
                        {"model", a.model},      {"content", json::array()}, {"stop_reason", nullptr},
                        {"stop_sequence", nullptr}, {"usage", usage_start}};
        res.set_header("request-id", a.request_id);
        if (a.streamed) {
            // The events are collected into one body and handed over together, so the client gets
            // the stream's format without any delay between events.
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
            // The message was built in its opening state, with empty content and no stop reason;
            // an unstreamed answer has to carry the final values itself.
            message["content"] = json::array({{{"type", "text"}, {"text", text}}});
            message["stop_reason"] = "end_turn";
            message["usage"]["output_tokens"] = a.output_tokens;
            res.set_content(message.dump(), "application/json");
        }
        // Recorded before the handler returns, and httplib sends the response only after that, so
        // a client holding its answer can count on the entry being there. Concurrent requests are
        // listed in the order they finish, which can differ from their numbers.
        std::lock_guard lock(mu_);
        answered_.push_back(std::move(a));
    });
    svr.Get("/api/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"message":"hello"})", "application/json");
    });

    // Anything else gets a harmless not-found, and is noted so a test can show what was asked.
    auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
        std::string what = req.method + " " + req.path;
        std::fprintf(stderr, "anthropic stand-in: no answer for %s\n", what.c_str());
        {
            std::lock_guard lock(mu_);
            unknown_.push_back(std::move(what));
        }
        res.status = 404;
        res.set_content(error_body("not_found_error", "not served by the stand-in").dump(), "application/json");
    };
    // httplib takes the first route that matches, so these catch-alls have to be registered after
    // the specific ones.
    svr.Get(".*", unknown);
    svr.Post(".*", unknown);
    svr.Put(".*", unknown);
    svr.Patch(".*", unknown);
    svr.Delete(".*", unknown);
    svr.Options(".*", unknown);

    port_ = svr.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("anthropic stand-in: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing until the loop runs, so the destructor could otherwise hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!svr.is_running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

AnthropicStandin::~AnthropicStandin() {
    // The thread must be joined here: mu_ and the lists are declared after server_ and thread_, so
    // they are destroyed first, and a running handler would still use them.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string AnthropicStandin::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Affects requests that draw their number afterwards; one already being answered keeps its own
// copy of the old function.
void AnthropicStandin::set_reply_text(ReplyText reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
}

// Returns a copy taken under the lock, which lets totals() add it up while new answers arrive.
std::vector<AnsweredRequest> AnthropicStandin::answered() const {
    std::lock_guard lock(mu_);
    return answered_;
}

std::size_t AnthropicStandin::answered_count() const {
    std::lock_guard lock(mu_);
    return answered_.size();
}

std::vector<std::string> AnthropicStandin::unknown_paths() const {
    std::lock_guard lock(mu_);
    return unknown_;
}

}  // namespace kestrova::testing
