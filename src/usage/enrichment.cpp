#include "usage/enrichment.h"

#include <cmath>
#include <functional>

#include "usage/assistant_stores.h"
#include "usage/copilot_log.h"
#include "usage/ledger.h"
#include "usage/report_tools.h"
#include "usage/surfaces.h"
#include "util/log.h"

namespace kestrova::usage {
namespace {

using recording::SessionRow;

// A column the row lacks, or NULL, reads as nullopt.
std::optional<std::string> column_text(const SessionRow& row, std::string_view name) {
    if (!row.has(name)) return std::nullopt;
    return row.text(name);
}

std::optional<double> column_real(const SessionRow& row, std::string_view name) {
    if (!row.has(name)) return std::nullopt;
    return row.real(name);
}

double seconds_between(util::TimePoint a, util::TimePoint b) {
    return std::chrono::duration<double>(b - a).count();
}

// Timestamps the program meets carry an offset or "Z"; one without is read as UTC.
std::optional<util::TimePoint> instant(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    return util::parse_instant(*value, {util::NoOffset::Utc, true});
}

// A folder as compared: an absolute path without its trailing "/".
std::string_view folder_key(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// A recorded command line's words, split at whitespace.
std::vector<std::string_view> words_of(std::string_view rest) {
    std::vector<std::string_view> tokens;
    while (!rest.empty()) {
        auto b = rest.find_first_not_of(" \t\n\r\f\v");
        if (b == std::string_view::npos) break;
        rest.remove_prefix(b);
        auto e = rest.find_first_of(" \t\n\r\f\v");
        tokens.push_back(rest.substr(0, e));
        rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
    }
    return tokens;
}

// How many times a run re-resolves after another run took its pick first.
constexpr int MAX_CLAIM_ATTEMPTS = 4;

// The matched conversation's days go into the ledger at once, so the day's totals do not wait for
// the next sweep. Failing here costs the session nothing.
void record_days(const config::Settings& s, recording::Store& store, const std::vector<UsageEntry>& entries,
                 const std::string& id, std::string_view slug) {
    static util::log::Episode episode("enrichment", "writing the ledger");
    try {
        for (const auto& entry : entries) {
            if (entry_id(entry) != id) continue;
            UserPrices prices;
            try {
                prices = load_user_prices(s);
            } catch (const std::exception&) {
            }
            store.upsert_ledger(conversation_days(s, entry, slug, prices, ledger_floor(s, util::today_local().text())));
            break;
        }
        episode.succeeded();
    } catch (const std::exception& e) {
        episode.failed(e.what());
    }
}

void write(recording::Store& store, std::int64_t id, const std::string& status,
           const std::optional<std::string>& source, const util::Json* usage) {
    recording::Fields fields = usage ? to_fields(*usage) : recording::Fields{};
    fields["enrichment_status"] = status;
    fields["enrichment_source"] = source ? recording::Value{*source} : recording::Value{};
    store.update_enrichment(id, fields);
}

}  // namespace

std::optional<Span> activity_span(const UsageEntry& entry) {
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = entry.find(key);
        if (it == entry.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto last = instant(text_of("lastActivity"));
    if (!last) return std::nullopt;
    auto first = instant(text_of("firstActivity"));
    return Span{first.value_or(*last), *last};
}

bool overlaps(const Span& span, util::TimePoint started, util::TimePoint ended, double grace_seconds) {
    auto grace = std::chrono::duration_cast<util::Micros>(std::chrono::duration<double>(grace_seconds));
    return span.first <= ended + grace && span.second >= started - grace;
}

std::optional<size_t> pick_by_containment(const std::vector<UsageEntry>& entries, const std::string& started_at,
                                          const std::optional<std::string>& ended_at, double grace_seconds) {
    auto started = instant(started_at);
    if (!started) return std::nullopt;
    auto ended = instant(ended_at).value_or(*started);
    std::optional<size_t> best;
    double best_containment = 0, best_distance = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        auto span = activity_span(entries[i]);
        if (!span || !overlaps(*span, *started, ended, grace_seconds)) continue;
        auto [first, last] = *span;
        double length = seconds_between(first, last);
        double overlap = std::max(0.0, seconds_between(std::max(first, *started), std::min(last, ended)));
        double containment = length <= 0 ? 1.0 : overlap / length;
        double distance = std::fabs(seconds_between(ended, last));
        // Only a strictly better score replaces the best, so ties keep the earlier entry.
        if (!best || containment > best_containment ||
            (containment == best_containment && distance < best_distance)) {
            best = i;
            best_containment = containment;
            best_distance = distance;
        }
    }
    return best;
}

std::optional<size_t> named_conversation(const std::optional<std::string>& command,
                                         const std::vector<UsageEntry>& candidates) {
    if (!command || command->find(RESUME_FLAG) == std::string::npos) return std::nullopt;
    const std::vector<std::string_view> tokens = words_of(*command);
    std::string_view value;
    const std::string prefix = std::string(RESUME_FLAG) + "=";
    for (size_t i = 0; i < tokens.size() && value.empty(); ++i) {
        if (tokens[i].substr(0, prefix.size()) == prefix)
            value = tokens[i].substr(prefix.size());
        else if (tokens[i] == RESUME_FLAG && i + 1 < tokens.size())
            value = tokens[i + 1];
    }
    if (value.empty() || value.front() == '<') return std::nullopt;
    for (size_t i = 0; i < candidates.size(); ++i)
        if (entry_id(candidates[i]) == value) return i;
    return std::nullopt;
}

std::pair<std::string, std::string> date_range(const std::string& started_at,
                                               const std::optional<std::string>& ended_at) {
    // The usage tools file usage under local dates: a window of UTC dates misses every session
    // of an evening west of UTC (and a morning east of it).
    auto own_date = [](const std::string& stamp) {
        auto parsed = stamp.empty() ? std::nullopt : util::parse_iso(stamp, {util::NoOffset::Utc, true});
        if (!parsed) throw std::invalid_argument("not a timestamp: '" + stamp + "'");
        return util::local_date(parsed->instant);
    };
    const util::Day since = own_date(started_at);
    const util::Day last = ended_at && !ended_at->empty() ? std::max(own_date(*ended_at), since) : since;
    return {since.text(), (last + 1).text()};
}

std::optional<bool> droid_exec_command(const std::optional<std::string>& command) {
    if (!command) return std::nullopt;
    const std::vector<std::string_view> tokens = words_of(*command);
    for (size_t i = 0; i < tokens.size(); ++i) {
        auto slash = tokens[i].find_last_of('/');
        auto base = slash == std::string_view::npos ? tokens[i] : tokens[i].substr(slash + 1);
        if (base == "droid") return i + 1 < tokens.size() && tokens[i + 1] == "exec";
    }
    return std::nullopt;
}

std::optional<std::string> entry_folder(const config::Settings& s, const UsageEntry& entry,
                                        std::optional<std::string_view> slug) {
    auto id = entry_id(entry);
    // Codex and Gemini entries come without a folder, but their own logs name it.
    if (slug == "codex") return codex_repo(s, id ? std::optional<std::string_view>(*id) : std::nullopt);
    if (slug == "gemini") return id ? gemini_repo(s, *id) : std::nullopt;
    return std::nullopt;
}

std::optional<Resolution> resolve(const config::Settings& s, const std::vector<UsageEntry>& entries,
                                  const SessionRow& session, const std::set<std::string>* claimed,
                                  std::optional<std::string_view> slug, std::optional<std::string_view> since,
                                  std::optional<std::string_view> until, bool prefer_fresh) {
    // The folder as stored and as the key the slug's assistant derives from it; readers that give
    // an absolute folder (Copilot's, the assistants' own stores) are compared with the former. A
    // projectPath of a slug whose key we do not know tells nothing.
    std::optional<std::string> repo, repo_key;
    if (auto r = column_text(session, "repo"); r && !r->empty() && *r != "/") {
        repo = *r;
        repo_key = folder_key_for(*r, slug);
    }
    auto same_project = [&](const std::string& path) {
        if (!path.empty() && path.front() == '/') return folder_key(path) == folder_key(*repo);
        return !repo_key || path == *repo_key;
    };
    // `droid exec` conversations are tagged as such; an interactive droid never ran one.
    const std::optional<bool> exec_run = slug == "droid" ? droid_exec_command(column_text(session, "command")) : std::nullopt;

    std::vector<UsageEntry> candidates;
    for (const auto& entry : entries) {
        if (repo) {
            if (auto folder = entry_folder(s, entry, slug)) {
                // A folder the log names that is not the row's: another process's conversation.
                if (!same_project(*folder)) continue;
            } else {
                auto path = entry.find("projectPath");
                bool no_path = path == entry.end() || path->is_null() ||
                               (path->is_string() && path->get_ref<const std::string&>().empty());
                if (!no_path && !(path->is_string() && same_project(path->get_ref<const std::string&>()))) continue;
            }
        }
        if (claimed && !claimed->empty()) {
            if (auto id = entry_id(entry); id && claimed->count(*id)) continue;
        }
        if (exec_run) {
            if (auto tag = entry.find("droidExec"); tag != entry.end() && tag->is_boolean() && tag->get<bool>() != *exec_run)
                continue;
        }
        candidates.push_back(entry);
    }
    if (prefer_fresh) candidates = drop_stale_for_live(s, std::move(candidates), util::now());

    auto normalized = [&](size_t i) { return normalize_entry(s, candidates[i], slug, since, until); };
    if (auto named = named_conversation(column_text(session, "command"), candidates))
        return Resolution{"matched", normalized(*named)};
    if (auto started_at = column_text(session, "started_at")) {
        if (auto best = pick_by_containment(candidates, *started_at, column_text(session, "ended_at"),
                                            s.ENRICHMENT_OVERLAP_GRACE_SECONDS))
            return Resolution{"matched", normalized(*best)};
    }
    // Where the assistant's own store places conversations in time, one it could not place is
    // not taken for this process's just because it is the only one.
    if (candidates.size() == 1 && !activity_span(candidates.front()) && !has_store_activity(slug))
        return Resolution{"approximate_daily", normalized(0)};
    return std::nullopt;
}

std::vector<UsageEntry> drop_stale_for_live(const config::Settings& s, std::vector<UsageEntry> entries,
                                            util::TimePoint now) {
    if (entries.size() < 2) return entries;
    auto window = std::chrono::duration_cast<util::Micros>(std::chrono::duration<double>(s.CONVERSATION_LIVE_WINDOW_SECONDS));
    std::vector<UsageEntry> fresh;
    for (const auto& entry : entries) {
        auto span = activity_span(entry);
        if (!span || now - span->second <= window) fresh.push_back(entry);
    }
    return fresh.empty() ? entries : fresh;
}

std::vector<UsageEntry> local_usage_sessions(const config::Settings& s, const detection::LocalUsageReader& reader,
                                             const std::string& since, const std::string& until) {
    // The logs a capability names are read here, with the caller's settings.
    if (reader.usage_slice_slug() == detection::CopilotUsageReaderMixin::USAGE_SLICE_SLUG)
        return copilot_sessions(s, since, until);
    return reader.local_usage_sessions(since, until);
}

void enrich_session(const EnrichmentContext& ctx, recording::Store& store, const detection::DetectorMap& detectors_by_tool,
                    std::int64_t session_id) {
    const auto& s = ctx.settings;
    auto row = store.get_session(session_id);
    if (!row) return;

    if (auto duration = column_real(*row, "duration_seconds"); duration && *duration < s.ENRICHMENT_MIN_DURATION_SECONDS) {
        write(store, session_id, "too_short", std::nullopt, nullptr);
        return;
    }

    const std::string tool = column_text(*row, "tool").value_or("");
    auto found = detectors_by_tool.find(tool);
    const detection::BaseDetector* detector = found == detectors_by_tool.end() ? nullptr : found->second.get();
    std::optional<std::string_view> ccusage_slug, aiusage_slug;
    const detection::LocalUsageReader* local = nullptr;
    if (detector) {
        ccusage_slug = detector->ccusage_slug();
        aiusage_slug = detector->aiusage_slug();
        local = dynamic_cast<const detection::LocalUsageReader*>(detector);
    }
    if (!ccusage_slug && !aiusage_slug && !local) {
        write(store, session_id, "unsupported", std::nullopt, nullptr);
        return;
    }

    // A row whose start does not parse ends the run here, without a write.
    // Plain variables, not a structured binding: lambdas below capture them (clang 14 cannot).
    const auto window = date_range(column_text(*row, "started_at").value_or(""), column_text(*row, "ended_at"));
    const auto& since = window.first;
    const auto& until = window.second;

    // Only rows whose processes ran at the same time as this one exclude a conversation.
    auto claimed = store.claims_overlapping(tool, session_id);
    bool failed = false;

    // One source: its entries (a failure marks the source failed and moves on), resolved.
    auto try_source = [&](const char* source, const std::function<std::vector<UsageEntry>()>& fetch,
                          std::optional<std::string_view> slice_slug, bool windowed) {
        std::vector<UsageEntry> entries;
        try {
            entries = fetch();
        } catch (const EnrichmentRunError&) {
            failed = true;
            return false;
        }
        for (int attempt = 0; attempt < MAX_CLAIM_ATTEMPTS; ++attempt) {
            auto r = windowed ? resolve(s, entries, *row, &claimed, slice_slug, since, until)
                              : resolve(s, entries, *row, &claimed, std::nullopt, std::nullopt, std::nullopt);
            if (!r) return false;
            std::optional<std::string> id;
            if (auto it = r->usage.find("enrichment_external_id"); it != r->usage.end() && it->is_string())
                id = it->get<std::string>();
            if (!id) {
                write(store, session_id, r->status, std::string(source), &r->usage);
                return true;
            }
            recording::Fields fields = to_fields(r->usage);
            fields["enrichment_status"] = r->status;
            fields["enrichment_source"] = std::string(source);
            if (store.claim_enrichment(session_id, *id, fields)) {
                if (std::string_view(source) == "ccusage" && slice_slug && is_ledger_slug(*slice_slug))
                    record_days(s, store, entries, *id, *slice_slug);
                return true;
            }
            // An overlapping row took it since the claims were read: choose again without it.
            claimed.insert(*id);
        }
        return false;
    };

    auto local_source = [&] {
        return local && try_source("local", [&] {
            std::vector<UsageEntry> entries;
            try {
                entries = local_usage_sessions(s, *local, since, until);
            } catch (const std::exception& e) {
                throw EnrichmentRunError(e.what());
            } catch (...) {
                throw EnrichmentRunError("local reader failed");
            }
            // A conversation whose log shows no tokens is no match: the usage tool may still know it.
            std::erase_if(entries, [](const UsageEntry& e) {
                auto t = e.find("totalTokens");
                return t == e.end() || !t->is_number() || t->get<double>() <= 0;
            });
            return entries;
        }, local->usage_slice_slug(), true);
    };
    auto ccusage_source = [&] {
        return ccusage_slug && try_source("ccusage", [&] {
            // A closed session takes only a listing of unchanged logs.
            SharedEntries shared =
                ctx.usage_services
                    ? cached_ccusage_sessions(*ctx.usage_services, s, *ccusage_slug, since, until, Freshness::Exact,
                                              ctx.tool_environment)
                    : std::make_shared<const std::vector<UsageEntry>>(
                          fetch_ccusage_sessions(s, *ccusage_slug, since, until, ctx.tool_environment));
            if (*ccusage_slug == "codex") return filter_codex_by_surface(s, *shared, detector);
            if (*ccusage_slug == "claude")
                return ctx.usage_services
                           ? filter_claude_by_surface(*ctx.usage_services, s, *shared, *row, Freshness::Exact)
                           : filter_claude_by_surface(s, *shared, *row);
            // Times and folders the usage tool does not print come from the assistant's own store.
            return with_store_activity(s, *ccusage_slug, *shared);
        }, ccusage_slug, true);
    };
    // Copilot's money is the usage tool's (it prices the models); its own logs come second, for
    // conversations the tool does not list. Every other reader of our own comes first.
    const bool tool_first = local && ccusage_slug && *ccusage_slug == "copilot";
    if (tool_first ? ccusage_source() || local_source() : local_source() || ccusage_source()) return;

    // aiusage figures are never sliced: no slug, no window.
    if (aiusage_slug && try_source("aiusage", [&] {
            return fetch_aiusage_sessions(s, *aiusage_slug, since, until, ctx.tool_environment);
        }, std::nullopt, false))
        return;

    write(store, session_id, failed ? "error" : "no_data", std::nullopt, &BLANK_USAGE);
}

}  // namespace kestrova::usage
