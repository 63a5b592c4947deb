// Reads one request from bytes as they come, in pieces of any size: first its head, then (once
// the caller has looked at the head and said how much body it takes) its body, by length or in
// chunks. A pure function of the bytes, on Boost.Beast's request parser: no socket, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "http/message.h"

namespace kestrova::http {

class RequestReader {
public:
    enum class State {
        Head,      // the head is still coming
        HeadDone,  // head() is ready; start_body() goes on
        Body,      // the body is still coming
        Done,      // the request is whole; take_body()
        Failed,    // refused: failure() is the status to answer
    };

    explicit RequestReader(std::size_t max_header_bytes);
    ~RequestReader();
    RequestReader(RequestReader&&) noexcept;
    RequestReader& operator=(RequestReader&&) noexcept;

    // Takes more bytes and reads as far as the state allows; the state after. Bytes past the head
    // wait until start_body().
    State feed(std::string_view bytes);
    // The peer will send no more: a request not yet whole fails (400).
    State feed_end();
    // After the head: a body of at most `max_body` bytes (as sent, before any unpacking), then
    // reads what is already in. A declared length past it fails at once (413).
    State start_body(std::size_t max_body);

    State state() const { return state_; }
    int failure() const { return failure_; }
    // After the head: the request without its body. Unread bytes are the body's.
    const Request& head() const { return head_; }
    // Whether a body follows the head (a length above 0, or chunks).
    bool expects_body() const { return expects_body_; }
    std::optional<std::uint64_t> declared_length() const { return length_; }
    // The body as sent (chunks joined, trailers dropped); once, when Done.
    std::string take_body();
    // Bytes of the body taken so far, and bytes held that no part of the request has used.
    std::size_t body_bytes() const;
    std::size_t held_bytes() const { return buffer_.size() - at_; }

private:
    State parse();
    State fail(int status);
    bool check_head(std::string_view raw);

    struct Parser;
    std::unique_ptr<Parser> parser_;
    std::string buffer_;
    std::size_t at_ = 0;  // bytes of buffer_ the parser has taken
    State state_ = State::Head;
    int failure_ = 0;
    Request head_;
    bool expects_body_ = false;
    std::optional<std::uint64_t> length_;
};

}  // namespace kestrova::http
