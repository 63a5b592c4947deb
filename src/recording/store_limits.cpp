// The history of the plan limits' windows.
#include <sqlite3.h>

#include "recording/store.h"
#include "recording/store_statement.h"

namespace kestrova::recording {

using namespace store_detail;

// Stores limit readings as a history of changes and reads them back from a given moment. Each
// incoming snapshot is compared with the newest one kept for its tool and window at or before its
// own time, and is inserted only if the figures differ. The batch runs in one transaction, so
// later snapshots are compared with earlier ones just inserted, and a failure drops them all. Old
// rows are pruned in that same transaction, only when something was added, with the age counted
// from the batch's last snapshot rather than the clock.
std::size_t Store::add_limit_snapshots(const std::vector<LimitSnapshot>& snapshots) {
    if (snapshots.empty()) return 0;
    Locked locked = lock();
    sqlite3* db = locked.db();
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
    std::size_t added = 0;
    try {
        for (const auto& s : snapshots) {
            {
                // The time bound makes a late arrival compare with its predecessor: with 40 kept
                // at time 100 and 55 at 300, a 55 observed at 200 is compared with the 40 and
                // kept. The enclosing block ends this statement before the insert runs.
                Statement last(locked,
                               "SELECT used_percent, resets_at FROM limit_snapshots WHERE tool = ? AND limit_window = ? "
                               "AND observed_at <= ? ORDER BY observed_at DESC LIMIT 1");
                last.bind(1, s.tool);
                last.bind(2, s.window);
                last.bind(3, s.observed_at);
                if (last.step()) {
                    const Value used = last.column(0), resets = last.column(1);
                    const bool same_used = std::holds_alternative<double>(used) && std::get<double>(used) == s.used_percent;
                    // Two absent reset times count as equal, an absent and a present one do not.
                    // Plan and session are not compared, so a change in those alone adds no row.
                    const bool same_reset =
                        s.resets_at ? std::holds_alternative<std::int64_t>(resets) && std::get<std::int64_t>(resets) == *s.resets_at
                                    : std::holds_alternative<std::monostate>(resets);
                    if (same_used && same_reset) continue;
                }
            }
            exec(locked,
                 "INSERT OR IGNORE INTO limit_snapshots (tool, limit_window, observed_at, used_percent, resets_at, plan, "
                 "session_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
                 {s.tool, s.window, s.observed_at, s.used_percent, s.resets_at ? Value{*s.resets_at} : Value{},
                  opt_value(s.plan), opt_value(s.session_id)});
            // An insert skipped by OR IGNORE changes 0 rows, so it is not counted.
            added += static_cast<std::size_t>(sqlite3_changes(db));
        }
        // A window's trend needs weeks, not years: older snapshots go.
        if (added)
            exec(locked, "DELETE FROM limit_snapshots WHERE observed_at < ?",
                 {snapshots.back().observed_at - LIMIT_HISTORY_SECONDS});
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, "database error");
    } catch (...) {
        // Undoes the inserts and the pruning together, then passes the error on to the caller.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // Counts inserts only; pruned rows are not subtracted.
    return added;
}

std::vector<LimitSnapshot> Store::limit_snapshots_since(std::int64_t since) {
    Locked locked = lock();
    Statement st(locked,
                 "SELECT tool, limit_window, observed_at, used_percent, resets_at, plan, session_id FROM limit_snapshots "
                 "WHERE observed_at >= ? ORDER BY tool, limit_window, observed_at");
    st.bind(1, since);
    std::vector<LimitSnapshot> out;
    while (st.step()) {
        LimitSnapshot s;
        s.tool = text_of(st.column(0)).value_or("");
        s.window = text_of(st.column(1)).value_or("");
        if (auto v = st.column(2); std::holds_alternative<std::int64_t>(v)) s.observed_at = std::get<std::int64_t>(v);
        // Accepts a percentage held as either a floating-point or an integer value; anything else
        // leaves the default 0.
        if (auto v = st.column(3); std::holds_alternative<double>(v)) s.used_percent = std::get<double>(v);
        else if (std::holds_alternative<std::int64_t>(v)) s.used_percent = static_cast<double>(std::get<std::int64_t>(v));
        // A NULL leaves resets_at empty, so an unknown reset time never reads as 0.
        if (auto v = st.column(4); std::holds_alternative<std::int64_t>(v)) s.resets_at = std::get<std::int64_t>(v);
        s.plan = text_of(st.column(5));
        s.session_id = text_of(st.column(6));
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace kestrova::recording
