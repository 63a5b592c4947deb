#include "usage/ledger.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "usage/assistant_stores.h"
#include "usage/normalize.h"
#include "usage/report_tools.h"
#include "usage/surfaces.h"
#include "usage/usage_slice.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::usage {
namespace {

using recording::LedgerRow;

std::optional<std::string> json_text(const util::Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

std::int64_t json_count(const util::Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return 0;
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return it->get<std::int64_t>();
}

std::string stamp(std::int64_t us) {
    return util::format_iso_utc(util::TimePoint(std::chrono::microseconds(us)));
}

struct DayBounds {
    std::int64_t first = 0, last = 0;
};

std::optional<std::string> entry_folder_for_ledger(const config::Settings& s, std::string_view slug,
                                                   const std::string& id, const NormalizedUsage& whole) {
    if (slug == "claude") return claude_cwd(s, id);
    if (slug == "gemini") return gemini_repo(s, id);
    return json_text(whole, "repo");
}

// A row's figures from one normalized reading.
void fill_figures(LedgerRow& row, const config::Settings& s, const NormalizedUsage& n, const UserPrices& prices) {
    row.tokens.input = json_count(n, "tokens_input");
    row.tokens.output = json_count(n, "tokens_output");
    row.tokens.cache_read = json_count(n, "tokens_cache_read");
    row.tokens.cache_creation = json_count(n, "tokens_cache_creation");
    row.tokens.total = json_count(n, "tokens_total");
    if (auto c = n.find("cost_usd"); c != n.end() && c->is_number()) row.cost_usd = c->get<double>();
    row.models = json_text(n, "models");
    row.unpriced_models = json_text(n, "unpriced_models");
    row.priced_by = priced_by(s, usage_tool_name(s), prices, row.models);
}

}  // namespace

bool is_ledger_slug(std::string_view slug) {
    return std::any_of(LEDGER_TOOLS.begin(), LEDGER_TOOLS.end(), [&](const LedgerTool& t) { return t.slug == slug; });
}

std::string ledger_tool_name(const config::Settings& s, std::string_view slug, std::string_view conversation_id) {
    if (slug == "claude") {
        SurfaceCache cache;
        return claude_surface(s, conversation_id, cache) == std::optional<std::string>("desktop") ? "Claude Code Desktop"
                                                                                                   : "Claude Code CLI";
    }
    if (slug == "codex") {
        OriginatorCache cache;
        auto originator = codex_originator(s, conversation_id, cache);
        return originator && CODEX_NON_CLI_ORIGINATORS.count(*originator) ? "Codex Desktop" : "Codex CLI";
    }
    for (const auto& t : LEDGER_TOOLS)
        if (t.slug == slug) return std::string(t.tool);
    return std::string(slug);
}

std::string ledger_floor(const config::Settings& s, const std::string& today) {
    return util::add_days(today, -(std::max(s.LEDGER_DAYS, 1) - 1)).value_or(today);
}

std::vector<LedgerRow> conversation_days(const config::Settings& s, const UsageEntry& entry, std::string_view slug,
                                         const UserPrices& prices, const std::string& floor) {
    auto id = entry_id(entry);
    if (!id || !entry.is_object()) return {};
    // Without a reader of its logs a listing holds no days to cut: such tools are asked a day at a
    // time instead, and a lifetime filed under one day would overwrite that day's own part.
    if (!has_log_reader(slug)) return {};
    const NormalizedUsage whole = normalize_entry(s, entry, std::nullopt, std::nullopt, std::nullopt);

    std::optional<std::vector<Record>> records;
    try {
        records = detail::read_records(s, slug, *id);
    } catch (const std::exception&) {
        records.reset();  // an unreadable log: the tool's figures stand, filed whole
    }
    std::map<std::string, DayBounds> days;
    if (records) {
        for (const auto& r : *records) {
            auto [it, fresh] = days.emplace(r.date, DayBounds{r.at_us, r.at_us});
            if (!fresh) {
                if (r.at_us && (r.at_us < it->second.first || !it->second.first)) it->second.first = r.at_us;
                it->second.last = std::max(it->second.last, r.at_us);
            }
        }
    }

    const std::optional<std::string> repo = entry_folder_for_ledger(s, slug, *id, whole);
    const std::string tool = ledger_tool_name(s, slug, *id);
    auto make_row = [&](const std::string& day, const NormalizedUsage& n, std::optional<std::string> first,
                        std::optional<std::string> last) {
        LedgerRow row;
        row.slug = std::string(slug);
        row.conversation_id = *id;
        row.day = day;
        row.tool = tool;
        row.repo = repo;
        row.first_at = std::move(first);
        row.last_at = std::move(last);
        fill_figures(row, s, n, prices);
        return row;
    };
    auto bounds_text = [&](const std::string& day) -> std::pair<std::optional<std::string>, std::optional<std::string>> {
        auto it = days.find(day);
        if (it == days.end() || !it->second.last) return {json_text(entry, "firstActivity"), json_text(entry, "lastActivity")};
        return {stamp(it->second.first), stamp(it->second.last)};
    };

    // The whole conversation on one day: the day its log names, else that of its last activity.
    auto filed_whole = [&]() -> std::vector<LedgerRow> {
        std::optional<std::string> day;
        if (!days.empty()) day = days.rbegin()->first;
        if (!day) day = local_date(util::member(entry, "lastActivity"));
        if (!day || *day < floor) return {};
        auto [first, last] = bounds_text(*day);
        if (days.size() > 1) first = stamp(days.begin()->second.first);
        return {make_row(*day, whole, first, last)};
    };
    if (days.size() <= 1) return filed_whole();

    std::vector<LedgerRow> out;
    const WeightRow& weights = weight_row(slug);
    for (const auto& [day, bounds] : days) {
        auto next = util::add_days(day, 1);
        if (!next) return filed_whole();
        auto slice = detail::build(*records, day, *next, weights);
        if (!slice) return filed_whole();
        NormalizedUsage n = whole;
        if (apply_slice_with(n, entry, *slice, slug) != SliceOutcome::Cut) return filed_whole();
        if (day < floor) continue;
        auto [first, last] = bounds_text(day);
        out.push_back(make_row(day, n, first, last));
    }
    return out;
}

std::optional<LedgerRow> conversation_on_day(const config::Settings& s, const UsageEntry& entry, std::string_view slug,
                                             const UserPrices& prices, const std::string& day) {
    auto id = entry_id(entry);
    if (!id || !entry.is_object()) return std::nullopt;
    const NormalizedUsage n = normalize_entry(s, entry, std::nullopt, std::nullopt, std::nullopt);
    LedgerRow row;
    row.slug = std::string(slug);
    row.conversation_id = *id;
    row.day = day;
    row.tool = ledger_tool_name(s, slug, *id);
    row.repo = entry_folder_for_ledger(s, slug, *id, n);
    row.first_at = json_text(entry, "firstActivity");
    row.last_at = json_text(entry, "lastActivity");
    fill_figures(row, s, n, prices);
    return row;
}

namespace {

UserPrices prices_or_none(const config::Settings& s) {
    try {
        return load_user_prices(s);
    } catch (const std::exception&) {
        return {};  // price_arguments logs it
    }
}

// A first sweep reads a month of history: it gets ten times a session's time limit.
constexpr double SWEEP_TIMEOUT_FACTOR = 10;

std::vector<UsageEntry> fetch_for_ledger(const LedgerContext& ctx, std::string_view slug, const std::string& from,
                                         const std::string& to) {
    const std::string until = util::add_days(to, 1).value_or(to);
    config::Settings s = ctx.settings;
    s.ENRICHMENT_SUBPROCESS_TIMEOUT_SECONDS *= SWEEP_TIMEOUT_FACTOR;
    if (ctx.usage_services)
        return *cached_ccusage_sessions(*ctx.usage_services, s, slug, from, until, Freshness::Exact,
                                        ctx.tool_environment);
    return fetch_ccusage_sessions(s, slug, from, until, ctx.tool_environment);
}

// Reports whose session listing, asked for one day, counts only that day's part of each
// conversation (others list a conversation whole, by its last activity).
bool lists_a_day_alone(std::string_view slug) { return slug == "opencode" || slug == "kilo"; }

// A time of the conversation's kept on a day's row only when it falls on that day.
void keep_times_of_day(LedgerRow& row) {
    for (auto* t : {&row.first_at, &row.last_at})
        if (*t && local_date(util::Json(**t)) != row.day) t->reset();
}

// Runs `work` on this thread and up to three more (fewer when threads cannot be had); `work`
// takes its items from a shared counter, so the answer does not depend on how many ran.
template <class Work>
void on_a_few_threads(Work& work, bool worth_it) {
    const unsigned n = std::clamp<unsigned>(std::thread::hardware_concurrency() / 2, 1U, 4U);
    std::vector<std::thread> threads;
    if (worth_it) {
        for (unsigned t = 1; t < n; ++t) {
            try {
                threads.emplace_back([&work] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads, same answer
            }
        }
    }
    work();
    for (auto& t : threads) t.join();
}

// A report whose logs we do not read. One that counts a day alone is asked one day at a time;
// any other lists each conversation whole, which goes to the day of its last activity less what
// its earlier days already hold, so a conversation resumed on a later day is never counted twice.
std::vector<LedgerRow> rows_without_reader(const LedgerContext& ctx, recording::Store& store, std::string_view slug,
                                           const std::string& from, const std::string& to,
                                           std::optional<UserPrices>& prices) {
    std::vector<LedgerRow> rows;
    const config::Settings& s = ctx.settings;
    auto list = [&](const std::string& since, const std::string& until) {
        std::vector<UsageEntry> entries;
        if (ctx.usage_services)
            entries = *cached_ccusage_sessions(*ctx.usage_services, s, slug, since, until, Freshness::Exact,
                                               ctx.tool_environment);
        else
            entries = fetch_ccusage_sessions(s, slug, since, until, ctx.tool_environment);
        // Times and folders the tool does not print, from the assistant's own store.
        return with_store_activity(s, slug, std::move(entries));
    };
    auto listing = [&](const std::string& since, const std::string& until) {
        auto entries = list(since, until);
        if (!entries.empty() && !prices) prices = prices_or_none(s);
        return entries;
    };
    if (lists_a_day_alone(slug)) {
        std::vector<std::string> days;
        for (std::optional<std::string> day = from; day && *day <= to; day = util::add_days(*day, 1)) days.push_back(*day);
        // One run of the tool a day, so a first sweep's month of days is asked on a few threads.
        std::vector<std::vector<UsageEntry>> listed(days.size());
        std::vector<std::exception_ptr> errors(days.size());
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i; (i = next.fetch_add(1)) < days.size();) {
                try {
                    listed[i] = list(days[i], days[i]);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            }
        };
        on_a_few_threads(work, days.size() > 1);
        for (const auto& e : errors)
            if (e) std::rethrow_exception(e);
        for (std::size_t i = 0; i < days.size(); ++i) {
            if (!listed[i].empty() && !prices) prices = prices_or_none(s);
            for (const auto& entry : listed[i])
                if (auto row = conversation_on_day(s, entry, slug, *prices, days[i])) {
                    keep_times_of_day(*row);
                    rows.push_back(std::move(*row));
                }
        }
        return rows;
    }
    const std::string floor = ledger_floor(s, to);
    for (const auto& entry : listing(from, util::add_days(to, 1).value_or(to))) {
        // A conversation the tool gives no time for is today's: it was listed for this sweep.
        std::string day = local_date(util::member(entry, "lastActivity")).value_or(to);
        if (day < floor) continue;
        auto row = conversation_on_day(s, entry, slug, *prices, day);
        if (!row) continue;
        auto before = util::Day::parse(day);
        if (before) {
            LedgerRow::Reading earlier{};
            double earlier_cost = 0;
            for (const auto& r : store.ledger_between(*before - 3660, *before - 1)) {
                if (r.slug != row->slug || r.conversation_id != row->conversation_id || r.source == "telemetry") continue;
                earlier.tokens += r.tokens;
                earlier_cost += r.cost_usd.value_or(0);
            }
            // Only a listing that holds the earlier days (a log that was not cut down since) is
            // reduced by them.
            if (util::covers(row->tokens, earlier.tokens)) {
                row->tokens = row->tokens - earlier.tokens;
                if (row->cost_usd) row->cost_usd = std::max(0.0, *row->cost_usd - earlier_cost);
                if (row->tokens.total == 0) continue;  // nothing new since those days
            }
        }
        keep_times_of_day(*row);
        rows.push_back(std::move(*row));
    }
    return rows;
}

// Each conversation's log cut into its days, on a few threads: a first sweep reads a month of
// logs, and one thread reading them after the usage tool did was a third of its time. The
// answer keeps the entries' order.
std::vector<std::vector<LedgerRow>> cut_in_parallel(const config::Settings& s, const std::vector<const UsageEntry*>& entries,
                                                    std::string_view slug, const UserPrices& prices,
                                                    const std::string& floor) {
    std::vector<std::vector<LedgerRow>> out(entries.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < entries.size();)
            out[i] = conversation_days(s, *entries[i], slug, prices, floor);
    };
    on_a_few_threads(work, entries.size() > 8);
    return out;
}

}  // namespace

std::size_t sweep_slug(const LedgerContext& ctx, recording::Store& store, std::string_view slug, const std::string& from,
                       const std::string& to) {
    const std::string floor = ledger_floor(ctx.settings, to);
    if (!has_log_reader(slug)) {
        std::optional<UserPrices> prices;
        auto rows = rows_without_reader(ctx, store, slug, std::max(from, floor), to, prices);
        store.upsert_ledger(rows);
        return rows.size();
    }
    const auto entries = fetch_for_ledger(ctx, slug, from, to);
    const UserPrices prices = prices_or_none(ctx.settings);
    std::vector<LedgerRow> rows;
    for (const auto& entry : entries)
        for (auto& row : conversation_days(ctx.settings, entry, slug, prices, floor)) rows.push_back(std::move(row));
    store.upsert_ledger(rows);
    return rows.size();
}

SweepReport LedgerSweeper::sweep(recording::Store& store, const std::string& today) {
    const auto& s = ctx_.settings;
    SweepReport report;
    std::optional<UserPrices> prices;  // read once, and only when some slug is read
    const std::string floor = ledger_floor(s, today);
    // What this sweep will read, slug by slug, before reading any: its progress is in bytes.
    struct Planned {
        bool present = true;
        std::optional<Fingerprint> fingerprint;
        std::uint64_t bytes = 0;
    };
    std::map<std::string_view, Planned> plan;
    SweepProgress progress;
    bool first = false;
    for (const auto& [slug, tool] : LEDGER_TOOLS) {
        Planned& p = plan[slug];
        if (auto source = ccusage_log_source(s, slug, ctx_.tool_environment)) {
            p.present = source_present(*source);
            if (!p.present) continue;
            // From the watch of the folders when the program keeps one: no walk of a year of logs
            // while nothing changed.
            p.fingerprint = ctx_.usage_services ? fingerprint_source(*ctx_.usage_services, *source)
                                                : fingerprint_source(s, *source);
            for (const auto& f : *p.fingerprint) p.bytes += f.size;
            if (ctx_.usage_services) p.fingerprint->push_back({prices_stamp(s), 0, 0});
        }
        const SlugState& st = state_[std::string(slug)];
        if (st.day == today && p.fingerprint && st.fingerprint == p.fingerprint) continue;
        progress.total += p.bytes;
        first = first || (p.bytes > 0 && !store.ledger_completed_day(std::string(slug)));
    }
    const bool told = progress_ && progress.total > 0 && (first || progress.total >= BIG_SWEEP_BYTES);
    const auto tell = [&](std::uint64_t more) {
        progress.read = std::min(progress.total, progress.read + more);
        if (told) progress_(progress, first);
    };
    tell(0);
    for (const auto& [slug, tool] : LEDGER_TOOLS) {
        SlugState& st = state_[std::string(slug)];
        if (st.day != today) st.signatures.clear();
        Planned& planned = plan[slug];
        // An assistant never used here costs a look at its folders, not a run of the tool.
        if (!planned.present) {
            report.skipped.emplace_back(slug);
            continue;
        }
        std::optional<Fingerprint> fingerprint = std::move(planned.fingerprint);
        if (st.day == today && fingerprint && st.fingerprint == fingerprint) {
            report.skipped.emplace_back(slug);
            continue;
        }
        // Half a slug's bytes for the tool's run, half for our reading of its conversations.
        const std::uint64_t run_share = planned.bytes / 2, read_share = planned.bytes - run_share;
        std::string from = store.ledger_completed_day(std::string(slug)).value_or(floor);
        from = std::clamp(from, floor, today);
        if (!has_log_reader(slug)) {
            try {
                auto rows = rows_without_reader(ctx_, store, slug, from, today, prices);
                store.upsert_ledger(rows);
                report.rows_written += rows.size();
            } catch (const EnrichmentRunError&) {
                st.day = today;
                st.fingerprint = fingerprint;
                report.failed.emplace_back(slug);
                continue;
            }
            store.set_ledger_completed_day(std::string(slug), today);
            report.swept.emplace_back(slug);
            st.day = today;
            st.fingerprint = std::move(fingerprint);
            tell(planned.bytes);
            continue;
        }
        std::vector<UsageEntry> entries;
        try {
            entries = fetch_for_ledger(ctx_, slug, from, today);
        } catch (const EnrichmentRunError&) {
            // Tried again when the logs change or the day turns; the completed day stays.
            st.day = today;
            st.fingerprint = fingerprint;
            report.failed.emplace_back(slug);
            tell(planned.bytes);
            continue;
        }
        tell(run_share);
        std::vector<recording::LedgerRow> rows;
        std::map<std::string, std::string> read;
        std::vector<const UsageEntry*> to_cut;
        for (const auto& entry : entries) {
            auto id = entry_id(entry);
            if (!id) continue;
            std::string signature = entry.dump();
            if (auto seen = st.signatures.find(*id); seen != st.signatures.end() && seen->second == signature) continue;
            to_cut.push_back(&entry);
            read[*id] = std::move(signature);
        }
        if (!to_cut.empty() && !prices) prices = prices_or_none(s);
        for (auto& cut : cut_in_parallel(s, to_cut, slug, *prices, floor))
            for (auto& row : cut) rows.push_back(std::move(row));
        // Remembered only once written: a failed write reads them again next time.
        store.upsert_ledger(rows);
        for (auto& [id, signature] : read) st.signatures[id] = std::move(signature);
        store.set_ledger_completed_day(std::string(slug), today);
        report.rows_written += rows.size();
        report.swept.emplace_back(slug);
        st.day = today;
        st.fingerprint = std::move(fingerprint);
        tell(read_share);
    }
    if (told && progress.read < progress.total) tell(progress.total - progress.read);
    return report;
}

}  // namespace kestrova::usage

namespace kestrova::usage {

LedgerService::LedgerService(LedgerContext ctx, std::string db_path)
    : sweeper_(ctx),
      db_path_(std::move(db_path)),
      progress_path_(sweep_progress_path(ctx.settings)),
      job_("kestrova-ledger", [this](std::stop_token halt, util::Service& self) { loop(halt, self); }) {
    // The first sweep's progress for every view (they say it in place of a cost not yet known);
    // a large sweep says in the log what it reads and how long it took.
    sweeper_.on_progress([this, started = std::chrono::steady_clock::time_point{},
                          last = std::chrono::steady_clock::time_point{}](const SweepProgress& p, bool first) mutable {
        const auto now = std::chrono::steady_clock::now();
        const auto mb = [](std::uint64_t bytes) { return std::to_string((bytes + (1 << 19)) >> 20) + " MB"; };
        if (p.read == 0) {
            started = now;
            if (first)
                util::log::info("ledger", "reading " + mb(p.total) + " of the assistants' logs" +
                                              (first ? " (the first reading: the views say how far it has come)" : ""));
        }
        const bool done = p.read >= p.total;
        if (first) {
            try {
                if (done)
                    clear_sweep_progress(progress_path_);
                else if (p.read == 0 || now - last >= std::chrono::milliseconds(250))
                    write_sweep_progress(progress_path_, p);
                last = now;
            } catch (const std::exception& e) {
                util::log::debug("ledger", std::string("cannot write the sweep's progress: ") + e.what());
            }
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
        // A later large sweep is said only when it took long enough to notice.
        if (done && (first || ms >= 2000)) {
            util::log::info("ledger", "read " + mb(p.total) + " of logs in " + std::to_string(ms / 1000) + "." +
                                          std::to_string(ms % 1000 / 100) + " s");
        }
    });
    // Started once the progress is heard.
    job_.start();
}

LedgerService::~LedgerService() {
    stop();
    // A sweep cut short leaves no progress behind for the views to believe.
    if (!progress_path_.empty()) clear_sweep_progress(progress_path_);
}

void LedgerService::request_sweep() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    wake_.notify_all();
}

void LedgerService::stop() {
    job_.request_stop();  // wakes the wait, which watches the same stop token
    job_.join();
}

std::size_t LedgerService::sweeps() const {
    std::lock_guard lock(mutex_);
    return sweeps_;
}

void LedgerService::loop(std::stop_token halt, util::Service& self) {
    util::log::Episode episode("ledger", "sweep");
    std::optional<recording::Store> store;
    self.running();
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, halt, [this] { return requested_; });
            if (halt.stop_requested()) return;
            requested_ = false;
        }
        try {
            if (!store) store.emplace(db_path_);
            auto report = sweeper_.sweep(*store, util::today_local().text());
            if (report.failed.empty()) {
                episode.succeeded();
                self.running();
            } else {
                episode.failed("the usage tool failed for " + report.failed.front());
                self.failing("the usage tool failed for " + report.failed.front());
            }
        } catch (const std::exception& e) {
            episode.failed(e.what());
            self.failing(util::first_line(e.what()));
            store.reset();  // opened afresh next time
        }
        std::lock_guard lock(mutex_);
        ++sweeps_;
    }
}

}  // namespace kestrova::usage
