// Upload records as the agent sends them, for the account service's tests.
#pragma once

#include <cstdint>
#include <string>

#include "util/json_text.h"

namespace kestrova::testing {

// A closed process record of `tool` with every one of the 24 keys.
inline util::Json upload_record(std::int64_t id, const std::string& tool = "Claude Code",
                                const std::string& started = "2026-12-10T09:00:00+00:00") {
    util::Json r = util::Json::object();
    r["agent_session_id"] = id;
    r["tool"] = tool;
    r["source"] = "cli";
    r["external_id"] = nullptr;
    r["repo"] = "/home/dev/project";
    r["terminal"] = "kitty";
    r["command"] = "claude";
    r["tier"] = "pro";
    r["started_at"] = started;
    r["ended_at"] = "2026-12-10T09:30:00+00:00";
    r["duration_seconds"] = 1800.0;
    r["tokens_input"] = 100;
    r["tokens_output"] = 50;
    r["tokens_cache_read"] = 0;
    r["tokens_cache_creation"] = 0;
    r["tokens_total"] = 150;
    r["cost_usd"] = 0.5;
    r["messages"] = nullptr;
    r["api_equivalent_usd"] = nullptr;
    r["models"] = "claude-sonnet-4";
    r["enrichment_status"] = "matched";
    r["enrichment_source"] = "ccusage";
    r["enrichment_external_id"] = "conv-" + std::to_string(id);
    r["enriched_at"] = "2026-12-10T09:31:00+00:00";
    return r;
}

inline std::string upload_body(const util::Json& records) {
    return util::json_text(util::Json{{"sessions", records}});
}

}  // namespace kestrova::testing
