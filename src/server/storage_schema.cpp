// The service's schema, step by step, on either database.
#include "server/storage.h"

#include <string_view>

#include "server/storage_parts.h"

namespace kestrova::server {

namespace {

using namespace storage_detail;

// Each step runs once, in order, in its own transaction. "{ID}" and "{KEYED}" are the spellings
// that differ between the two databases: an integer key the database assigns, and a table kept
// in the order of its key.
constexpr std::string_view MIGRATIONS[] = {
    R"sql(
CREATE TABLE accounts (
  id {ID},
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE web_sessions (
  token_hash TEXT PRIMARY KEY,
  account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  csrf TEXT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE TABLE pairings (
  nonce_hash TEXT PRIMARY KEY,
  machine_id TEXT,
  created_at BIGINT NOT NULL,
  account_id BIGINT REFERENCES accounts(id) ON DELETE CASCADE,
  platform TEXT,
  collected INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE devices (
  id {ID},
  account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  machine_id TEXT,
  platform TEXT NOT NULL,
  token_hash TEXT UNIQUE,
  created_at TEXT NOT NULL,
  first_upload TEXT,
  last_upload TEXT,
  revoked_at TEXT
);
CREATE INDEX devices_machine ON devices (account_id, machine_id);
CREATE TABLE records (
  device_id BIGINT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  agent_session_id BIGINT NOT NULL,
  day TEXT NOT NULL,
  tool TEXT NOT NULL,
  source TEXT NOT NULL,
  external_id TEXT,
  repo TEXT,
  terminal TEXT,
  command TEXT,
  tier TEXT,
  started_at TEXT,
  ended_at TEXT,
  duration_seconds DOUBLE PRECISION,
  tokens_input BIGINT,
  tokens_output BIGINT,
  tokens_cache_read BIGINT,
  tokens_cache_creation BIGINT,
  tokens_total BIGINT,
  cost_usd DOUBLE PRECISION,
  messages BIGINT,
  api_equivalent_usd DOUBLE PRECISION,
  models TEXT,
  enrichment_status TEXT NOT NULL,
  enrichment_source TEXT,
  enrichment_external_id TEXT,
  enriched_at TEXT,
  received_at TEXT NOT NULL,
  PRIMARY KEY (device_id, agent_session_id, day)
);
CREATE INDEX records_day ON records (day, device_id);
)sql",
    // The SHA-256 of the pairing agent's verifier: only its holder collects the token.
    R"sql(
ALTER TABLE pairings ADD COLUMN challenge TEXT;
)sql",
    // Administrators are made on purpose, never by signing up with the configured address first.
    R"sql(
ALTER TABLE accounts ADD COLUMN admin INTEGER NOT NULL DEFAULT 0;
)sql",
    // Failed sign-ins per account and per address, shared by every server on the database.
    R"sql(
CREATE TABLE sign_in_failures (
  key TEXT PRIMARY KEY,
  failures INTEGER NOT NULL,
  last_at BIGINT NOT NULL
);
)sql",
    // The SHA-256 of the code the pairing agent shows its user, who must type it on the site;
    // wrong tries are counted per pairing.
    R"sql(
ALTER TABLE pairings ADD COLUMN code_hash TEXT;
)sql",
    R"sql(
ALTER TABLE pairings ADD COLUMN code_failures INTEGER NOT NULL DEFAULT 0;
)sql",
    // The team's days summed as the day views fold them, kept up to date by every upload, so a
    // range of the team reads a few rows per day instead of every record. Filled from the
    // records already stored right after this step (fill_team_days).
    R"sql(
CREATE TABLE team_days (
  kind TEXT NOT NULL,
  day TEXT NOT NULL,
  name TEXT NOT NULL,
  row_count BIGINT NOT NULL,
  cost DOUBLE PRECISION NOT NULL,
  live_cost DOUBLE PRECISION NOT NULL,
  tokens BIGINT NOT NULL,
  PRIMARY KEY (kind, day, name)
);
)sql",
    // What a machine calls itself (sent at pairing), the name its owner gives it on the site,
    // and how often its agent uploads.
    R"sql(
ALTER TABLE pairings ADD COLUMN hostname TEXT;
ALTER TABLE pairings ADD COLUMN upload_interval BIGINT;
ALTER TABLE devices ADD COLUMN hostname TEXT;
ALTER TABLE devices ADD COLUMN label TEXT;
ALTER TABLE devices ADD COLUMN upload_interval BIGINT;
)sql",
    // Each device's plan-limit windows as its latest upload gave them.
    R"sql(
CREATE TABLE device_limits (
  device_id BIGINT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  tool TEXT NOT NULL,
  limit_window TEXT NOT NULL,
  used_percent DOUBLE PRECISION NOT NULL,
  resets_at BIGINT,
  full_at BIGINT,
  observed_at BIGINT NOT NULL,
  PRIMARY KEY (device_id, tool, limit_window)
);
)sql",
    // A range's sums by folder, tool, model and account without reading each of its days: for
    // each name its sums through each of its days, and its sums over all days with its first and
    // last day. Filled from team_days right after this step (fill_running_sums).
    R"sql(
CREATE TABLE team_running (
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  day TEXT NOT NULL,
  row_count BIGINT NOT NULL,
  cost DOUBLE PRECISION NOT NULL,
  live_cost DOUBLE PRECISION NOT NULL,
  tokens BIGINT NOT NULL,
  PRIMARY KEY (kind, name, day)
){KEYED};
CREATE TABLE team_names (
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  first_day TEXT NOT NULL,
  last_day TEXT NOT NULL,
  row_count BIGINT NOT NULL,
  cost DOUBLE PRECISION NOT NULL,
  live_cost DOUBLE PRECISION NOT NULL,
  tokens BIGINT NOT NULL,
  PRIMARY KEY (kind, name)
){KEYED};
)sql",
};

// The step that made team_days: once it has run, the records stored before it are summed in.
constexpr std::size_t TEAM_DAYS_STEP = 7;
// The step that made the running sums, filled from team_days once it has run.
constexpr std::size_t RUNNING_SUMS_STEP = 10;

std::string dialect(std::string_view sql, Backend b) {
    const std::string id = b == Backend::Sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                                                : "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
    std::string out(sql);
    for (auto at = out.find("{ID}"); at != std::string::npos; at = out.find("{ID}", at)) out.replace(at, 4, id);
    // A table read only by its key, stored in key order (SQLite; PostgreSQL has no such choice).
    const std::string keyed = b == Backend::Sqlite ? " WITHOUT ROWID" : "";
    for (auto at = out.find("{KEYED}"); at != std::string::npos; at = out.find("{KEYED}", at)) out.replace(at, 7, keyed);
    return out;
}

// Sums the records stored before team_days existed, one device at a time.
void fill_team_days(Connection& c) {
    for (const auto& d : c.query("SELECT id, account_id FROM devices ORDER BY id")) {
        const auto device = as_int(d[0]), account = as_int(d[1]);
        std::vector<std::string> days;
        for (const auto& r : c.query("SELECT DISTINCT day FROM records WHERE device_id = $1 ORDER BY day", {device}))
            days.push_back(as_text(r[0]));
        apply_team_deltas(c, {}, buckets_of(device_days(c, device, account, days), device, account), false);
    }
}

// The running sums of the days summed so far.
void fill_running_sums(Connection& c) {
    c.exec_script(std::string(
        "INSERT INTO team_running (kind, name, day, row_count, cost, live_cost, tokens) "
        "SELECT kind, name, day, SUM(row_count) OVER w, SUM(cost) OVER w, SUM(live_cost) OVER w, SUM(tokens) OVER w "
        "FROM team_days WHERE kind IN ") + RUNNING_KINDS + " WINDOW w AS (PARTITION BY kind, name ORDER BY day ROWS UNBOUNDED PRECEDING);"
        "INSERT INTO team_names (kind, name, first_day, last_day, row_count, cost, live_cost, tokens) "
        "SELECT kind, name, MIN(day), MAX(day), SUM(row_count), SUM(cost), SUM(live_cost), SUM(tokens) "
        "FROM team_days WHERE kind IN " + RUNNING_KINDS + " GROUP BY kind, name;");
}

}  // namespace

void migrate(Connection& c) {
    c.exec_script("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY)");
    in_transaction(c, [&] {
        // Two servers starting at once on one PostgreSQL database take turns here.
        if (c.backend() == Backend::Postgres) c.query("LOCK TABLE schema_migrations IN EXCLUSIVE MODE");
        const auto rows = c.query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
        const auto done = as_int(rows.at(0).at(0));
        for (std::size_t v = static_cast<std::size_t>(done); v < std::size(MIGRATIONS); ++v) {
            c.exec_script(dialect(MIGRATIONS[v], c.backend()));
            if (v + 1 == TEAM_DAYS_STEP) fill_team_days(c);
            if (v + 1 == RUNNING_SUMS_STEP && c.backend() == Backend::Sqlite) fill_running_sums(c);  // kept on SQLite only
            c.query("INSERT INTO schema_migrations (version) VALUES ($1)", {static_cast<std::int64_t>(v + 1)});
        }
    });
}

int schema_version(Connection& c) {
    return static_cast<int>(as_int(c.query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations").at(0).at(0)));
}

}  // namespace kestrova::server
