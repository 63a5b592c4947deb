// The upload: every cycle sends the whole recent window of sessions, with the same figures the
// local dashboard shows, to the account service under the device token.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/pairing.h"
#include "recording/store.h"
#include "reporting/daily_rows.h"
#include "util/json_text.h"
#include "util/token_counts.h"

namespace kestrova::account {

inline constexpr double UPLOAD_TIMEOUT_SECONDS = 20.0;
inline constexpr double TOKEN_CHECK_TIMEOUT_SECONDS = 6.0;

class SyncDisabled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TokenRejected : public std::runtime_error {
public:
    TokenRejected() : std::runtime_error("device token rejected; unpaired") {}
};

// One element of the upload's "sessions" array: 24 keys, in this order.
struct UploadRecord {
    std::int64_t agent_session_id = 0;
    std::string tool;
    std::string source;
    util::Json external_id;
    util::Json repo;
    util::Json terminal;
    util::Json command;
    util::Json tier;
    util::Json started_at;
    util::Json ended_at;
    util::Json duration_seconds;
    // As the row or live record gave them (a figure is sent as read, or null).
    util::BasicTokenCounts<util::Json> tokens;
    util::Json cost_usd;
    util::Json messages;
    util::Json api_equivalent_usd;
    util::Json models;
    std::string enrichment_status;
    util::Json enrichment_source;
    util::Json enrichment_external_id;
    util::Json enriched_at;
    // The local day the record's figures belong to; the server files it under this day.
    std::string day;

    util::Json to_json() const;
};

// The API base is set and the machine is paired.
bool is_enabled(const AccountContext& ctx);
bool is_enabled(const config::Settings& s);

// The window's records: oldest day first; per day the stored rows in start order, then the
// conversation records. A store failure throws before anything is sent.
std::vector<UploadRecord> collect_pending(const reporting::ReportContext& rctx, recording::Store& store,
                                          int lookback_days);
// The same for the days before the last `recent_days` only.
std::vector<UploadRecord> collect_older(const reporting::ReportContext& rctx, recording::Store& store, int lookback_days,
                                        int recent_days);
std::vector<UploadRecord> collect_pending(const reporting::ReportContext& rctx, recording::Store& store);

// The request body: {"sessions": [...]} as UTF-8 with non-ASCII escaped; with the device's plan
// limits as they stand ({"limits": [...]}, each window's latest figures) when it has seen any.
// A service that does not know "limits" ignores it.
std::string request_body(const std::vector<UploadRecord>& sessions, const util::Json& limits = util::Json::array());

// The windows to upload: each window's latest figures that have not reset, from the store.
util::Json upload_limits(recording::Store& store);

// Sends the records in one request; the service's "written" count. SyncDisabled when not
// configured or paired, TokenRejected (credentials cleared) on 401; every other failure
// (platform::HttpError, a malformed answer) as it came.
std::int64_t upload(const AccountContext& ctx, const std::vector<UploadRecord>& sessions,
                    double timeout_seconds = UPLOAD_TIMEOUT_SECONDS, const util::Json& limits = util::Json::array());

// One cycle: upload(collect_pending(...)). The second cycle after a pairing then also sends
// the history the agent has before the window (ctx.history_days in all), in requests of at
// most ctx.history_records_per_request records, and is repeated until every request of it
// succeeded: the service upserts, so what is sent twice is written once. The first cycle sends
// the window alone, so the day shows on the site at once, whatever the history takes to gather.
std::int64_t sync_once(const AccountContext& ctx, const reporting::ReportContext& rctx, recording::Store& store);

// Whether the service still takes this machine's token: true, false (401), nullopt (unknown).
std::optional<bool> device_token_accepted(const AccountContext& ctx,
                                          double timeout_seconds = TOKEN_CHECK_TIMEOUT_SECONDS);

namespace detail {
UploadRecord row_to_payload(const recording::SessionRow& row);
void apply_live_overlay(UploadRecord& record, const usage::NormalizedUsage& live);
void blank_usage(UploadRecord& record);
// A closed row's figures for the day, from the conversation-day it carries.
void apply_ledger(UploadRecord& record, const recording::LedgerRow& ledger);
// Minus the 7-byte BLAKE2b digest of the id, read big-endian.
std::int64_t conversation_session_id(const std::string& conversation_id);
UploadRecord conversation_to_payload(const reporting::ReportRow& row);
}  // namespace detail

}  // namespace kestrova::account
