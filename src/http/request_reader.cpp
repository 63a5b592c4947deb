/*
 * Drives Beast's request parser over bytes that arrive in pieces, and stops between head and body
 * so the caller can decide. feed() appends to buffer_ and parse() hands the unread part to the
 * parser, with at_ marking how far it has got. Once the head is complete, check_head() screens it
 * and fills head_, and nothing more is parsed until start_body() sets the body limit. A refusal
 * goes through fail(), and Failed is final.
 */
#include "http/request_reader.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>

#include "util/text.h"

namespace kestrova::http {

namespace beast_http = boost::beast::http;

// Held by pointer, so request_reader.h needs no Beast headers.
struct RequestReader::Parser {
    beast_http::request_parser<beast_http::string_body> p;
};

namespace {

// Origin form only: a path, then maybe a query; no control characters, no spaces.
bool origin_form(std::string_view target) {
    return !target.empty() && target.front() == '/' &&
           std::none_of(target.begin(), target.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

// Lines end in CRLF and nothing else; no line folded onto the one before; no NUL.
bool plain_lines(std::string_view raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\0') return false;
        if (c == '\n') {
            // A line feed at position 0 has no byte before it to look at, so it is refused without
            // reading raw[-1].
            if (i == 0 || raw[i - 1] != '\r') return false;
            if (i + 1 < raw.size() && (raw[i + 1] == ' ' || raw[i + 1] == '\t')) return false;
        }
    }
    return true;
}

}  // namespace

RequestReader::RequestReader(std::size_t max_header_bytes) : parser_(std::make_unique<Parser>()) {
    // The limit is 32 bits wide, so a larger size is clamped; a bare cast would turn 4294967297
    // into 1.
    parser_->p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_header_bytes, UINT32_MAX)));
    // The length is judged once the head has been screened: a refusal must not outrun the screen.
    // (Not boost::none: Beast 1.74 then refuses every declared length.)
    parser_->p.body_limit(UINT64_MAX);
    // Not eager: put() stops at the end of the head and leaves body bytes in buffer_ for
    // start_body().
    parser_->p.eager(false);
}

// Defined here because unique_ptr needs the complete Parser to destroy it. A moved-from reader has
// no parser left and must not be fed.
RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

RequestReader::State RequestReader::fail(int status) {
    state_ = State::Failed;
    failure_ = status;
    return state_;
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
    if (state_ == State::Failed) return state_;
    // What the parser has taken is dropped now and then, so a long body is not copied over and over.
    if (at_ > 0 && (at_ == buffer_.size() || at_ > 65536)) {
        buffer_.erase(0, at_);
        at_ = 0;
    }
    // In HeadDone and Done the bytes are only stored: parse() does nothing then, and held_bytes()
    // counts them.
    buffer_.append(bytes);
    return parse();
}

RequestReader::State RequestReader::feed_end() {
    if (state_ == State::Head || state_ == State::Body) return fail(400);
    return state_;
}

RequestReader::State RequestReader::start_body(std::size_t max_body) {
    if (state_ != State::HeadDone) return state_;
    // Only a declared length can be judged here. A chunked body has none, so it meets the limit
    // set below while it is being parsed.
    if (length_ && *length_ > max_body) return fail(413);
    parser_->p.body_limit(static_cast<std::uint64_t>(max_body));
    parser_->p.eager(true);
    // A request without a body is done already; put in Body, it would wait for bytes that need
    // never come.
    state_ = parser_->p.is_done() ? State::Done : State::Body;
    return state_ == State::Done ? state_ : parse();
}

RequestReader::State RequestReader::parse() {
    auto& p = parser_->p;
    while ((state_ == State::Head || state_ == State::Body) && at_ < buffer_.size()) {
        boost::beast::error_code ec;
        const std::size_t used = p.put(boost::asio::const_buffer(buffer_.data() + at_, buffer_.size() - at_), ec);
        const std::string_view taken(buffer_.data() + at_, used);
        at_ += used;
        // Not a failure: the bytes not taken stay in buffer_ and are offered again together with
        // the next ones.
        if (ec == beast_http::error::need_more) {
            return state_;
        }
        if (ec == beast_http::error::header_limit) return fail(431);
        if (ec == beast_http::error::body_limit) return fail(413);
        if (ec) return fail(400);
        if (state_ == State::Head && p.is_header_done()) {
            // taken points into buffer_, so the screen has to run before the buffer changes.
            if (!check_head(taken)) return state_;
            state_ = State::HeadDone;
            return state_;
        }
        if (p.is_done()) {
            state_ = State::Done;
            return state_;
        }
        // No progress and no error: going round again with the same bytes would loop forever.
        if (used == 0) return state_;
    }
    return state_;
}

bool RequestReader::check_head(std::string_view raw) {
    const auto refuse = [this](int status) {
        fail(status);
        return false;
    };
    const auto& msg = parser_->p.get();
    if (!plain_lines(raw) || (msg.version() != 10 && msg.version() != 11)) return refuse(400);
    const std::string_view target(msg.target().data(), msg.target().size());
    if (!origin_form(target)) return refuse(400);
    head_.method = std::string(msg.method_string());
    head_.target = std::string(target);
    const auto q = target.find('?');
    // The target is cut at '?' before decoding, so a "%3F" stays in the path. '+' is a space only
    // in the query: "/a+b?x=1+2" gives the path "/a+b" and x the value "1 2".
    head_.path = url_decode(target.substr(0, q), false);
    if (q != std::string_view::npos) parse_query(target.substr(q + 1), head_.query);
    std::size_t hosts = 0, codings = 0;
    for (const auto& f : msg) {
        const std::string_view name(f.name_string().data(), f.name_string().size());
        if (util::ascii_lower(name) == "host") ++hosts;
        if (util::ascii_lower(name) == "transfer-encoding") ++codings;
        head_.headers.emplace_back(std::string(name), std::string(f.value()));
    }
    // HTTP/1.1 names its host exactly once; no one names two.
    if (hosts > 1 || (msg.version() == 11 && hosts == 0) || codings > 1) return refuse(400);
    // The count is checked above, so the first value found is the only one. "gzip, chunked" is
    // refused too: the whole value must be "chunked".
    if (codings == 1 && util::ascii_lower(util::trim(head_.get_header_value("Transfer-Encoding"))) != "chunked")
        return refuse(501);
    const auto length = parser_->p.content_length();
    if (length) length_ = *length;
    // "Content-Length: 0" is kept in length_, yet no body is expected.
    expects_body_ = parser_->p.chunked() || (length_ && *length_ > 0);
    return true;
}

std::string RequestReader::take_body() {
    if (state_ != State::Done) return {};
    // The body is moved out while the state stays Done, so a second call does not give it again
    // and body_bytes() no longer tells its size.
    return std::move(parser_->p.get().body());
}

std::size_t RequestReader::body_bytes() const { return parser_->p.get().body().size(); }

}  // namespace kestrova::http
