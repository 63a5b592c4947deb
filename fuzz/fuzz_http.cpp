// A whole request as any client may send it, in pieces of any size: head, body by length or in
// chunks, trailers, a packed body. Read without fault; the reader's state only moves forward; a
// body is never longer than its bound; and nothing read from it can break an answer's lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/request_reader.h"

namespace {

// Every line ends in CRLF and holds no other CR or LF.
void check_lines(const std::string& wire) {
    for (std::size_t at = 0; at < wire.size();) {
        const auto end = wire.find("\r\n", at);
        if (end == std::string::npos) __builtin_trap();
        const std::string_view line(wire.data() + at, end - at);
        if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) __builtin_trap();
        at = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrova::http;
    if (size < 2) return 0;
    // The first byte picks the piece size, the second the body bound; the rest is the request.
    const std::size_t piece = 1 + data[0] % 64;
    const std::size_t max_body = 16u * (1 + data[1]);
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    RequestReader reader(4096);
    using State = RequestReader::State;
    State st = State::Head;
    for (std::size_t at = 0; at < text.size() && st != State::Failed && st != State::Done; at += piece) {
        st = reader.feed(text.substr(at, piece));
        if (st == State::HeadDone) {
            const Request& req = reader.head();
            Answer res;
            for (const auto& [name, value] : req.headers) res.set_header(name, value);
            for (const auto& [name, value] : req.query) res.set_header("X-" + name, value);
            res.set_content(req.path, "text/plain");
            check_lines(serialize_response(res, true));
            st = reader.start_body(max_body);
        }
        if (st == State::Body && reader.body_bytes() > max_body) __builtin_trap();
    }
    if (st == State::Head || st == State::Body) {
        st = reader.feed_end();
        if (st != State::Failed || reader.failure() != 400) __builtin_trap();
    }
    if (st == State::Failed && (reader.failure() < 400 || reader.failure() > 599)) __builtin_trap();
    if (st == State::Done) {
        const std::string body = reader.take_body();
        if (body.size() > max_body) __builtin_trap();
        std::multimap<std::string, std::string> form;
        parse_query(body, form);
        bool too_big = false;
        if (auto plain = inflate_body(body, max_body, too_big); plain && plain->size() > max_body) __builtin_trap();
    }
    return 0;
}
