/*
 * Turns an agent's upload body into checked records, then folds stored records into the rows and
 * totals that the pages and the CSV show. On the way in, the body is parsed strictly, each field
 * is checked against one table, and the first fault throws BadUpload, so a body yields all of its
 * records or none. On the way out, a day's records are grouped by device, tool and conversation,
 * each group is merged into one row, and the row is added to the totals and buckets. A range is
 * folded day by day with that same code, so a day reads the same in both views. Nothing here is
 * kept between calls; callers pass in the records and today's date.
 */
#include "server/records.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <set>

#include "fold/rules.h"
#include "util/bounds.h"
#include "util/json_text.h"
#include "util/numbers.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::server {

namespace {

using util::Json;

// The Opt kinds accept null as a value. The key itself must be present either way: parse_upload
// refuses a record that leaves out a key from FIELDS, whatever its kind.
enum class Kind { Int, OptInt, OptReal, Text, OptText };

struct Field {
    const char* key;
    Kind kind;
};

// The record's keys in the agent's order.
constexpr Field FIELDS[] = {
    {"agent_session_id", Kind::Int},     {"tool", Kind::Text},
    {"source", Kind::Text},              {"external_id", Kind::OptText},
    {"repo", Kind::OptText},             {"terminal", Kind::OptText},
    {"command", Kind::OptText},          {"tier", Kind::OptText},
    {"started_at", Kind::OptText},       {"ended_at", Kind::OptText},
    {"duration_seconds", Kind::OptReal}, {"tokens_input", Kind::OptInt},
    {"tokens_output", Kind::OptInt},     {"tokens_cache_read", Kind::OptInt},
    {"tokens_cache_creation", Kind::OptInt}, {"tokens_total", Kind::OptInt},
    {"cost_usd", Kind::OptReal},         {"messages", Kind::OptInt},
    {"api_equivalent_usd", Kind::OptReal}, {"models", Kind::OptText},
    {"enrichment_status", Kind::Text},   {"enrichment_source", Kind::OptText},
    {"enrichment_external_id", Kind::OptText}, {"enriched_at", Kind::OptText},
};

// The bounds every figure from outside is held to, on the agent's side too.
constexpr double MAX_COUNT = static_cast<double>(util::MAX_TOKENS);
// Tighter than MAX_COUNT, which is the ceiling for reals that are not money, such as
// duration_seconds.
constexpr double MAX_MONEY = util::MAX_COST_USD;  // dollars in one record

bool is_money(const Field& f) {
    return std::string_view(f.key) == "cost_usd" || std::string_view(f.key) == "api_equivalent_usd";
}

// std::less<> lets the set be searched with a string_view or a literal without building a string
// first.
const std::set<std::string, std::less<>> SOURCES = {"cli", "desktop", "browser"};

// Names the faulty value by its place in the body, counting from 0: the fourth record's tool reads
// "sessions[3].tool".
std::string where(std::size_t i, const char* key) {
    return "sessions[" + std::to_string(i) + "]." + key;
}

// Must pass before to_record touches the value, since the reads there assume the type is right.
// Null is settled first, so the switch below deals with real values alone.
void check_field(const Json& v, const Field& f, std::size_t i, const UploadLimits& limits) {
    const bool null_ok = f.kind == Kind::OptInt || f.kind == Kind::OptReal || f.kind == Kind::OptText;
    if (v.is_null()) {
        if (!null_ok) throw BadUpload(where(i, f.key) + " must not be null");
        return;
    }
    switch (f.kind) {
        case Kind::Int:
        case Kind::OptInt:
            if (!v.is_number_integer()) throw BadUpload(where(i, f.key) + " must be an integer");
            // The parser keeps large positive integers as unsigned. One above INT64_MAX would turn
            // negative when read as int64, and a negative agent_session_id means a conversation,
            // so it is refused here. Negative ids pass, being legitimate.
            if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                throw BadUpload(where(i, f.key) + " is out of range");
            // Counts past what any log holds, or below nothing, are broken or hostile; bounded,
            // sums stay finite.
            if (f.kind == Kind::OptInt && (v.get<double>() < 0 || v.get<double>() > MAX_COUNT))
                throw BadUpload(where(i, f.key) + " is out of range (0 to 10^12)");
            break;
        case Kind::OptReal: {
            if (!v.is_number()) throw BadUpload(where(i, f.key) + " must be a number");
            const double x = v.get<double>();
            // Tested before the ranges because NaN compares false with both bounds and would slip
            // through them.
            if (!std::isfinite(x)) throw BadUpload(where(i, f.key) + " must be finite");
            // The narrower money bound comes first so that the message names the limit that
            // applies: a cost of 2000000 is refused as over 10^6, though it lies well under the
            // general 10^12.
            if (is_money(f) && (x < 0 || x > MAX_MONEY)) throw BadUpload(where(i, f.key) + " is out of range (0 to 10^6)");
            if (x < 0 || x > MAX_COUNT) throw BadUpload(where(i, f.key) + " is out of range (0 to 10^12)");
            break;
        }
        case Kind::Text:
        case Kind::OptText:
            if (!v.is_string()) throw BadUpload(where(i, f.key) + " must be a string");
            // Counts bytes, not characters: an accented letter in UTF-8 uses up two of max_text.
            if (v.get_ref<const std::string&>().size() > limits.max_text)
                throw BadUpload(where(i, f.key) + " is too long");
            break;
    }
}

// This and the two helpers below turn a JSON null into an empty optional, so "not known" stays
// apart from 0 or "". They rely on check_field having settled the type.
std::optional<std::string> opt_text(const Json& v) {
    return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}
std::optional<std::int64_t> opt_int(const Json& v) {
    return v.is_null() ? std::nullopt : std::optional<std::int64_t>(v.get<std::int64_t>());
}
std::optional<double> opt_real(const Json& v) {
    return v.is_null() ? std::nullopt : std::optional<double>(v.get<double>());
}

// Empty both for a missing text and for one that cannot be read, so a caller that must tell these
// apart also looks at the text. A time without an offset is taken as UTC, and a bare date is
// accepted.
std::optional<util::TimePoint> instant(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return util::parse_instant(*text, {.no_offset = util::NoOffset::Utc, .allow_date_only = true});
}

// An empty time passes; whether it may be empty is the caller's question. The bounds keep a time
// that parses but lies far outside the usual years from becoming a record's day.
void check_era(const std::optional<util::TimePoint>& t, std::size_t i, const char* key) {
    if (!t) return;
    const double s = util::to_epoch_seconds(*t);
    if (!util::epoch_in_bounds(s)) throw BadUpload(where(i, key) + " is out of range (1970 to 9999)");
}

// The record's known values in FIELDS order, looked up once.
using Slots = std::array<const Json*, std::size(FIELDS)>;

// FIELDS' index of a key, or -1. The agent sends the keys in FIELDS order, so the key at `at`
// is tried first.
int field_index(std::string_view key, std::size_t at) {
    // `at` counts the record's keys including unknown ones, so one extra key in front shifts the
    // rest and sends them to the scan below. That costs time but gives the same answer.
    if (at < std::size(FIELDS) && key == FIELDS[at].key) return static_cast<int>(at);
    for (std::size_t i = 0; i < std::size(FIELDS); ++i)
        if (key == FIELDS[i].key) return static_cast<int>(i);
    return -1;
}

// Builds the record from values that check_field has passed, and adds the rules that go beyond one
// field's type: no zero id, no empty tool or status, a known source, readable times. `day` may be
// null; the slots may not, as they are dereferenced unchecked.
Record to_record(const Slots& o, const Json* day, std::size_t i, const std::string& today) {
    // These names index the slots and must stand in FIELDS order. The assertion below catches a
    // field added on one side alone, but not two names swapped, which would put one field's value
    // in another's place.
    enum : std::size_t {
        ID, TOOL, SOURCE, EXTERNAL_ID, REPO, TERMINAL, COMMAND, TIER, STARTED, ENDED, DURATION, T_IN, T_OUT,
        T_CACHE_READ, T_CACHE_CREATION, T_TOTAL, COST, MESSAGES, API_EQUIVALENT, MODELS, STATUS, E_SOURCE,
        E_EXTERNAL_ID, ENRICHED_AT
    };
    static_assert(ENRICHED_AT + 1 == std::size(FIELDS));
    Record r;
    r.agent_session_id = o[ID]->get<std::int64_t>();
    if (r.agent_session_id == 0) throw BadUpload(where(i, "agent_session_id") + " must not be 0");
    r.tool = o[TOOL]->get<std::string>();
    if (r.tool.empty()) throw BadUpload(where(i, "tool") + " must not be empty");
    r.source = o[SOURCE]->get<std::string>();
    if (!SOURCES.contains(r.source)) throw BadUpload(where(i, "source") + " must be cli, desktop or browser");
    r.external_id = opt_text(*o[EXTERNAL_ID]);
    r.repo = opt_text(*o[REPO]);
    r.terminal = opt_text(*o[TERMINAL]);
    r.command = opt_text(*o[COMMAND]);
    r.tier = opt_text(*o[TIER]);
    r.started_at = opt_text(*o[STARTED]);
    r.ended_at = opt_text(*o[ENDED]);
    r.duration_seconds = opt_real(*o[DURATION]);
    r.tokens.input = opt_int(*o[T_IN]);
    r.tokens.output = opt_int(*o[T_OUT]);
    r.tokens.cache_read = opt_int(*o[T_CACHE_READ]);
    r.tokens.cache_creation = opt_int(*o[T_CACHE_CREATION]);
    r.tokens.total = opt_int(*o[T_TOTAL]);
    r.cost_usd = opt_real(*o[COST]);
    r.messages = opt_int(*o[MESSAGES]);
    r.api_equivalent_usd = opt_real(*o[API_EQUIVALENT]);
    r.models = opt_text(*o[MODELS]);
    r.enrichment_status = o[STATUS]->get<std::string>();
    if (r.enrichment_status.empty()) throw BadUpload(where(i, "enrichment_status") + " must not be empty");
    r.enrichment_source = opt_text(*o[E_SOURCE]);
    r.enrichment_external_id = opt_text(*o[E_EXTERNAL_ID]);
    r.enriched_at = opt_text(*o[ENRICHED_AT]);

    const auto start = instant(r.started_at);
    if (r.started_at && !start) throw BadUpload(where(i, "started_at") + " is not an ISO 8601 time");
    const auto end = instant(r.ended_at);
    if (r.ended_at && !end) throw BadUpload(where(i, "ended_at") + " is not an ISO 8601 time");
    // Positive ids are ordinary sessions and need a start. Negative ids are conversations, which
    // may come without one and then take their day from the end, or from today.
    if (!r.started_at && r.agent_session_id > 0) throw BadUpload(where(i, "started_at") + " must not be null");
    check_era(start, i, "started_at");
    check_era(end, i, "ended_at");
    check_era(instant(r.enriched_at), i, "enriched_at");
    // The agent's own day: a conversation's second day starts on the first, and filing it by
    // its start would overwrite the first day's record with the second day's figures.
    if (day)
        r.day = day->get<std::string>();
    else if (start)
        r.day = util::local_date(*start).text();
    else if (end)
        r.day = util::local_date(*end).text();
    else
        r.day = today;
    return r;
}

}  // namespace

namespace {

// The first key given twice in one object of `body`, the slow way (only once one is known to be there).
std::optional<std::string> repeated_key(std::string_view body) {
    // A stack is needed because the same key may stand in different objects: {"a":{"b":1},"b":2}
    // repeats nothing, while {"a":1,"a":2} does.
    std::vector<std::set<std::string>> open;  // the keys so far of each object being read, innermost last
    std::optional<std::string> repeated;
    const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case Json::parse_event_t::key:
                // insert() reports false when the key is already in the innermost object. Testing
                // `repeated` last keeps the first such key and still records the later ones.
                if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && !repeated)
                    repeated = parsed.get<std::string>();
                break;
            default: break;
        }
        return true;
    };
    [[maybe_unused]] const Json parsed = Json::parse(body.begin(), body.end(), check, false);
    return repeated;
}

}  // namespace

// The one strict way from text to JSON here: too deep, malformed or with a repeated key all throw
// BadUpload. Depth is checked on the raw text, before a tree is built from it. Without the check
// for repeats the parser would quietly keep one of the two values.
util::Json parse_body_json(std::string_view body) {
    if (util::json_too_deep(body)) throw BadUpload("body is nested too deeply");
    // A key given twice leaves its object with fewer members than keys read; counting is enough
    // to know, and only then is the key looked for by name.
    std::vector<std::size_t> keys;  // keys read so far in each object being read, innermost last
    bool repeated = false;
    const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: keys.push_back(0); break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) {
                    // Runs as each object closes. {"a":1,"a":2} has read 2 keys but holds 1
                    // member, so it is flagged; {"a":1,"b":2} has 2 of each.
                    if (parsed.is_object() && parsed.size() != keys.back()) repeated = true;
                    keys.pop_back();
                }
                break;
            case Json::parse_event_t::key:
                if (!keys.empty()) ++keys.back();
                break;
            default: break;
        }
        // Returning true keeps the value. Dropping any here would shrink objects and make the
        // count above see repeats that are not there.
        return true;
    };
    Json doc = Json::parse(body.begin(), body.end(), check, false);
    // The parser was told not to throw, so a syntax error shows up as a discarded value. It is
    // tested before `repeated`, so the second, slower parse runs on text known to be valid.
    if (doc.is_discarded()) throw BadUpload("body is not valid JSON");
    if (repeated) throw BadUpload("duplicate key \"" + repeated_key(body).value_or("?") + "\"");
    return doc;
}

// Spreadsheet programs take a cell that begins with one of these characters as a formula. A
// leading apostrophe makes it text: "=1+1" becomes "'=1+1". An empty cell and other text come back
// unchanged.
std::string spreadsheet_safe(std::string_view cell) {
    if (!cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos)
        return "'" + std::string(cell);
    return std::string(cell);
}

namespace {

// Reads the optional plan limits leniently, unlike the sessions: a missing or odd "limits" gives
// an empty list, and an entry with a bad required value is skipped without failing the upload.
std::vector<DeviceLimit> limits_of(const Json& doc) {
    std::vector<DeviceLimit> out;
    auto it = doc.find("limits");
    if (it == doc.end() || !it->is_array()) return out;
    auto seconds = [](const Json& o, const char* key) -> std::optional<std::int64_t> {
        auto v = o.find(key);
        if (v == o.end() || !v->is_number()) return std::nullopt;
        const double d = v->get<double>();
        // Tested before the cast, because converting a double that int64 cannot hold is undefined.
        // Written as a negation so that NaN is refused too. A fraction is cut off: 12.9 becomes
        // 12.
        if (!(d >= 0 && d <= 253402300799.0)) return std::nullopt;
        return static_cast<std::int64_t>(d);
    };
    for (const auto& o : *it) {
        // Counts the entries kept, not those read, so skipped ones do not use up the 16 places.
        if (out.size() == 16) break;
        if (!o.is_object()) continue;
        auto tool = o.find("tool"), window = o.find("window"), used = o.find("used_percent");
        if (tool == o.end() || window == o.end() || used == o.end() || !tool->is_string() || !window->is_string() ||
            !used->is_number() || tool->get_ref<const std::string&>().size() > 32 ||
            window->get_ref<const std::string&>().size() > 32)
            continue;
        const double pct = used->get<double>();
        // Use above 100 percent is kept as sent, up to 1000.
        if (!(pct >= 0 && pct <= 1000)) continue;
        DeviceLimit l;
        l.tool = tool->get<std::string>();
        l.window = window->get<std::string>();
        l.used_percent = pct;
        l.resets_at = seconds(o, "resets_at");
        l.full_at = seconds(o, "full_at");
        // A missing or unusable observed_at becomes 0, while the two times above stay empty and do
        // not cost the entry its place.
        l.observed_at = seconds(o, "observed_at").value_or(0);
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace

// Checks and converts the whole body, stopping at the first fault. `today` is the day for a record
// that has neither a day nor a time. `device_limits` may be null; otherwise it is replaced once
// all records have passed, with an empty list if the body has no usable limits, and it is left
// untouched when this throws.
std::vector<Record> parse_upload(std::string_view body, const std::string& today, const UploadLimits& limits,
                                 std::vector<DeviceLimit>* device_limits) {
    Json doc = parse_body_json(body);
    if (!doc.is_object()) throw BadUpload("body must be a JSON object");
    auto it = doc.find("sessions");
    if (it == doc.end()) throw BadUpload("body has no \"sessions\"");
    if (!it->is_array()) throw BadUpload("\"sessions\" must be an array");
    if (it->size() > limits.max_records)
        throw BadUpload("too many records (at most " + std::to_string(limits.max_records) + ")");
    std::vector<Record> out;
    out.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
        const Json& o = (*it)[i];
        if (!o.is_object()) throw BadUpload("sessions[" + std::to_string(i) + "] must be an object");
        // One pass over the record's keys. Keys this server does not know are left alone: a
        // newer agent may send more than it reads.
        Slots slots{};
        // These pointers, like the slots, point into `doc` and hold as long as it is neither
        // changed nor destroyed; to_record copies the values out.
        const Json* day = nullptr;
        std::size_t at = 0;
        for (auto kv = o.begin(); kv != o.end(); ++kv, ++at) {
            const int f = field_index(kv.key(), at);
            if (f >= 0)
                slots[static_cast<std::size_t>(f)] = &kv.value();
            else if (kv.key() == "day")
                day = &kv.value();
        }
        // A null pointer means the key was absent, while a JSON null has a pointer to it and is
        // judged by check_field. Going through FIELDS reports the first fault in table order,
        // whatever order the body uses.
        for (std::size_t f = 0; f < std::size(FIELDS); ++f) {
            if (!slots[f]) throw BadUpload(where(i, FIELDS[f].key) + " is missing");
            check_field(*slots[f], FIELDS[f], i, limits);
        }
        // "day" is optional: agents from before it was sent leave it out.
        if (day && !(day->is_string() && util::is_date(day->get_ref<const std::string&>())))
            throw BadUpload(where(i, "day") + " must be a YYYY-MM-DD date");
        out.push_back(to_record(slots, day, i, today));
    }
    if (device_limits) *device_limits = limits_of(doc);
    return out;
}

namespace {

// Makes the display row for one stored record. A conversation's tool name is used as sent and
// tells by its ending whether it is a desktop one; for a session, source and terminal decide that
// and the shown name follows from it.
DayRow row_of(const StoredRecord& s) {
    const Record& r = s.r;
    DayRow row;
    const bool conversation = r.agent_session_id < 0;
    const bool desktop = conversation ? r.tool.ends_with("Desktop")
                                      : fold::origin_is_desktop(r.source, r.terminal ? std::optional<std::string_view>(*r.terminal) : std::nullopt);
    row.tool = conversation ? r.tool : fold::surface_tool_name(r.tool, desktop);
    row.device_id = s.device_id;
    row.device_name = s.device_name;
    row.account_id = s.account_id;
    row.account_email = s.account_email;
    row.repo = r.repo;
    row.model = r.models;
    row.tier = r.tier;
    // The browser is tested before desktop, so it wins if both hold. A missing and an empty
    // terminal both show as "unknown".
    if (r.source == "browser")
        row.terminal = "browser";
    else if (desktop)
        row.terminal = "desktop";
    else
        row.terminal = r.terminal && !r.terminal->empty() ? *r.terminal : std::string("unknown");
    row.started_at = r.started_at;
    row.ended_at = r.ended_at;
    row.conversation_id = r.enrichment_external_id;
    // The agent's own duration is preferred; the span between start and end fills in when it sent
    // none.
    row.duration_seconds = r.duration_seconds ? r.duration_seconds : fold::span_seconds(r.started_at, r.ended_at);
    row.tokens_total = r.tokens.total;
    row.cost_usd = r.cost_usd;
    row.status = r.enrichment_status;
    row.is_live = row.status == "live";
    row.display_status = fold::display_status(row.status);
    return row;
}

// Rows of one device and one conversation: the freshest stands for it, the longest-lived span is shown.
DayRow merge(std::vector<DayRow>& members) {
    if (members.size() == 1) return std::move(members.front());
    auto total = [](const DayRow& r) { return r.tokens_total.value_or(0); };
    std::size_t lead = 0, fresh = 0;
    // `lead` gives the descriptive fields, `fresh` the tokens and cost. Both seek the most tokens,
    // but on a tie `lead` stays with the first and `fresh` moves to a live row. With 500 tokens
    // finished at $0.40, then 500 live at $0.45, the name, repo and model come from the first and
    // the cost is 0.45.
    for (std::size_t i = 1; i < members.size(); ++i) {
        if (total(members[i]) > total(members[lead])) lead = i;
        const auto a = std::pair(total(members[i]), members[i].is_live ? 1 : 0);
        const auto b = std::pair(total(members[fresh]), members[fresh].is_live ? 1 : 0);
        if (a > b) fresh = i;
    }
    bool ongoing = false, any_live = false;
    const std::optional<std::string>*start = nullptr, *end = nullptr;
    std::size_t best_status = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& m = members[i];
        // Times are compared as text, which puts them in time order as long as they share one
        // format and offset.
        if (m.started_at && (!start || *m.started_at < **start)) start = &m.started_at;
        if (!m.ended_at)
            ongoing = true;
        else if (!end || *m.ended_at > **end)
            end = &m.ended_at;
        any_live = any_live || m.is_live;
        if (fold::status_rank(m.status) > fold::status_rank(members[best_status].status)) best_status = i;
    }
    // `start` and `end` point into the members, so the times, figures and status are copied out
    // before `lead` is moved from. One member without an end leaves the merged row without one.
    std::optional<std::string> first = start ? *start : std::nullopt, last = ongoing || !end ? std::nullopt : *end;
    const auto tokens = members[fresh].tokens_total;
    const auto cost = members[fresh].cost_usd;
    std::string status = members[best_status].status;
    DayRow out = std::move(members[lead]);
    out.started_at = std::move(first);
    out.ended_at = std::move(last);
    out.duration_seconds = fold::span_seconds(out.started_at, out.ended_at);
    out.tokens_total = tokens;
    out.cost_usd = cost;
    out.display_status = fold::display_status(status);
    out.status = std::move(status);
    // Live needs both an open end and a live member; one member that is live is not enough if all
    // of them have ended.
    out.is_live = ongoing && any_live;
    out.sessions = static_cast<int>(members.size());
    return out;
}

// Adds a row to its bucket, creating it on first sight, so buckets keep the order in which keys
// appear. An unknown cost or token count adds 0 but the row is still counted.
void add(std::vector<std::pair<std::string, Bucket>>& buckets, const std::string& key, const DayRow& row) {
    auto it = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) { return b.first == key; });
    if (it == buckets.end()) {
        buckets.emplace_back(key, Bucket{});
        it = std::prev(buckets.end());
    }
    it->second.count += 1;
    it->second.cost += row.cost_usd.value_or(0);
    it->second.tokens = util::saturating_add(it->second.tokens, row.tokens_total.value_or(0));
}

}  // namespace

// Names used once stay bare; shared ones gain their id, so two called "laptop" with ids 7 and 12
// become "laptop #7" and "laptop #12". The result has the input's length and order, which fold_day
// relies on to write names back by position.
std::vector<std::string> distinct_device_names(const std::vector<std::pair<std::int64_t, std::string>>& named) {
    std::map<std::string, int> uses;
    for (const auto& [id, name] : named) ++uses[name];
    std::vector<std::string> out;
    for (const auto& [id, name] : named) out.push_back(uses[name] > 1 ? name + " #" + std::to_string(id) : name);
    return out;
}

// Folds the given records as one day without looking at their day field, so the caller passes a
// single day's records. Superseded and noise records are dropped before grouping, so they affect
// neither the merged figures nor the counts.
DayView fold_day(std::span<const StoredRecord> records) {
    // Group keys in first-appearance order: (device, tool, conversation) or a lone record.
    std::vector<std::vector<DayRow>> groups;
    groups.reserve(records.size());
    std::map<std::tuple<std::int64_t, std::string, std::string>, std::size_t> index;
    for (const auto& s : records) {
        const auto& status = s.r.enrichment_status;
        if (status == "superseded" ||
            fold::is_noise_status(status))
            continue;
        DayRow row = row_of(s);
        if (row.conversation_id && !row.conversation_id->empty()) {
            auto key = std::tuple(row.device_id, row.tool, *row.conversation_id);
            // emplace leaves an existing key alone, so `it` points to the conversation's group
            // whether it is new or old.
            auto [it, fresh] = index.emplace(key, groups.size());
            if (fresh) groups.emplace_back();
            groups[it->second].push_back(std::move(row));
        } else {
            groups.push_back({std::move(row)});
        }
    }
    DayView view;
    std::set<std::string> tools;
    std::map<std::string, std::string> device_names;  // device id -> its name
    double final_cost = 0, live_cost = 0;
    view.rows.reserve(groups.size());
    for (auto& g : groups) {
        DayRow row = merge(g);
        // Applied after merging, so an empty record still lends its times to its conversation. A
        // live row stays even at 0 tokens.
        if (!row.is_live && row.tokens_total.value_or(0) <= 0) continue;
        tools.insert(row.tool);
        // Live cost is kept apart from the final total, so a row's cost goes into one of the two.
        if (row.cost_usd) (row.is_live ? live_cost : final_cost) += *row.cost_usd;
        view.totals.total_tokens = util::saturating_add(view.totals.total_tokens, row.tokens_total.value_or(0));
        add(view.per_tool, row.tool, row);
        std::string device = std::to_string(row.device_id);  // by id: two machines may share a name
        add(view.per_device, device, row);
        device_names.try_emplace(std::move(device), row.device_name);
        add(view.per_account, row.account_email, row);
        view.rows.push_back(std::move(row));
    }
    {
        // Buckets were keyed by device id; now that all devices are known, each key is replaced by
        // its display name. Doing so earlier would split or join buckets by name.
        std::vector<std::pair<std::int64_t, std::string>> named;
        for (const auto& [id, b] : view.per_device) named.emplace_back(std::strtoll(id.c_str(), nullptr, 10), device_names[id]);
        const auto names = distinct_device_names(named);
        for (std::size_t i = 0; i < names.size(); ++i) view.per_device[i].first = names[i];
    }
    view.totals.session_count = static_cast<std::int64_t>(view.rows.size());
    view.totals.total_cost = fold::round4(final_cost);
    view.totals.live_cost_total = fold::round4(live_cost);
    view.totals.active_tools = static_cast<std::int64_t>(tools.size());
    return view;
}

}  // namespace kestrova::server

namespace kestrova::server {
namespace {

// The same as the day's add, but finds the bucket through `index`, as a range can hold many more
// keys. The index stores positions, so the buckets must not be reordered until the last row is in.
void add(std::vector<std::pair<std::string, Bucket>>& buckets, std::map<std::string, std::size_t>& index,
         const std::string& key, const DayRow& row) {
    auto [it, fresh] = index.emplace(key, buckets.size());
    if (fresh) buckets.emplace_back(key, Bucket{});
    Bucket& b = buckets[it->second].second;
    ++b.count;  // rows, as a day counts them
    b.cost += row.cost_usd.value_or(0);
    b.tokens = util::saturating_add(b.tokens, row.tokens_total.value_or(0));
}

// Stable, so buckets of equal cost keep the order in which they first appeared.
void largest_first(std::vector<std::pair<std::string, Bucket>>& buckets) {
    std::stable_sort(buckets.begin(), buckets.end(),
                     [](const auto& a, const auto& b) { return a.second.cost > b.second.cost; });
}

}  // namespace

std::optional<std::string> range_error(const std::string& from, const std::string& to) {
    return fold::range_error(from, to);  // the local dashboard's rule, one copy
}

// Records of one day must stand next to each other, since each run of equal days is folded on its
// own. A conversation that spans two days therefore gives a row on each and counts twice in
// session_count.
RangeView fold_range(const std::string& from, const std::string& to, const std::vector<StoredRecord>& records) {
    RangeView v;
    v.from = from;
    v.to = to;
    std::map<std::string, std::size_t> days, accounts, tools, repos, models;
    std::set<std::string> tool_names;
    for (std::size_t i = 0; i < records.size();) {
        std::size_t j = i;
        while (j < records.size() && records[j].r.day == records[i].r.day) ++j;
        const std::string day = records[i].r.day;
        const DayView dv = fold_day(std::span(records).subspan(i, j - i));
        if (!dv.rows.empty()) {
            // An ordered map, so each day lists its tools by name and not by cost.
            std::map<std::string, double> by_tool;
            for (const auto& row : dv.rows) by_tool[row.tool] += row.cost_usd.value_or(0);
            v.per_day_tool.emplace_back(day, std::vector<std::pair<std::string, double>>(by_tool.begin(), by_tool.end()));
        }
        v.totals.session_count += dv.totals.session_count;
        v.totals.total_cost += dv.totals.total_cost;
        v.totals.live_cost_total += dv.totals.live_cost_total;
        v.totals.total_tokens = util::saturating_add(v.totals.total_tokens, dv.totals.total_tokens);
        for (const auto& row : dv.rows) {
            add(v.per_day, days, day, row);
            add(v.per_account, accounts, row.account_email, row);
            add(v.per_tool, tools, row.tool, row);
            // Rows without a repo or model share the bucket with the empty key, so the buckets
            // still add up to the total.
            add(v.per_repo, repos, row.repo.value_or(""), row);
            add(v.per_model, models, row.model.value_or(""), row);
            tool_names.insert(row.tool);
            v.rows.emplace_back(day, row);
        }
        i = j;
    }
    // Adding the days' rounded costs can leave floating-point residue: 0.1 + 0.2 gives
    // 0.30000000000000004, which rounds back to 0.3 at four places.
    v.totals.total_cost = std::round(v.totals.total_cost * 1e4) / 1e4;
    v.totals.live_cost_total = std::round(v.totals.live_cost_total * 1e4) / 1e4;
    // Counted from the names and not summed over the days, so a tool used on three days counts
    // once.
    v.totals.active_tools = static_cast<std::int64_t>(tool_names.size());
    // per_day is left out to stay in the order of the records.
    for (auto* b : {&v.per_account, &v.per_tool, &v.per_repo, &v.per_model}) largest_first(*b);
    return v;
}

// One line per row of the range, in the header's column order. An unknown token count or cost
// stays an empty cell, so it is not mistaken for 0.
std::string range_csv(const RangeView& v) {
    // The apostrophe goes on before the CSV quoting, so it ends up inside the quotes as part of
    // the cell's text.
    const auto cell = [](std::string_view text) { return util::csv_field(spreadsheet_safe(text)); };
    std::string out = "date,account,device,tool,repo,model,sessions,tokens,cost_usd,live\r\n";
    for (const auto& [day, r] : v.rows)
        out += day + "," + cell(r.account_email) + "," + cell(r.device_name) + "," + cell(r.tool) + "," +
               cell(r.repo.value_or("")) + "," + cell(r.model.value_or("")) + "," + std::to_string(r.sessions) + "," +
               (r.tokens_total ? std::to_string(*r.tokens_total) : "") + "," +
               (r.cost_usd ? util::plain_number(*r.cost_usd) : "") + "," + (r.is_live ? "1" : "0") + "\r\n";
    return out;
}

}  // namespace kestrova::server
