// Upload records as the agent sends them, for the account service's tests.
#pragma once

#include <cstdint>
#include <string>

#include "support/test_support.h"
#include "util/json_text.h"
#include "util/time.h"

namespace kestrova::testing {

// A closed process record of `tool` with every one of the 24 keys, from 09:00 to 09:30 of
// 2026-12-10 on the local clock unless `started` says otherwise.
inline util::Json upload_record(std::int64_t id, const std::string& tool = "Claude Code",
                                const std::string& started = local_iso(util::Day::parse("2026-12-10").value(), 9)) {
    const auto day = util::Day::parse("2026-12-10").value();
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
    r["ended_at"] = local_iso(day, 9, 30);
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
    r["enriched_at"] = local_iso(day, 9, 31);
    return r;
}

// The same record from 09:00 to 09:30 of `day` on the local clock.
inline util::Json upload_record(std::int64_t id, const std::string& tool, util::Day day) {
    util::Json r = upload_record(id, tool, local_iso(day, 9));
    r["ended_at"] = local_iso(day, 9, 30);
    r["enriched_at"] = local_iso(day, 9, 31);
    return r;
}

inline std::string upload_body(const util::Json& records) {
    return util::json_text(util::Json{{"sessions", records}});
}

}  // namespace kestrova::testing
