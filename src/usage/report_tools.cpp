#include "usage/report_tools.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "usage/prices.h"
#include "usage/usage_slice.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::usage {
namespace {

std::string trim(std::string_view s) { return std::string(util::trim(s)); }

std::optional<util::ParsedTime> read_stamp(const util::Json& value) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
    return util::parse_iso(value.get_ref<const std::string&>(), util::IsoRules{util::NoOffset::Utc, true});
}

// ISO 8601 in the timestamp's own offset ("Z" comes back as "+00:00"; no offset stays none).
std::string format_stamp(const util::ParsedTime& st) {
    return util::format_iso(st.instant, st.has_offset ? std::optional<util::Micros>(st.offset) : std::nullopt);
}

// A sum that stays a whole number until a fractional value joins it. Absent, null and
// non-numeric values count as 0.
class Sum {
public:
    void add(const util::Json& obj, const char* key) {
        auto it = obj.find(key);
        if (it == obj.end()) return;
        if (it->is_number_integer() || it->is_number_unsigned()) {
            if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
                add_float(it->get<double>());
                return;
            }
            std::int64_t v = it->get<std::int64_t>(), r = 0;
            if (__builtin_add_overflow(i_, v, &r))
                add_float(static_cast<double>(v));
            else
                i_ = r;
        } else if (it->is_number_float()) {
            add_float(it->get<double>());
        }
    }
    void add(const Sum& o) {
        std::int64_t r = 0;
        if (__builtin_add_overflow(i_, o.i_, &r))
            add_float(static_cast<double>(o.i_));
        else
            i_ = r;
        d_ += o.d_;
        fractional_ |= o.fractional_;
    }
    util::Json value() const {
        if (fractional_) return static_cast<double>(i_) + d_;
        return i_;
    }

private:
    void add_float(double v) {
        d_ += v;
        fractional_ = true;
    }
    std::int64_t i_ = 0;
    double d_ = 0.0;
    bool fractional_ = false;
};

std::string group_key(const util::Json& record) {
    auto it = record.find("sessionId");
    if (it == record.end() || it->is_null()) return std::string("\x01", 1);
    return it->dump();
}

}  // namespace

std::vector<std::string> tool_argv(const config::Settings& s, const std::vector<std::string>& args) {
    if (args.empty()) throw EnrichmentRunError("no tool given");
    if (auto prefix = config::bundled_tool_prefix(s, args[0])) {
        std::vector<std::string> argv = *prefix;
        argv.insert(argv.end(), args.begin() + 1, args.end());
        return argv;
    }
    std::vector<std::string> argv = {s.NPX_BIN, "--yes"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

platform::SubprocessResult run_npx(const config::Settings& s, const std::vector<std::string>& args,
                                   double timeout_seconds, const std::optional<config::Environment>& environment,
                                   const config::Environment& extra_environment) {
    auto argv = tool_argv(s, args);
    platform::SubprocessOptions options;
    options.timeout_seconds = timeout_seconds;
    if (environment) options.environment = *environment;
    options.extra_environment = extra_environment;
    platform::SubprocessResult result;
    try {
        result = platform::run_subprocess(argv, options);
    } catch (const platform::SubprocessError& e) {
        throw EnrichmentRunError(e.what());
    }
    if (result.exit_code != 0) {
        std::string err = trim(util::sanitize_utf8(result.stderr_text));
        if (err.empty()) err = args[0] + " exited " + std::to_string(result.exit_code);
        throw EnrichmentRunError(err);
    }
    return result;
}

util::Json run_npx_json(const config::Settings& s, const std::vector<std::string>& args, double timeout_seconds,
                        const std::optional<config::Environment>& environment,
                        const config::Environment& extra_environment) {
    auto result = run_npx(s, args, timeout_seconds, environment, extra_environment);
    if (result.stdout_truncated) throw EnrichmentRunError("unparsable " + args[0] + " output");
    auto doc = util::parse_json(result.stdout_text).value_or(util::Json::value_t::discarded);
    if (doc.is_discarded()) throw EnrichmentRunError("unparsable " + args[0] + " output");
    return doc;
}

std::vector<UsageEntry> fetch_ccusage_sessions(const config::Settings& s, std::string_view slug,
                                               std::string_view since, std::string_view until,
                                               const std::optional<config::Environment>& environment) {
    return fetch_ccusage_sessions(s, slug, since, until, environment, {});
}

std::vector<UsageEntry> fetch_ccusage_sessions(const config::Settings& s, std::string_view slug,
                                               std::string_view since, std::string_view until,
                                               const std::optional<config::Environment>& environment,
                                               const config::Environment& extra_environment) {
    std::vector<std::string> args = {"ccusage", std::string(slug), "session", "--json",
                                     "--since", std::string(since), "--until", std::string(until)};
    for (auto& a : price_arguments(s)) args.push_back(std::move(a));
    auto reply = run_npx_json(s, args, s.ENRICHMENT_SUBPROCESS_TIMEOUT_SECONDS, environment, extra_environment);
    std::vector<UsageEntry> entries;
    if (!reply.is_object()) return entries;
    auto it = reply.find("sessions");
    if (it == reply.end() || !it->is_array()) return entries;
    for (auto& e : *it)
        if (e.is_object()) entries.push_back(std::move(e));
    if (slug == "gemini") return with_gemini_activity(s, entries);
    return entries;
}

std::optional<util::Json> fetch_ccusage_day(const config::Settings& s, std::string_view slug, util::Day day,
                                            const std::optional<config::Environment>& environment) {
    // The tool's daily --until is inclusive; it takes and answers the day as text.
    const std::string day_text = day.text();
    std::vector<std::string> args = {"ccusage", std::string(slug), "daily", "--json", "--since", day_text, "--until", day_text};
    for (auto& a : price_arguments(s)) args.push_back(std::move(a));
    auto reply = run_npx_json(s, args, s.ENRICHMENT_SUBPROCESS_TIMEOUT_SECONDS, environment);
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("daily");
    if (it == reply.end() || !it->is_array()) return std::nullopt;
    for (auto& d : *it)
        if (d.is_object() && d.value("date", std::string()) == day_text) return d;
    return std::nullopt;
}

std::map<std::string, util::Json> fetch_ccusage_day_by_agent(const config::Settings& s, util::Day day,
                                                             const std::optional<config::Environment>& environment) {
    const std::string day_text = day.text();
    std::vector<std::string> args = {"ccusage", "daily", "--json", "--by-agent", "--since", day_text, "--until", day_text};
    for (auto& a : price_arguments(s)) args.push_back(std::move(a));
    auto reply = run_npx_json(s, args, s.ENRICHMENT_SUBPROCESS_TIMEOUT_SECONDS, environment);
    std::map<std::string, util::Json> out;
    if (!reply.is_object()) throw EnrichmentRunError("unparsable ccusage output");
    auto days = reply.find("daily");
    if (days == reply.end() || !days->is_array()) throw EnrichmentRunError("unparsable ccusage output");
    for (const auto& d : *days) {
        if (!d.is_object() || d.value("period", d.value("date", std::string())) != day_text) continue;
        auto agents = d.find("agents");
        if (agents == d.end() || !agents->is_array()) continue;
        for (const auto& a : *agents) {
            auto name = a.find("agent");
            if (a.is_object() && name != a.end() && name->is_string()) out[name->get<std::string>()] = a;
        }
    }
    return out;
}

std::vector<UsageEntry> with_gemini_activity(const config::Settings& s, const std::vector<UsageEntry>& entries) {
    std::vector<UsageEntry> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        auto id = entry_id(entry);
        auto bounds = id ? gemini_activity_bounds(s, *id) : std::nullopt;
        if (!bounds || !entry.is_object()) {
            out.push_back(entry);
            continue;
        }
        UsageEntry copy = entry;
        copy["firstActivity"] = bounds->first;
        copy["lastActivity"] = bounds->second;
        out.push_back(std::move(copy));
    }
    return out;
}

std::vector<UsageEntry> fetch_aiusage_sessions(const config::Settings& s, std::string_view slug,
                                               std::string_view since, std::string_view until,
                                               const std::optional<config::Environment>& environment) {
    const std::string& package = s.AIUSAGE_PACKAGE;
    const double limit = s.ENRICHMENT_AIUSAGE_TIMEOUT_SECONDS;
    run_npx(s, {package, "parse", "--tool", std::string(slug), "--no-progress"}, limit, environment);
    auto exported = run_npx_json(s, {package, "export", "--format", "json"}, limit, environment);

    std::vector<UsageEntry> entries;
    const auto first = util::Day::parse(since), end = util::Day::parse(until);
    if (!exported.is_array() || !first || !end) return entries;
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<util::Json>> groups;
    for (auto& record : exported) {
        if (!record.is_object()) continue;
        auto tool = record.find("tool");
        if (tool == record.end() || !tool->is_string() || tool->get_ref<const std::string&>() != slug) continue;
        auto ts = record.find("timestamp");
        if (ts == record.end()) continue;
        auto stamp = read_stamp(*ts);
        if (!stamp) continue;
        // The calendar date in the offset the timestamp carries.
        const util::Day date = util::utc_date(stamp->instant + stamp->offset);
        if (date < *first || date >= *end) continue;
        std::string key = group_key(record);
        auto [it, fresh] = groups.try_emplace(key);
        if (fresh) order.push_back(key);
        it->second.push_back(std::move(record));
    }
    for (const auto& key : order) entries.push_back(aiusage_group_to_session(groups[key]));
    return entries;
}

UsageEntry aiusage_group_to_session(const std::vector<util::Json>& records) {
    std::optional<util::ParsedTime> first, last;
    Sum input, output, thinking, cache_read, cache_write, cost;
    std::set<std::string> models;
    util::Json session_id = nullptr;
    bool have_id = false;
    for (const auto& r : records) {
        if (!r.is_object()) continue;
        if (!have_id) {
            auto it = r.find("sessionId");
            if (it != r.end()) session_id = *it;
            have_id = true;
        }
        if (auto ts = r.find("timestamp"); ts != r.end()) {
            if (auto st = read_stamp(*ts)) {
                if (!first || st->instant < first->instant) first = st;
                if (!last || st->instant > last->instant) last = st;
            }
        }
        input.add(r, "inputTokens");
        output.add(r, "outputTokens");
        thinking.add(r, "thinkingTokens");
        cache_read.add(r, "cacheReadTokens");
        cache_write.add(r, "cacheWriteTokens");
        cost.add(r, "cost");
        if (auto m = r.find("model"); m != r.end() && m->is_string() && !m->get_ref<const std::string&>().empty())
            models.insert(m->get<std::string>());
    }
    Sum out_total = output;
    out_total.add(thinking);
    Sum all = input;
    all.add(out_total);
    all.add(cache_read);
    all.add(cache_write);
    util::Json total_cost = cost.value();
    if (total_cost.is_number_integer()) total_cost = static_cast<double>(total_cost.get<std::int64_t>());

    UsageEntry entry = util::Json::object();
    entry["sessionId"] = session_id;
    entry["firstActivity"] = first ? util::Json(format_stamp(*first)) : util::Json(nullptr);
    entry["lastActivity"] = last ? util::Json(format_stamp(*last)) : util::Json(nullptr);
    entry["inputTokens"] = input.value();
    entry["outputTokens"] = out_total.value();
    entry["cacheReadTokens"] = cache_read.value();
    entry["cacheCreationTokens"] = cache_write.value();
    entry["totalTokens"] = all.value();
    entry["totalCost"] = total_cost;
    entry["modelsUsed"] = util::Json(std::vector<std::string>(models.begin(), models.end()));
    return entry;
}

}  // namespace kestrova::usage
