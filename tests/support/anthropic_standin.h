// A local stand-in for the Anthropic Messages API, for running the real Claude Code CLI on
// loopback. Every answer carries its own usage figures and request id, so a test can tell
// exactly which answers the CLI reported; it keeps numbers, never prompt text.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kestrova::testing {

struct AnsweredRequest {
    std::string model;
    std::string request_id;
    bool streamed = false;
    long long input_tokens = 0;
    long long output_tokens = 0;
    long long cache_creation_input_tokens = 0;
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

class AnthropicStandin {
public:
    // The text of the n-th answer (1-based, counted over every /v1/messages answer).
    using ReplyText = std::function<std::string(std::size_t n)>;

    AnthropicStandin();
    ~AnthropicStandin();
    AnthropicStandin(const AnthropicStandin&) = delete;
    AnthropicStandin& operator=(const AnthropicStandin&) = delete;

    int port() const { return port_; }
    std::string base_url() const;

    void set_reply_text(ReplyText reply);

    std::vector<AnsweredRequest> answered() const;
    std::size_t answered_count() const;
    UsageTotals totals() const { return totals_of(answered()); }
    // "METHOD path" of every request it had no real answer for.
    std::vector<std::string> unknown_paths() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    std::string id_prefix_;
    mutable std::mutex mu_;
    std::vector<AnsweredRequest> answered_;
    std::vector<std::string> unknown_;
    std::size_t served_ = 0;
    ReplyText reply_;
};

}  // namespace kestrova::testing
