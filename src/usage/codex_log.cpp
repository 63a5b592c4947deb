// Codex rollouts: one record per turn, from the movement of the running total.
#include <algorithm>
#include <stdexcept>

#include "usage/log_files.h"
#include "usage/log_records.h"

namespace kestrova::usage::detail {
namespace {

struct CodexLine {
    std::string_view timestamp;
    std::string_view model;
    bool payload_ok = true;  // payload absent, null or an object
    bool has_info = false;   // payload.info and its total_token_usage are objects
    Count input, cached, cache_write, output;
};

bool parse_codex_line(LineParser& parser, std::string_view text, CodexLine& line) {
    ondemand::object obj;
    if (!parser.parse(text, obj)) return false;
    bool ok = for_each_field(obj, [&](std::string_view key, ondemand::value& v) {
        if (jsonl::eq(key, "timestamp")) {
            line.timestamp = read_string(v).value_or(std::string_view{});
            return true;
        }
        if (!jsonl::eq(key, "payload")) return true;
        line.model = {};
        line.has_info = false;
        Kind k = kind_of(v);
        if (k == Kind::Null) return true;
        if (k != Kind::Object) {
            line.payload_ok = false;
            return k != Kind::Bad;
        }
        ondemand::object payload;
        if (v.get_object().get(payload)) return false;
        return for_each_field(payload, [&](std::string_view pk, ondemand::value& pv) {
            if (jsonl::eq(pk, "model")) {
                line.model = read_string(pv).value_or(std::string_view{});
                return true;
            }
            if (!jsonl::eq(pk, "info")) return true;
            line.has_info = false;
            if (kind_of(pv) != Kind::Object) return true;
            ondemand::object info;
            if (pv.get_object().get(info)) return false;
            return for_each_field(info, [&](std::string_view ik, ondemand::value& iv) {
                if (!jsonl::eq(ik, "total_token_usage")) return true;
                line.has_info = false;
                line.input = line.cached = line.cache_write = line.output = Count{};
                if (kind_of(iv) != Kind::Object) return true;
                ondemand::object usage;
                if (iv.get_object().get(usage)) return false;
                line.has_info = true;
                return for_each_field(usage, [&](std::string_view uk, ondemand::value& uv) {
                    if (jsonl::eq(uk, "input_tokens"))
                        line.input = read_count(uv);
                    else if (jsonl::eq(uk, "cached_input_tokens"))
                        line.cached = read_count(uv);
                    else if (jsonl::eq(uk, "cache_write_input_tokens"))
                        line.cache_write = read_count(uv);
                    else if (jsonl::eq(uk, "output_tokens"))
                        line.output = read_count(uv);
                    return true;
                });
            });
        });
    });
    return ok && parser.finished();
}


}  // namespace

// One record per turn, from the movement of Codex's running total: differencing drops the
// repeated per-turn figures Codex sometimes writes, and dates every real turn.
Collected codex_records(const config::Settings& s, std::string_view id) {
    Collected out;
    LineParser parser;
    LocalDays days;
    for (const auto& file : codex_rollout_candidates(s, id)) {
        if (!is_file(file)) continue;
        LineReader reader(file);
        std::optional<std::uint32_t> model;
        std::int64_t base[4] = {0, 0, 0, 0};
        std::size_t before = out.items.size();
        std::string_view text;
        while (reader.next(text)) {
            bool tokens = jsonl::contains(text, "\"total_token_usage\"");
            if (!tokens && (model || !jsonl::contains(text, "\"model\""))) continue;
            CodexLine line;
            if (!parse_codex_line(parser, text, line) || !line.payload_ok) continue;
            if (!model && !line.model.empty()) model = out.model_index(line.model);
            if (!line.has_info) continue;
            auto day = days.of(line.timestamp);
            if (!day) continue;
            if (line.input.bad || line.cached.bad || line.cache_write.bad || line.output.bad) continue;
            const std::int64_t cur[4] = {line.input.value, line.cached.value, line.cache_write.value, line.output.value};
            std::int64_t delta[4];
            bool negative = false, moved = false;
            for (int i = 0; i < 4; ++i) {
                delta[i] = cur[i] - base[i];
                negative |= delta[i] < 0;
                moved |= delta[i] != 0;
                base[i] = cur[i];
            }
            if (negative || !moved) continue;
            BilledTokens t;
            t.input = std::max<std::int64_t>(delta[0] - delta[1], 0);
            t.cache_read = delta[1];
            t.cache_write_5m = delta[2];
            t.output = delta[3];
            std::uint32_t m = model ? *model : out.model_index("");
            out.items.push_back(Item{*day, m, t, days.last_us()});
        }
        if (reader.read_failed()) throw std::runtime_error("rollout read failed");
        if (out.items.size() > before) break;
    }
    return out;
}

}  // namespace kestrova::usage::detail
