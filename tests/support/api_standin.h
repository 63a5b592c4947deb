// A local stand-in for the model APIs the assistants talk to, for running them on loopback:
// Anthropic Messages, OpenAI Chat Completions and OpenAI Responses, streamed (SSE) or not, and
// the model lists they ask for at start. Every answer carries its own usage figures and request
// id, so a test can tell exactly which answers a tool counted; it keeps numbers, never prompt text.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Response;
}

namespace kestrova::testing {

enum class ApiProtocol { anthropic_messages, openai_chat, openai_responses };

struct AnsweredRequest {
    ApiProtocol protocol = ApiProtocol::anthropic_messages;
    std::size_t n = 0;  // 1-based, over every answer of this stand-in
    std::string model;
    std::string request_id;
    bool streamed = false;
    // Input not read from a cache. For the OpenAI protocols the answer's prompt_tokens (or
    // input_tokens) is this plus cache_read_input_tokens, as OpenAI counts them.
    long long input_tokens = 0;
    long long output_tokens = 0;
    long long cache_creation_input_tokens = 0;  // Anthropic only
    long long cache_read_input_tokens = 0;
};

struct UsageTotals {
    long long input_tokens = 0;
    long long output_tokens = 0;
    long long cache_creation_input_tokens = 0;
    long long cache_read_input_tokens = 0;
    std::size_t requests = 0;
};

UsageTotals totals_of(const std::vector<AnsweredRequest>& answered);

// The usage of the n-th answer. Output tokens are 2^(n-1) for the first 20 answers, so the
// output total of any set of them names the set (answers_with_output).
AnsweredRequest usage_of_answer(std::size_t n);

// The answers whose output tokens add up to exactly `output_tokens`, or empty when no set of
// them does.
std::vector<AnsweredRequest> answers_with_output(const std::vector<AnsweredRequest>& answered, long long output_tokens);

class ApiStandin {
public:
    // The text of the n-th answer (1-based, counted over every answer).
    using ReplyText = std::function<std::string(std::size_t n)>;

    // Model ids /v1/models lists (the first is the default a test configures).
    static constexpr const char* kOpenAiModel = "gpt-4.1";
    static constexpr const char* kAnthropicModel = "claude-sonnet-4-5";

    ApiStandin();
    ~ApiStandin();
    ApiStandin(const ApiStandin&) = delete;
    ApiStandin& operator=(const ApiStandin&) = delete;

    int port() const { return port_; }
    std::string base_url() const;

    void set_reply_text(ReplyText reply);
    // Headers every model answer carries from now on (a plan's rate-limit figures, say).
    void set_answer_headers(std::map<std::string, std::string> headers);

    std::vector<AnsweredRequest> answered() const;
    std::size_t answered_count() const;
    UsageTotals totals() const { return totals_of(answered()); }
    // "METHOD path" of every request it had no real answer for.
    std::vector<std::string> unknown_paths() const;
    // "METHOD path" of every request, in order: what a tool asked, for failure messages.
    std::vector<std::string> requests() const;

private:
    void record(AnsweredRequest a);
    std::pair<std::size_t, ReplyText> next_answer();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    std::string id_prefix_;
    mutable std::mutex mu_;
    std::vector<AnsweredRequest> answered_;
    std::vector<std::string> unknown_;
    std::vector<std::string> requests_;
    std::size_t served_ = 0;
    ReplyText reply_;
    std::map<std::string, std::string> headers_;  // guarded by mu_
    void add_answer_headers(httplib::Response& res) const;
};

}  // namespace kestrova::testing
