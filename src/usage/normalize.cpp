/*
 * Turns one entry from the usage tool into the flat record the rest of the program uses, cut to a
 * date window when one is given. normalize_entry first copies the lifetime figures, then
 * apply_slice measures the conversation's log and apply_slice_with overwrites tokens, cost and
 * models with the window's part. No price table is used: the window's cost is the tool's own cost
 * scaled by a ratio of token weights. Token counts the tool did not give start as null, not 0, so
 * unknown stays distinct from nothing. to_fields later maps the record to store values.
 */
#include "usage/normalize.h"

#include "usage/surfaces.h"

#include <algorithm>

namespace kestrova::usage {
namespace {

// A denominator below this is taken as this, so a window with no weight costs 0.
constexpr double MIN_DENOMINATOR = 1e-9;

// A missing key and an explicit null look the same to the caller.
util::Json key_or_null(const UsageEntry& entry, const char* key) {
    auto it = entry.find(key);
    return it == entry.end() ? util::Json(nullptr) : *it;
}

std::vector<std::string> model_list(const UsageEntry& entry) {
    std::vector<std::string> names;
    // The presence of a key decides, not its content.
    if (auto it = entry.find("modelsUsed"); it != entry.end()) {
        if (it->is_array())
            for (const auto& m : *it)
                if (m.is_string()) names.push_back(m.get<std::string>());
        return names;
    }
    // This form counts only when it is an object, with the model names as its keys; a "models" of
    // another type falls through to the breakdowns.
    if (auto it = entry.find("models"); it != entry.end() && it->is_object()) {
        for (auto m = it->begin(); m != it->end(); ++m) names.push_back(m.key());
        return names;
    }
    if (auto it = entry.find("modelBreakdowns"); it != entry.end()) {
        if (it->is_array())
            for (const auto& b : *it) {
                if (!b.is_object()) continue;
                auto n = b.find("modelName");
                if (n != b.end() && n->is_string() && !n->get_ref<const std::string&>().empty())
                    names.push_back(n->get<std::string>());
            }
    }
    return names;
}

// Empty names leave no stray comma, and a list with nothing to show is null rather than "": "a",
// "", "b" gives "a,b".
util::Json joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) {
        if (n.empty()) continue;
        if (!text.empty()) text += ",";
        text += n;
    }
    return text.empty() ? util::Json(nullptr) : util::Json(text);
}

// The cost the tool gave: totalCost, or costUSD when totalCost is absent or null.
util::Json reported_cost(const UsageEntry& entry) {
    if (auto it = entry.find("totalCost"); it != entry.end() && !it->is_null()) return *it;
    if (auto it = entry.find("costUSD"); it != entry.end()) return *it;
    return nullptr;
}

// Models the tool could not price: breakdown elements it flags, and any list it gives itself.
std::vector<std::string> unpriced_list(const UsageEntry& entry) {
    // Both sources below go through add, which drops empty and repeated names and keeps the order
    // of first appearance.
    std::vector<std::string> names;
    auto add = [&](const util::Json& name) {
        if (name.is_string() && !name.get_ref<const std::string&>().empty() &&
            std::find(names.begin(), names.end(), name.get<std::string>()) == names.end())
            names.push_back(name.get<std::string>());
    };
    // A model priced at nothing for the tokens it used has no price (seen with custom and local
    // providers): its cost is unknown, not $0.
    auto free_with_tokens = [](const util::Json& b) {
        // Cost 0 with 12 input tokens counts as unpriced; cost 0 with every count at 0 does not,
        // as nothing was used. A missing cost is not judged here.
        auto cost = b.find("cost");
        if (cost == b.end() || !cost->is_number() || cost->get<double>() != 0) return false;
        for (const char* key : {"inputTokens", "outputTokens", "cacheReadTokens", "cacheCreationTokens"})
            if (auto t = b.find(key); t != b.end() && t->is_number() && t->get<double>() > 0) return true;
        return false;
    };
    if (auto it = entry.find("modelBreakdowns"); it != entry.end() && it->is_array())
        for (const auto& b : *it)
            if (b.is_object() && (b.value("missingPricing", false) || free_with_tokens(b)))
                add(util::member(b, "modelName"));
    if (auto it = entry.find("unpricedModels"); it != entry.end() && it->is_array())
        for (const auto& m : *it) add(m);
    return names;
}

}  // namespace

// The keys normalize_entry fills, all null. "repo" is not among them, because normalize_entry adds
// that key only when it finds a folder.
const util::Json BLANK_USAGE = {
    {"enrichment_external_id", nullptr}, {"tokens_input", nullptr},   {"tokens_output", nullptr},
    {"tokens_cache_read", nullptr},      {"tokens_cache_creation", nullptr}, {"tokens_total", nullptr},
    {"cost_usd", nullptr},               {"messages", nullptr},       {"models", nullptr},
    {"unpriced_models", nullptr},
};

NormalizedUsage normalize_entry(const config::Settings& s, const UsageEntry& entry,
                                std::optional<std::string_view> slug, std::optional<std::string_view> since,
                                std::optional<std::string_view> until) {
    NormalizedUsage out = util::Json::object();
    auto id = entry_id(entry);
    out["enrichment_external_id"] = id ? util::Json(*id) : util::Json(nullptr);
    out["tokens_input"] = key_or_null(entry, "inputTokens");
    out["tokens_output"] = key_or_null(entry, "outputTokens");
    out["tokens_cache_read"] = key_or_null(entry, "cacheReadTokens");
    out["tokens_cache_creation"] = key_or_null(entry, "cacheCreationTokens");
    out["tokens_total"] = key_or_null(entry, "totalTokens");
    out["cost_usd"] = entry.contains("totalCost") ? entry["totalCost"] : key_or_null(entry, "costUSD");
    out["models"] = joined(model_list(entry));
    out["unpriced_models"] = joined(unpriced_list(entry));

    // The Codex desktop app runs from "/", so the rollout's folder is the only true one.
    auto repo = codex_repo(s, id ? std::optional<std::string_view>(*id) : std::nullopt);
    // Only an absolute projectPath is taken as a fallback. Otherwise the "repo" key is left out
    // altogether, not set to null.
    if (!repo) {
        auto p = entry.find("projectPath");
        if (p != entry.end() && p->is_string() && !p->get_ref<const std::string&>().empty() &&
            p->get_ref<const std::string&>().front() == '/')
            repo = p->get<std::string>();
    }
    if (repo) out["repo"] = *repo;
    if (auto m = entry.find("messages"); m != entry.end() && !m->is_null()) out["messages"] = *m;
    // apply_slice hands back a reference to out, which is copied into the return value before out
    // is destroyed.
    return apply_slice(s, out, entry, slug, since, until);
}

NormalizedUsage& apply_slice(const config::Settings& s, NormalizedUsage& normalized, const UsageEntry& entry,
                             std::optional<std::string_view> slug, std::optional<std::string_view> since,
                             std::optional<std::string_view> until) {
    // A cut needs the slug and both ends of the window. Each early return here leaves the lifetime
    // figures in place, and the outcome of the cut is not passed on, so callers that need it use
    // apply_slice_with.
    if (!slug || !since || !until || !entry.is_object()) return normalized;
    auto id = entry_id(entry);
    if (!id) return normalized;
    auto slice = slice_usage(s, *slug, *id, *since, *until);
    if (!slice) return normalized;
    apply_slice_with(normalized, entry, *slice, *slug);
    return normalized;
}

// Changes normalized only when it returns Cut; Whole and Doubtful leave it exactly as it was.
// Token counts come from the log, while the cost remains the tool's, scaled. A log with no
// lifetime weight gives no ratio to scale by, hence Doubtful.
SliceOutcome apply_slice_with(NormalizedUsage& normalized, const UsageEntry& entry, const UsageSlice& slice,
                              std::string_view slug) {
    // Wholly inside the window (the common case): the tool was already right.
    if (slice.lifetime_weight <= 0) return SliceOutcome::Doubtful;
    // Both totals come from the log, so equality means that nothing logged lies outside the
    // window. The tool's figures then stand, even where its total differs from the log's.
    if (slice.window_total == slice.lifetime_total) return SliceOutcome::Whole;
    // The logs claim more for the window than the tool credits the whole conversation.
    if (auto t = entry.find("totalTokens"); t != entry.end() && t->is_number() &&
                                           static_cast<double>(slice.window_total) > t->get<double>())
        return SliceOutcome::Doubtful;

    util::Json cost = reported_cost(entry);
    // Stays null when the tool gave no numeric cost, so a cut never turns an unknown cost into 0.
    util::Json new_cost = nullptr;
    if (cost.is_number()) {
        const double share = slice.cache_write_1h_share;
        auto per_model = model_costs(entry);
        // One model missing from the log sends the whole cost to the blended branch, since it
        // would have no weights to scale by and at() below would throw. The empty test matters
        // because all_of is true for an empty list, which would give a cost of 0.
        bool all_known = !per_model.empty() && std::all_of(per_model.begin(), per_model.end(), [&](const ModelCost& mc) {
            return slice.by_model.count(mc.model) > 0;
        });
        double value = 0.0;
        if (all_known) {
            // Each model is scaled on its own because prices differ. With A at $6 and 25 of 100 in
            // the window, and B at $2 and 50 of 50, the cost is 1.50 + 2.00 = $3.50; the blended
            // branch would give 8 * 75 / 150 = $4.00.
            for (const auto& mc : per_model) {
                const ModelWeights& w = slice.by_model.at(mc.model);
                value += mc.cost * w.window_weight / std::max(denominator(w, mc.element, share, slug), MIN_DENOMINATOR);
            }
        } else {
            value = cost.get<double>() * slice.window_weight /
                    std::max(denominator(slice, entry, share, slug), MIN_DENOMINATOR);
        }
        new_cost = value;
    }

    normalized["tokens_input"] = slice.fields.input;
    normalized["tokens_output"] = slice.fields.output;
    normalized["tokens_cache_read"] = slice.fields.cache_read;
    normalized["tokens_cache_creation"] = slice.fields.cache_creation;
    normalized["tokens_total"] = slice.fields.total;
    normalized["cost_usd"] = new_cost;
    // With no model named in the window, the lifetime model lists are kept.
    if (!slice.models_in_window.empty()) {
        normalized["models"] = joined(slice.models_in_window);
        // Only the unpriced models that ran inside the window leave its cost unknown.
        std::vector<std::string> unpriced;
        // The binary search requires models_in_window to be sorted; out of order, it could miss a
        // name and present an unknown cost as known. With a and b unpriced and b and c in the
        // window, only b is kept.
        for (const auto& m : unpriced_list(entry))
            if (std::binary_search(slice.models_in_window.begin(), slice.models_in_window.end(), m))
                unpriced.push_back(m);
        normalized["unpriced_models"] = joined(unpriced);
    }
    return SliceOutcome::Cut;
}

std::vector<ModelCost> model_costs(const UsageEntry& entry) {
    std::vector<ModelCost> out;
    if (!entry.is_object()) return out;
    auto it = entry.find("modelBreakdowns");
    if (it == entry.end() || !it->is_array()) return out;
    for (const auto& b : *it) {
        if (!b.is_object()) continue;
        auto name = b.find("modelName");
        auto cost = b.find("cost");
        if (name == b.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
        if (cost == b.end() || !cost->is_number()) continue;
        // The whole breakdown element is kept beside the cost, because denominator weighs its
        // token counts later.
        out.push_back(ModelCost{name->get<std::string>(), cost->get<double>(), b});
    }
    return out;
}

// Picks the lifetime weight that a window is divided by. The tool's own counts are preferred, as
// its cost was given for them, unless they cannot be weighed or come to less than the window. With
// window 30 and measured lifetime 100, a reported 120 gives 30/120; a reported 20 is passed over
// for 30/100, since 30/20 would charge more than the whole cost.
double denominator(const ModelWeights& measured, const util::Json& reported, double share, std::string_view slug) {
    auto theirs = weight_reported(reported, share, slug);
    if (!theirs || *theirs < measured.window_weight) return measured.lifetime_weight;
    return *theirs;
}

// The same choice for the conversation as a whole, used when the cost cannot be split by model.
double denominator(const UsageSlice& measured, const util::Json& reported, double share, std::string_view slug) {
    return denominator(ModelWeights{measured.window_weight, measured.lifetime_weight}, reported, share, slug);
}

// Gives "-home-a-b" for "/home/a_b". The mapping cannot be reversed and may collide: "/a/b" and
// "/a-b" both become "-a-b". The Os argument has no effect.
std::string normalize_repo_path(std::string_view repo, platform::Os) {
    std::string out;
    out.reserve(repo.size());
    // The bytes must be unsigned: where char is signed, no byte would reach 0xF0. A two-byte
    // letter such as "é" gives one dash, from its first byte.
    for (unsigned char c : repo) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) out += static_cast<char>(c);
        else if (c >= 0xF0) out += "--";  // a code point above U+FFFF is two UTF-16 units
        else if ((c & 0xC0) != 0x80) out += '-';  // continuation bytes belong to the unit before
    }
    return out;
}

std::optional<std::string> folder_key_for(std::string_view repo, std::optional<std::string_view> slug,
                                          platform::Os os) {
    // No slug is treated like "claude". Slugs not handled in this function get nullopt, meaning no
    // key is known, rather than an empty one.
    if (!slug || *slug == "claude" || *slug == "qwen") return normalize_repo_path(repo, os);
    if (*slug == "pi") {
        // Drops one leading separator, so "/home/me" becomes "--home-me--" and "C:\x" becomes
        // "--C--x--". Other characters, dots included, are kept as they are.
        if (!repo.empty() && (repo.front() == '/' || repo.front() == '\\')) repo.remove_prefix(1);
        std::string out = "--";
        for (char c : repo) out += (c == '/' || c == '\\' || c == ':') ? '-' : c;
        return out + "--";
    }
    return std::nullopt;
}

recording::Fields to_fields(const NormalizedUsage& normalized) {
    recording::Fields fields;
    if (!normalized.is_object()) return fields;
    for (auto it = normalized.begin(); it != normalized.end(); ++it) {
        const auto& v = it.value();
        recording::Value value;
        // The order of these tests matters. is_number_integer is also true for unsigned values, so
        // those above INT64_MAX must be caught first: 2^63 is kept as a double instead of turning
        // negative. Arrays and objects fall to the last branch and are kept as JSON text.
        if (v.is_null())
            value = std::monostate{};
        else if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            value = v.get<double>();
        else if (v.is_number_integer())
            value = v.get<std::int64_t>();
        else if (v.is_number_float())
            value = v.get<double>();
        else if (v.is_boolean())
            value = static_cast<std::int64_t>(v.get<bool>() ? 1 : 0);
        else if (v.is_string())
            value = v.get<std::string>();
        else
            value = util::json_text(v);
        fields[it.key()] = std::move(value);
    }
    return fields;
}

}  // namespace kestrova::usage
