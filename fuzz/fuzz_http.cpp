// A request's head as any local program may send it, and a packed body: read without fault, and
// nothing read from it can break an answer's lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrova::platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto req = parse_request_head(text)) {
        HttpAnswer res;
        for (const auto& [name, value] : req->headers) res.set_header(name, value);
        for (const auto& [name, value] : req->params) res.set_header("X-" + name, value);
        res.set_content(req->path, "text/plain");
        const std::string wire = serialize_response(res, true);
        // Every line ends in CRLF and holds no other CR or LF.
        for (std::size_t at = 0; at < wire.size();) {
            const auto end = wire.find("\r\n", at);
            if (end == std::string::npos) __builtin_trap();
            const std::string_view line(wire.data() + at, end - at);
            if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) __builtin_trap();
            at = end + 2;
        }
    }
    bool too_big = false;
    if (auto plain = inflate_body(text, 1 << 16, too_big); plain && plain->size() > (1 << 16)) __builtin_trap();
    return 0;
}
