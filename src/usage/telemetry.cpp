/*
 * Turns an OTLP JSON logs export into per-request usage records and manages the bearer token that
 * guards its delivery. An export is walked from resources to scopes to log records; misshapen
 * parts are skipped, and only a wrong top level fails the whole body. The small attribute readers
 * treat unusable values as absent, so one bad field costs that field, unless it is the session id
 * or the time, which a request cannot do without. The token functions stand apart: one loads or
 * creates the stored token, the other compares it with a header.
 */
#include "usage/telemetry.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/files.h"
#include "util/json_text.h"
#include "util/bounds.h"
#include "util/time.h"

namespace kestrova::usage {
namespace {

using util::Json;

// The log readers' bound on a count: a bigger one is a broken or hostile record.
constexpr std::size_t MAX_ID = 200;
// Written as hex, this makes a token of 64 characters.
constexpr std::size_t TOKEN_BYTES = 32;

// OTLP's AnyValue: {"stringValue": ...}, {"intValue": 12 or "12"}, {"doubleValue": ...}.
std::optional<std::string> any_text(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    auto s = v.find("stringValue");
    if (s == v.end() || !s->is_string()) return std::nullopt;
    return s->get<std::string>();
}

// A number as JSON gives it, or as text (OTLP's JSON writes 64-bit integers as strings).
std::optional<double> number_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    // strtod reports a range error only through errno and never clears it, so it is reset first.
    // The end pointer must reach the end of the text: "12" is accepted and "12abc" is not. Empty
    // text would pass that test, hence the check for it.
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size() && errno == 0) return d;
    return std::nullopt;
}

std::optional<double> any_number(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    // The first key present decides: an intValue that is no number gives nullopt even when a
    // doubleValue stands beside it.
    for (const char* key : {"intValue", "doubleValue"})
        if (auto it = v.find(key); it != v.end()) return number_of(*it);
    return std::nullopt;
}

// Returns a pointer into record, valid only while record lives unchanged. The first entry with the
// key decides, and nullptr means either no such key or a key without a value.
const Json* attribute(const Json& record, std::string_view key) {
    auto attrs = record.find("attributes");
    if (attrs == record.end() || !attrs->is_array()) return nullptr;
    for (const auto& a : *attrs) {
        if (!a.is_object()) continue;
        auto k = a.find("key");
        if (k == a.end() || !k->is_string() || k->get_ref<const std::string&>() != key) continue;
        auto v = a.find("value");
        return v == a.end() ? nullptr : &*v;
    }
    return nullptr;
}

std::optional<std::string> text_attr(const Json& record, std::string_view key) {
    const Json* v = attribute(record, key);
    if (!v) return std::nullopt;
    auto t = any_text(*v);
    // Empty text and text over MAX_ID bytes count as absent, so callers need no length checks of
    // their own.
    if (t && (t->empty() || t->size() > MAX_ID)) return std::nullopt;
    return t;
}

// Gives 0 for a missing or unusable count, so callers cannot tell it from a real zero. "1500"
// gives 1500, while 12.5 and -3 give 0.
std::int64_t count_attr(const Json& record, std::string_view key) {
    const Json* v = attribute(record, key);
    auto n = v ? any_number(*v) : std::nullopt;
    // A count past the shared bounds (or not a whole number) is no figure of a request.
    if (!n || !std::isfinite(*n) || *n != std::floor(*n) || *n < 0 || *n > static_cast<double>(util::MAX_TOKENS)) return 0;
    return static_cast<std::int64_t>(*n);
}

// Which assistant a resource is; only Claude Code reports the cost of each request.
std::optional<std::string> slug_of_resource(const Json& resource_logs) {
    auto res = resource_logs.find("resource");
    if (res == resource_logs.end() || !res->is_object()) return std::nullopt;
    auto name = text_attr(*res, "service.name");
    if (name == "claude-code") return std::string("claude");
    return std::nullopt;
}

// A text body settles the question alone; the event.name attribute, which lacks the prefix, is
// asked only when the body is missing or not text.
bool is_api_request(const Json& record) {
    auto body = record.find("body");
    if (body != record.end()) {
        auto t = any_text(*body);
        if (t) return *t == "claude_code.api_request";
    }
    return text_attr(record, "event.name") == "api_request";
}

std::optional<std::string> record_time(const Json& record) {
    // The event's own timestamp comes first; one that does not parse or is out of bounds falls
    // through to the nanosecond fields.
    if (auto stamp = text_attr(record, "event.timestamp"))
        if (auto t = util::parse_instant(*stamp, {util::NoOffset::Utc, true});
            t && util::epoch_in_bounds(util::to_epoch_seconds(*t)))
            return util::format_iso_utc(*t);
    // The record's own time is preferred to the time it was observed. A zero, which OTLP uses for
    // an unknown time, moves on to the next key.
    for (const char* key : {"timeUnixNano", "observedTimeUnixNano"}) {
        auto it = record.find(key);
        if (it == record.end()) continue;
        auto ns = number_of(*it);
        // Past the year 9999 is no time of a request, and would not fit the clock's type.
        if (!ns || *ns <= 0 || !util::epoch_in_bounds(*ns / 1e9)) continue;
        // 1700000000000000000 ns becomes 1700000000000000 µs, or 2023-11-14 22:13:20 UTC. A double
        // of that size moves in steps of 256 ns, so working in microseconds loses little more.
        auto us = std::chrono::microseconds(static_cast<std::int64_t>(*ns / 1000));
        return util::format_iso_utc(util::TimePoint(std::chrono::duration_cast<util::TimePoint::duration>(us)));
    }
    return std::nullopt;
}

std::optional<recording::TelemetryRequest> request_of(const Json& record, const std::string& slug) {
    recording::TelemetryRequest r;
    r.slug = slug;
    auto conversation = text_attr(record, "session.id");
    auto at = record_time(record);
    // Without a session or a time the record cannot be placed, so it is dropped; the remaining
    // fields are optional.
    if (!conversation || !at) return std::nullopt;
    r.conversation_id = *conversation;
    r.at = *at;
    if (auto id = text_attr(record, "request_id")) {
        r.request_key = *id;
    } else {
        // Without the API's id a record is still one event of its session.
        auto seq = attribute(record, "event.sequence");
        auto n = seq ? any_number(*seq) : std::nullopt;
        // Session "s1" with sequence 7 and no prompt id gives "seq:s1:7:"; without a sequence the
        // time takes its place. The key is built from the record alone, so the same record sent
        // twice gets the same key.
        r.request_key = "seq:" + *conversation + ":" + (n ? std::to_string(static_cast<long long>(*n)) : *at) +
                        ":" + text_attr(record, "prompt.id").value_or("");
    }
    r.model = text_attr(record, "model");
    r.query_source = text_attr(record, "query_source");
    r.tokens.input = count_attr(record, "input_tokens");
    r.tokens.output = count_attr(record, "output_tokens");
    r.tokens.cache_read = count_attr(record, "cache_read_tokens");
    r.tokens.cache_creation = count_attr(record, "cache_creation_tokens");
    // Summed here from the four kinds rather than read from the record, so it must come after
    // them.
    r.tokens.total = util::kinds_sum(r.tokens);
    // A missing or out-of-bounds cost leaves the field untouched instead of recording a zero.
    if (const Json* v = attribute(record, "cost_usd"))
        if (auto c = any_number(*v); c && util::cost_in_bounds(*c)) r.cost_usd = *c;
    return r;
}

// Each byte becomes two digits, high half first: 0xa3 gives "a3".
std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Accepts lowercase digits only, as hex() writes them; other content makes telemetry_token create
// a new token.
bool looks_like_token(const std::string& t) {
    return t.size() == TOKEN_BYTES * 2 &&
           t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

util::Expected<OtlpLogs, std::string> read_otlp_logs(std::string_view body) {
    auto fail = [](const char* why) { return util::unexpected(std::string(why)); };
    auto doc = util::parse_json(body);
    // The depth check runs only after a failed parse, to choose the message.
    if (!doc) return fail(util::json_too_deep(body) ? "nested too deeply" : "not JSON");
    if (!doc->is_object()) return fail("not an OTLP logs export");
    auto resources = doc->find("resourceLogs");
    if (resources == doc->end()) return OtlpLogs{};  // an empty export
    if (!resources->is_array()) return fail("not an OTLP logs export");
    OtlpLogs out;
    for (const auto& rl : *resources) {
        if (!rl.is_object()) continue;
        auto slug = slug_of_resource(rl);
        auto scopes = rl.find("scopeLogs");
        if (scopes == rl.end() || !scopes->is_array()) continue;
        for (const auto& sl : *scopes) {
            if (!sl.is_object()) continue;
            auto records = sl.find("logRecords");
            if (records == sl.end() || !records->is_array()) continue;
            for (const auto& record : *records) {
                // Counted before the filters, so records can exceed the number of requests and
                // shows that an export held something even when no request came of it.
                ++out.records;
                if (!slug || !record.is_object() || !is_api_request(record)) continue;
                if (auto r = request_of(record, *slug)) out.requests.push_back(std::move(*r));
            }
        }
    }
    return out;
}

bool is_otlp_metrics(std::string_view body) {
    auto doc = util::parse_json(body);
    // An empty object is accepted here and is also a valid empty logs export for read_otlp_logs.
    return doc && doc->is_object() && (doc->empty() || doc->contains("resourceMetrics"));
}

std::string telemetry_token(const std::string& path) {
    {
        std::ifstream in(path);
        std::string t;
        // getline drops the newline written below, so the length check sees the bare token. The
        // inner block closes the file before it may be replaced.
        if (in && std::getline(in, t) && looks_like_token(t)) {
            ::chmod(path.c_str(), 0600);
            return t;
        }
    }
    unsigned char bytes[TOKEN_BYTES];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues until the buffer is full. Other failures throw, so a token is never built from a
    // partly filled buffer.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "no secure random source");
        got += static_cast<std::size_t>(n);
    }
    std::string token = hex(bytes, sizeof bytes);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    util::replace_file(path, token + "\n", 0600);
    return token;
}

bool bearer_matches(std::string_view header, std::string_view token) {
    constexpr std::string_view scheme = "Bearer ";
    // A wrong length returns at once, so the timing does not hide the length. The check also keeps
    // both loops inside the header, and an empty token matches nothing.
    if (header.size() != scheme.size() + token.size() || token.empty()) return false;
    // Differences are collected with OR and tested once at the end, so the time taken does not
    // show where the first mismatch lies. The scheme ignores case, while the token must match
    // exactly.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        diff |= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(header[i])) ^
                                           std::tolower(static_cast<unsigned char>(scheme[i])));
    for (std::size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(header[scheme.size() + i] ^ token[i]);
    return diff == 0;
}

}  // namespace kestrova::usage
