#include "account/sync.h"

#include "limits/limits.h"

#include "platform/http_client.h"
#include "reporting/conversations.h"
#include "reporting/day_fold.h"
#include "util/crypto.h"
#include "util/time.h"

namespace kestrova::account {
namespace {

util::Json value_json(const recording::Value& v) {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto s = std::get_if<std::string>(&v)) return *s;
    return nullptr;
}

util::Json opt(const std::optional<std::string>& v) { return v ? util::Json(*v) : util::Json(nullptr); }
template <typename T>
util::Json opt_num(const std::optional<T>& v) {
    return v ? util::Json(*v) : util::Json(nullptr);
}

bool non_empty_text(const util::Json& j) { return j.is_string() && !j.get_ref<const std::string&>().empty(); }

util::Json live_value(const usage::NormalizedUsage& live, const char* key) {
    auto it = live.find(key);
    return it == live.end() ? util::Json(nullptr) : *it;
}

}  // namespace

util::Json UploadRecord::to_json() const {
    return util::Json{{"agent_session_id", agent_session_id},
                      {"tool", tool},
                      {"source", source},
                      {"external_id", external_id},
                      {"repo", repo},
                      {"terminal", terminal},
                      {"command", command},
                      {"tier", tier},
                      {"started_at", started_at},
                      {"ended_at", ended_at},
                      {"duration_seconds", duration_seconds},
                      {"tokens_input", tokens.input},
                      {"tokens_output", tokens.output},
                      {"tokens_cache_read", tokens.cache_read},
                      {"tokens_cache_creation", tokens.cache_creation},
                      {"tokens_total", tokens.total},
                      {"cost_usd", cost_usd},
                      {"messages", messages},
                      {"api_equivalent_usd", api_equivalent_usd},
                      {"models", models},
                      {"enrichment_status", enrichment_status},
                      {"enrichment_source", enrichment_source},
                      {"enrichment_external_id", enrichment_external_id},
                      {"enriched_at", enriched_at},
                      {"day", day}};
}

namespace detail {

UploadRecord row_to_payload(const recording::SessionRow& row) {
    // operator[] throws for a column the row lacks: such a row fails the cycle.
    auto col = [&](const char* name) { return value_json(row[name]); };
    auto text = [&](const char* name, const char* fallback) {
        auto v = col(name);
        return v.is_string() ? v.get<std::string>() : std::string(fallback);
    };
    UploadRecord r;
    auto id = row.integer("id");
    if (!id) throw std::runtime_error("a stored session has no id");
    r.agent_session_id = *id;
    r.tool = text("tool", "");
    r.source = text("source", "");
    r.external_id = col("external_id");
    r.repo = col("repo");
    r.terminal = col("terminal");
    r.command = col("command");
    r.tier = col("tier");
    r.started_at = col("started_at");
    r.ended_at = col("ended_at");
    r.duration_seconds = col("duration_seconds");
    r.tokens.input = col("tokens_input");
    r.tokens.output = col("tokens_output");
    r.tokens.cache_read = col("tokens_cache_read");
    r.tokens.cache_creation = col("tokens_cache_creation");
    r.tokens.total = col("tokens_total");
    r.cost_usd = col("cost_usd");
    r.messages = col("messages");
    r.api_equivalent_usd = col("api_equivalent_usd");
    r.models = col("models");
    r.enrichment_status = text("enrichment_status", "");
    r.enrichment_source = col("enrichment_source");
    r.enrichment_external_id = col("enrichment_external_id");
    r.enriched_at = col("enriched_at");
    return r;
}

void apply_live_overlay(UploadRecord& r, const usage::NormalizedUsage& live) {
    r.tokens.total = live_value(live, "tokens_total");
    // Only what the live record establishes replaces the stored figure.
    for (auto [field, key] : {std::pair{&r.tokens.input, "tokens_input"}, {&r.tokens.output, "tokens_output"},
                              {&r.tokens.cache_read, "tokens_cache_read"},
                              {&r.tokens.cache_creation, "tokens_cache_creation"}, {&r.cost_usd, "cost_usd"}}) {
        auto v = live_value(live, key);
        if (!v.is_null()) *field = v;
    }
    for (auto [field, key] :
         {std::pair{&r.models, "models"}, {&r.repo, "repo"}, {&r.enrichment_external_id, "enrichment_external_id"}}) {
        auto v = live_value(live, key);
        if (non_empty_text(v)) *field = v;
    }
    r.enrichment_status = "live";
}

void blank_usage(UploadRecord& r) {
    for (auto* field : {&r.tokens.input, &r.tokens.output, &r.tokens.cache_read, &r.tokens.cache_creation,
                        &r.tokens.total, &r.cost_usd, &r.messages, &r.api_equivalent_usd, &r.models,
                        &r.enrichment_external_id})
        *field = nullptr;
    r.enrichment_status = "superseded";
}

std::int64_t conversation_session_id(const std::string& conversation_id) {
    std::uint8_t digest[7];
    if (auto done = util::blake2b(digest, sizeof digest, conversation_id); !done)
        throw std::runtime_error("a conversation's id cannot be derived: " + done.error());
    std::uint64_t v = 0;
    for (auto b : digest) v = (v << 8) | b;
    return -static_cast<std::int64_t>(v);
}

void apply_ledger(UploadRecord& r, const recording::LedgerRow& l) {
    r.tokens.input = l.tokens.input;
    r.tokens.output = l.tokens.output;
    r.tokens.cache_read = l.tokens.cache_read;
    r.tokens.cache_creation = l.tokens.cache_creation;
    r.tokens.total = l.tokens.total;
    r.cost_usd = l.cost_usd ? util::Json(*l.cost_usd) : util::Json(nullptr);
    if (l.models && !l.models->empty()) r.models = *l.models;
}

UploadRecord conversation_to_payload(const reporting::ReportRow& row) {
    const std::string conv = row.conversation_id.value_or("");
    UploadRecord r;
    r.agent_session_id = conversation_session_id(conv);
    r.tool = row.tool;
    r.source = row.tool.ends_with("Desktop") ? "desktop" : "cli";
    r.external_id = conv;
    r.repo = opt(row.repo);
    r.terminal = opt(row.terminal);
    r.command = opt(row.command);
    r.tier = opt(row.tier);
    r.started_at = opt(row.started_at);
    r.ended_at = opt(row.ended_at);
    r.duration_seconds = opt_num(row.duration_seconds);
    r.tokens.input = opt_num(row.tokens.input);
    r.tokens.output = opt_num(row.tokens.output);
    r.tokens.cache_read = opt_num(row.tokens.cache_read);
    r.tokens.cache_creation = opt_num(row.tokens.cache_creation);
    r.tokens.total = opt_num(row.tokens.total);
    r.cost_usd = opt_num(row.cost_usd);
    r.messages = nullptr;
    r.api_equivalent_usd = nullptr;
    r.models = opt(row.model);
    r.enrichment_status = row.status;
    r.enrichment_source = "conversation";
    r.enrichment_external_id = conv;
    r.enriched_at = nullptr;
    return r;
}

}  // namespace detail

bool is_enabled(const AccountContext& ctx) { return !ctx.api_base_url.empty() && is_paired(ctx.credentials); }
bool is_enabled(const config::Settings& s) { return is_enabled(account_context(s)); }

std::vector<UploadRecord> collect_pending(const reporting::ReportContext& rctx, recording::Store& store,
                                          int lookback_days) {
    return collect_older(rctx, store, lookback_days, 0);
}

std::vector<UploadRecord> collect_older(const reporting::ReportContext& rctx, recording::Store& store, int lookback_days,
                                        int recent_days) {
    std::vector<UploadRecord> out;
    if (lookback_days <= 0 || recent_days >= lookback_days) return out;
    const util::Day today = util::today_local();
    const auto open_rows = store.get_open_sessions();
    for (int back = lookback_days - 1; back >= std::max(0, recent_days); --back) {
        const util::Day day = today - back;
        // The dashboard's parts of the day: the service folds them as the dashboard does.
        const auto parts = reporting::gather_day(rctx, store, day, open_rows);
        for (const auto& row : parts.rows) {
            auto record = detail::row_to_payload(row);
            if (parts.conversations.replaced_tools.contains(record.tool)) {
                detail::blank_usage(record);
            } else if (auto it = parts.live.find(record.agent_session_id); it != parts.live.end()) {
                detail::apply_live_overlay(record, it->second);
            } else if (auto at = parts.ledger_of.find(record.agent_session_id); at != parts.ledger_of.end()) {
                detail::apply_ledger(record, parts.ledger[at->second]);
            }
            record.day = day.text();
            out.push_back(std::move(record));
        }
        for (const auto& row : parts.conversations.rows) {
            out.push_back(detail::conversation_to_payload(row));
            out.back().day = day.text();
        }
        for (auto i : parts.unlinked) {
            auto record =
                detail::conversation_to_payload(reporting::ledger_report_row(parts.ledger[i], rctx.detectors_by_tool));
            record.enrichment_source = "log";
            record.day = day.text();
            out.push_back(std::move(record));
        }
    }
    return out;
}

std::vector<UploadRecord> collect_pending(const reporting::ReportContext& rctx, recording::Store& store) {
    return collect_pending(rctx, store, rctx.settings.SYNC_LOOKBACK_DAYS);
}

std::string request_body(const std::vector<UploadRecord>& sessions, const util::Json& limits) {
    util::Json list = util::Json::array();
    for (const auto& r : sessions) list.push_back(r.to_json());
    util::Json body{{"sessions", std::move(list)}};
    if (limits.is_array() && !limits.empty()) body["limits"] = limits;
    return util::json_text(body);
}

util::Json upload_limits(recording::Store& store) {
    const auto now = static_cast<std::int64_t>(util::to_epoch_seconds(util::now()));
    util::Json out = util::Json::array();
    for (const auto& v :
         limits::limit_views(store.limit_snapshots_since(now - limits::window_seconds(limits::SEVEN_DAY) - 3600), now)) {
        if (v.reset) continue;
        out.push_back({{"tool", v.tool},
                       {"window", v.window},
                       {"used_percent", v.used_percent},
                       {"resets_at", v.resets_at ? util::Json(*v.resets_at) : util::Json()},
                       {"observed_at", v.observed_at},
                       {"full_at", v.full_at ? util::Json(*v.full_at) : util::Json()}});
    }
    return out;
}

namespace {

// The token, or SyncDisabled; the base checked before the token is read.
std::string token_for_upload(const AccountContext& ctx) {
    if (ctx.api_base_url.empty()) throw SyncDisabled("KESTROVA_API_URL is not set");
    if (auto why = detail::unsafe_base_reason(ctx.api_base_url, "KESTROVA_API_URL")) throw SyncDisabled(*why);
    auto token = load(ctx.credentials);
    if (!token) throw SyncDisabled("this machine is not paired");
    return *token;
}

}  // namespace

std::int64_t upload(const AccountContext& ctx, const std::vector<UploadRecord>& sessions, double timeout_seconds,
                    const util::Json& limits) {
    const std::string token = token_for_upload(ctx);
    if (sessions.empty()) return 0;
    auto r = platform::post_json(ctx.api_base_url + "/v1/sessions", request_body(sessions, limits),
                                 {{"Authorization", "Bearer " + token}}, timeout_seconds);
    if (r.status == 401) {
        clear(ctx.credentials);
        throw TokenRejected();
    }
    if (r.status < 200 || r.status >= 300) throw platform::status_error(r.status);
    auto answer = util::parse_json(r.body).value_or(util::Json::value_t::discarded);
    if (answer.is_discarded() || !answer.is_object()) throw std::runtime_error("the upload's answer is not a JSON object");
    auto written = answer.find("written");
    if (written == answer.end() || !written->is_number()) return 0;
    return written->get<std::int64_t>();
}

std::int64_t sync_once(const AccountContext& ctx, const reporting::ReportContext& rctx, recording::Store& store) {
    std::int64_t written = upload(ctx, collect_pending(rctx, store), UPLOAD_TIMEOUT_SECONDS, upload_limits(store));
    // The history goes with the cycle after the first: gathering it can take a while, and the
    // first cycle shows the day on the site at once.
    switch (history_state(ctx.credentials)) {
        case History::None: return written;
        case History::Pending: mark_history(ctx.credentials, History::Next); return written;
        case History::Next: break;
    }
    const auto records = collect_older(rctx, store, ctx.history_days, rctx.settings.SYNC_LOOKBACK_DAYS);
    const std::size_t step = std::max<std::size_t>(1, ctx.history_records_per_request);
    for (std::size_t at = 0; at < records.size(); at += step) {
        const auto end = records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), at + step));
        written += upload(ctx, std::vector<UploadRecord>(records.begin() + static_cast<std::ptrdiff_t>(at), end));
    }
    mark_history(ctx.credentials, History::None);
    return written;
}

std::optional<bool> device_token_accepted(const AccountContext& ctx, double timeout_seconds) {
    if (ctx.api_base_url.empty() || detail::unsafe_base_reason(ctx.api_base_url, "KESTROVA_API_URL")) return std::nullopt;
    auto token = load(ctx.credentials);
    if (!token) return std::nullopt;
    try {
        auto r = platform::post_json(ctx.api_base_url + "/v1/sessions", R"({"sessions": []})",
                                     {{"Authorization", "Bearer " + *token}}, timeout_seconds);
        if (r.status == 401) return false;
        if (r.status >= 200 && r.status < 300) return true;
        return std::nullopt;
    } catch (const platform::HttpError&) {
        return std::nullopt;
    }
}

}  // namespace kestrova::account
