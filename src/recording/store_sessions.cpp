// The raw event log and the session rows.
#include <sqlite3.h>

#include <algorithm>

#include "recording/store.h"
#include "recording/store_statement.h"
#include "util/time.h"

namespace kestrova::recording {

using namespace store_detail;

namespace {

// Booleans become 0 or 1. Arrays and objects have no column type of their own, so they fall
// through to the last line and are stored as JSON text.
Value json_to_value(const util::Json& j) {
    if (j.is_null()) return std::monostate{};
    if (j.is_boolean()) return static_cast<std::int64_t>(j.get<bool>());
    if (j.is_number_integer()) return j.get<std::int64_t>();
    if (j.is_number_float()) return j.get<double>();
    if (j.is_string()) return j.get<std::string>();
    return util::json_text(j);
}

// A missing key and an explicit null both come back as NULL. For a NOT NULL column such as pid
// that makes the insert in open_session fail with a StoreError.
Value meta(const util::Json& metadata, const char* key) {
    auto it = metadata.find(key);
    return it == metadata.end() ? Value{} : json_to_value(*it);
}

// SQL that picks the rows of one local day: a cheap text range on the indexed column narrows
// the scan (any offset is within a day or two of the local date), the exact test does the rest.
constexpr const char* DAY_FILTER =
    "started_at >= ? AND started_at < ? AND kestrova_local_date(started_at) = ?";

// The three values follow the order of the placeholders in DAY_FILTER. For 2024-03-10 the text
// range runs from 2024-03-08 up to, not including, 2024-03-13. A start of
// 2024-03-09T23:30:00-05:00 is inside it, and in a UTC zone the exact test then puts it on the
// 10th. A stamp without an offset has a NULL local date, so it matches no day.
std::vector<Value> day_params(util::Day day) { return {(day - 2).text(), (day + 3).text(), day.text()}; }

}  // namespace

// The only names update_enrichment_locked accepts. Column names cannot be bound as parameters and
// go into the SQL as text, so a new enrichment column must be listed here before it can be
// written.
const std::vector<std::string> ENRICHMENT_COLUMNS = {
    "repo",       "tier",        "models",           "cost_usd",          "messages",
    "enriched_at", "tokens_input", "tokens_total",    "tokens_output",     "enrichment_source",
    "enrichment_status", "tokens_cache_read", "api_equivalent_usd", "tokens_cache_creation",
    "enrichment_external_id", "unpriced_models",
};

// Takes the lock itself and holds it until the last row is read. The rows carry their own copies
// of the values, so they stay usable after the statement and the lock are gone.
std::vector<SessionRow> Store::query_rows(const std::string& sql, const std::vector<Value>& params) {
    Locked locked = lock();
    Statement st(locked, sql);
    st.bind_all(params);
    std::vector<SessionRow> rows;
    std::shared_ptr<std::vector<std::string>> cols;
    while (st.step()) {
        // The names are read once, after the first step, and shared by all rows of the result.
        // SQLite may recompile a SELECT * during that step if the schema has changed, so names
        // taken earlier could disagree with the values.
        if (!cols) {
            cols = std::make_shared<std::vector<std::string>>();
            for (int i = 0; i < st.column_count(); ++i) cols->emplace_back(st.column_name(i));
        }
        std::vector<Value> vals;
        vals.reserve(cols->size());
        for (int i = 0; i < st.column_count(); ++i) vals.push_back(st.column(i));
        rows.emplace_back(cols, std::move(vals));
    }
    return rows;
}

std::int64_t Store::insert_event(const Event& event) {
    Locked locked = lock();
    exec(locked, 
        "INSERT INTO raw_events (timestamp, source, tool, event, metadata_json, schema_version) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {event.timestamp, event.source, event.tool, std::string(event.event.text()), event.metadata_json(),
         static_cast<std::int64_t>(event.schema_version)});
    // The rowid belongs to the connection, not to the statement. The lock must still be held here,
    // or another thread's insert could replace it.
    return sqlite3_last_insert_rowid(locked.db());
}

// The new row is open because ended_at is left NULL, and it waits for enrichment because the
// status defaults to 'pending'.
std::int64_t Store::open_session(const Event& event) {
    Locked locked = lock();
    const auto& m = event.metadata;
    exec(locked, 
        "INSERT INTO sessions (tool, source, pid, external_id, repo, terminal, command, tier, started_at, branch) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {event.tool, event.source, meta(m, "pid"), meta(m, "external_id"), meta(m, "repo"), meta(m, "terminal"),
         meta(m, "command"), meta(m, "tier"), event.timestamp, meta(m, "branch")});
    return sqlite3_last_insert_rowid(locked.db());
}

// If several open rows share the tool and pid, the one with the greatest started_at text is
// returned.
std::optional<SessionRow> Store::find_open_session(const std::string& tool, std::int64_t pid) {
    auto rows = query_rows(
        "SELECT * FROM sessions WHERE tool = ? AND pid = ? AND ended_at IS NULL "
        "ORDER BY started_at DESC LIMIT 1",
        {tool, pid});
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

void Store::close_session(std::int64_t session_id, const std::string& ended_at, const Fields& fields) {
    Locked locked = lock();
    std::optional<std::string> started_at;
    {
        // The inner scope finalizes this read before the writes below. A read left open would keep
        // its snapshot, and in WAL mode a write from a stale snapshot fails as busy.
        Statement st(locked, "SELECT started_at FROM sessions WHERE id = ?");
        st.bind(1, session_id);
        if (!st.step()) return;  // no such row: nothing to close
        if (auto v = st.column(0); std::holds_alternative<std::string>(v)) started_at = std::get<std::string>(v);
    }
    const util::IsoRules rules{util::NoOffset::Utc, true};
    auto start = util::parse_iso(started_at.value_or(""), rules);
    auto end = util::parse_iso(ended_at, rules);
    if (!start || !end) throw StoreError("cannot read timestamps of session " + std::to_string(session_id));
    // Two stamps with offsets, or two without, can be subtracted. A mix would give a duration
    // wrong by the unknown offset.
    if (start->has_offset != end->has_offset)
        throw StoreError("cannot subtract a timestamp with an offset from one without");
    // Offsets are already applied: 10:00:00+02:00 to 08:30:00+00:00 gives 1800 seconds. Nothing
    // clamps the result, so an end before the start is stored as a negative duration.
    double duration = util::to_epoch_seconds(end->instant) - util::to_epoch_seconds(start->instant);
    // A single UPDATE is atomic without a transaction. Leaving out the enrichment step also keeps
    // enriched_at untouched, since that step stamps it even when no fields are given.
    if (fields.empty()) {
        exec(locked, "UPDATE sessions SET ended_at = ?, duration_seconds = ? WHERE id = ?", {ended_at, duration, session_id});
        return;
    }
    // The end and the enrichment are stored together or not at all: an unknown column name throws
    // from the second update and also undoes the first.
    exec(locked, "BEGIN IMMEDIATE", {});
    try {
        exec(locked, "UPDATE sessions SET ended_at = ?, duration_seconds = ? WHERE id = ?", {ended_at, duration, session_id});
        update_enrichment_locked(locked, session_id, fields);
        exec(locked, "COMMIT", {});
    } catch (...) {
        // Called directly, with its result ignored, so that a failed rollback cannot replace the
        // exception being rethrown.
        sqlite3_exec(locked.db(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void Store::update_enrichment(std::int64_t session_id, const Fields& fields) {
    if (fields.empty()) return;
    // The temporary lock lives until the end of the full expression, so it covers the whole call.
    update_enrichment_locked(lock(), session_id, fields);
}

// The caller holds the lock and decides on the transaction, as close_session and claim_enrichment
// do. All names are checked before anything is written, and an id without a row updates nothing
// and raises no error.
void Store::update_enrichment_locked(const Locked& locked, std::int64_t session_id, const Fields& fields) {
    std::vector<std::string> unknown;
    for (const auto& [name, _] : fields)
        if (std::find(ENRICHMENT_COLUMNS.begin(), ENRICHMENT_COLUMNS.end(), name) == ENRICHMENT_COLUMNS.end())
            unknown.push_back(name);
    if (!unknown.empty()) {
        std::string msg = "unknown enrichment column(s): {";
        for (size_t i = 0; i < unknown.size(); ++i) msg += (i ? ", '" : "'") + unknown[i] + "'";
        throw std::invalid_argument(msg + "}");
    }
    Fields all = fields;
    // Only presence is tested, so a caller's own enriched_at is kept, even a null one. The added
    // entry also means the SET list is never empty.
    if (!all.count("enriched_at")) all["enriched_at"] = util::utcnow_iso();
    std::string sql = "UPDATE sessions SET ";
    std::vector<Value> params;
    // One loop builds both the SET list and the parameters, so their order agrees whatever order
    // the map yields. With only tier given, the statement sets tier and enriched_at, and the id is
    // bound last.
    for (const auto& [name, value] : all) {
        // Names are checked against the fixed column list above.
        sql += (params.empty() ? "" : ", ") + name + " = ?";
        params.push_back(value);
    }
    sql += " WHERE id = ?";
    params.emplace_back(session_id);
    exec(locked, sql, params);
}

// Counts every claim of the tool's other sessions, whenever they ran; claims_overlapping leaves
// out those that ran at another time.
std::set<std::string> Store::claimed_external_ids(const std::string& tool, std::int64_t exclude_session_id) {
    auto rows = query_rows(
        "SELECT DISTINCT CAST(enrichment_external_id AS TEXT) AS enrichment_external_id FROM sessions "
        "WHERE tool = ? AND id != ? AND enrichment_external_id IS NOT NULL",
        {tool, exclude_session_id});
    std::set<std::string> out;
    for (const auto& r : rows)
        if (auto t = r.text("enrichment_external_id")) out.insert(*t);
    return out;
}

std::set<std::string> Store::claims_overlapping(const std::string& tool, std::int64_t session_id) {
    return claims_overlapping_locked(lock(), tool, session_id);
}

namespace {

// A recorded end lags the real exit by up to a poll (2 s by default), and a start read from the
// process table is only as good as the boot time's whole second; lifetimes that touch by no more
// than this are one after the other.
constexpr util::Micros RECORDING_SLACK = std::chrono::seconds(3);

// One process began once the other had ended: they overlap by at most the slack, and by less
// than half of the shorter lifetime (two short runs side by side overlap wholly).
bool ran_apart(const std::pair<util::TimePoint, util::TimePoint>& a, const std::pair<util::TimePoint, util::TimePoint>& b) {
    // A gap makes the overlap negative, which passes both tests. Lifetimes 10:00:00 to 10:30:00
    // and 10:29:58 to 11:00:00 overlap by 2 s, and 4 s is less than 1800 s, so they ran apart. Two
    // 4 s runs started 1 s apart overlap by 3 s, and 6 s is not less than 4 s, so they did not.
    const auto overlap = std::min(a.second, b.second) - std::max(a.first, b.first);
    const auto shorter = std::min(a.second - a.first, b.second - b.first);
    return overlap <= RECORDING_SLACK && overlap * 2 < shorter;
}

}  // namespace

std::set<std::string> Store::claims_overlapping_locked(const Locked& locked, const std::string& tool,
                                                       std::int64_t session_id) {
    // A lifetime as instants; an open row runs to now. A start that does not read counts as
    // overlapping everything, which keeps the conversation from being taken twice.
    using Span = std::optional<std::pair<util::TimePoint, util::TimePoint>>;
    const util::IsoRules rules{util::NoOffset::Utc, true};
    // Read once, so that all open rows end at the same instant.
    const auto now = util::now();
    auto span_of = [&](const Value& start, const Value& end) -> Span {
        if (!std::holds_alternative<std::string>(start)) return std::nullopt;
        auto s0 = util::parse_instant(std::get<std::string>(start), rules);
        if (!s0) return std::nullopt;
        auto e0 = std::holds_alternative<std::string>(end) ? util::parse_instant(std::get<std::string>(end), rules)
                                                             : std::optional<util::TimePoint>(now);
        // An end that does not parse also counts as now, which lengthens the lifetime and leans
        // towards an overlap.
        return std::pair{*s0, e0.value_or(now)};
    };
    // Stays empty when the session has no row or its start does not read; the test below then
    // counts every other claim as overlapping.
    Span mine;
    {
        Statement st(locked, "SELECT started_at, ended_at FROM sessions WHERE id = ?");
        st.bind(1, session_id);
        if (st.step()) mine = span_of(st.column(0), st.column(1));
    }
    std::set<std::string> out;
    Statement st(locked,
                 "SELECT CAST(enrichment_external_id AS TEXT), started_at, ended_at FROM sessions "
                 "WHERE tool = ? AND id != ? AND enrichment_external_id IS NOT NULL");
    st.bind(1, tool);
    st.bind(2, session_id);
    while (st.step()) {
        Value id = st.column(0);
        if (!std::holds_alternative<std::string>(id)) continue;
        Span theirs = span_of(st.column(1), st.column(2));
        // One overlapping session is enough to put a conversation in the set, even if other
        // sessions that claimed it ran apart.
        if (!mine || !theirs || !ran_apart(*mine, *theirs)) out.insert(std::get<std::string>(id));
    }
    return out;
}

// Returns true only when the fields were committed, and false when the session has no row or an
// overlapping session holds the conversation. The conversation_id is only checked, not stored:
// fields must carry it as enrichment_external_id for later claims to see it.
bool Store::claim_enrichment(std::int64_t session_id, const std::string& conversation_id, const Fields& fields) {
    Locked locked = lock();
    sqlite3* db = locked.db();
    // IMMEDIATE takes the write lock at once, so the check and the write see no other writer
    // between them, in this process or another.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
    try {
        std::optional<std::string> tool;
        {
            Statement st(locked, "SELECT tool FROM sessions WHERE id = ?");
            st.bind(1, session_id);
            if (st.step())
                if (auto v = st.column(0); std::holds_alternative<std::string>(v)) tool = std::get<std::string>(v);
        }
        // The missing tool is tested first, so the optional is dereferenced only when it holds a
        // value.
        bool taken = !tool || claims_overlapping_locked(locked, *tool, session_id).count(conversation_id) > 0;
        if (!taken) update_enrichment_locked(locked, session_id, fields);
        // Nothing has been written when the conversation is taken, so the rollback just releases
        // the write lock. If the commit fails, the exception reaches the handler below, which ends
        // the transaction.
        if (sqlite3_exec(db, taken ? "ROLLBACK" : "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(db, "database error");
        return !taken;
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// A session belongs to the day it started on, even if it ran past midnight.
std::vector<SessionRow> Store::get_sessions_for_date(util::Day day) {
    return query_rows(std::string("SELECT * FROM sessions WHERE ") + DAY_FILTER + " ORDER BY started_at ASC",
                      day_params(day));
}

std::optional<SessionRow> Store::get_session(std::int64_t session_id) {
    auto rows = query_rows("SELECT * FROM sessions WHERE id = ?", {session_id});
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

// The ended_at IS NULL condition matches that of the partial index idx_sessions_open_rows, which
// SQLite can use only while the query implies it.
std::vector<SessionRow> Store::get_open_sessions() {
    return query_rows("SELECT * FROM sessions WHERE ended_at IS NULL "
                      "ORDER BY started_at DESC",
                      {});
}

// Closed sessions of the day that already have a result, the counterpart of
// get_sessions_needing_enrichment. The rows come in no set order.
std::vector<SessionRow> Store::get_sessions_needing_refresh(util::Day day) {
    return query_rows(std::string("SELECT * FROM sessions WHERE ended_at IS NOT NULL AND enrichment_status IN "
                                  "('matched', 'approximate_daily') AND ") +
                          DAY_FILTER,
                      day_params(day));
}

// The status list repeats the condition of the partial index idx_sessions_unpriced; another status
// added only here would keep SQLite from using that index. Without a day, the whole history is
// searched.
std::vector<SessionRow> Store::get_sessions_needing_enrichment(std::optional<util::Day> day) {
    std::string sql =
        "SELECT * FROM sessions WHERE ended_at IS NOT NULL AND enrichment_status IN ('pending', 'error')";
    if (!day) return query_rows(sql, {});
    return query_rows(sql + " AND " + DAY_FILTER, day_params(*day));
}

std::map<std::string, std::string> Store::conversation_branches(util::Day from, util::Day to) {
    std::map<std::string, std::string> out;
    Locked locked = lock();
    Statement st(locked,
                 "SELECT enrichment_external_id, branch FROM sessions WHERE started_at >= ? AND started_at < ? "
                 "AND branch IS NOT NULL AND enrichment_external_id IS NOT NULL ORDER BY started_at");
    // For 2024-03-10 to 2024-03-12 the range runs from 2024-03-03 up to, not including,
    // 2024-03-14, so a session begun up to a week earlier still supplies its branch. No exact day
    // test follows, so the map can hold conversations from outside the days asked for.
    st.bind(1, (from - 7).text());
    st.bind(2, (to + 2).text());
    while (st.step()) {
        auto conversation = text_of(st.column(0)), branch = text_of(st.column(1));
        // Rows arrive in order of started_at and later ones overwrite earlier ones, so a
        // conversation resumed on another branch gets the branch of its latest session.
        if (conversation && branch) out[*conversation] = *branch;
    }
    return out;
}

}  // namespace kestrova::recording
