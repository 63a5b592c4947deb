// Writes sessions into a store for the page's browser tests:
//   kestrova_page_fixture DB_PATH ROWS_JSON_FILE
// ROWS is an array of {"tool", "start", "end" (absent: left open), "meta", "fields"}, or of
// {"ledger": {"slug", "conversation_id", "day", "tool", "repo", "models", "tokens_total", "cost_usd",
// "tokens_input", "tokens_output", "tokens_cache_read", "tokens_cache_creation"}}
// for a conversation-day, or of {"limit": {"tool", "window", "used_percent", "resets_at",
// "observed_at"}} for a plan limit's reading.
#include <fstream>
#include <iostream>

#include "recording/store.h"
#include "util/json_text.h"

using namespace kestrova;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: kestrova_page_fixture DB_PATH ROWS_JSON_FILE\n";
        return 2;
    }
    std::ifstream in(argv[2]);
    auto rows = util::Json::parse(in);
    recording::Store store(argv[1]);
    std::int64_t pid = 4000;
    for (const auto& r : rows) {
        if (r.contains("ledger")) {
            const auto& l = r["ledger"];
            recording::LedgerRow row;
            row.slug = l.value("slug", "claude");
            row.conversation_id = l["conversation_id"].get<std::string>();
            row.day = l["day"].get<std::string>();
            row.tool = l.value("tool", "Claude Code CLI");
            if (l.contains("repo")) row.repo = l["repo"].get<std::string>();
            if (l.contains("models")) row.models = l["models"].get<std::string>();
            row.tokens.total = l.value("tokens_total", std::int64_t{0});
            row.tokens.input = l.value("tokens_input", std::int64_t{0});
            row.tokens.output = l.value("tokens_output", std::int64_t{0});
            row.tokens.cache_read = l.value("tokens_cache_read", std::int64_t{0});
            row.tokens.cache_creation = l.value("tokens_cache_creation", std::int64_t{0});
            if (l.contains("cost_usd")) row.cost_usd = l["cost_usd"].get<double>();
            store.upsert_ledger({row});
            continue;
        }
        if (r.contains("limit")) {
            const auto& l = r["limit"];
            recording::LimitSnapshot snap;
            snap.tool = l["tool"].get<std::string>();
            snap.window = l["window"].get<std::string>();
            snap.used_percent = l["used_percent"].get<double>();
            if (l.contains("resets_at")) snap.resets_at = l["resets_at"].get<std::int64_t>();
            snap.observed_at = l["observed_at"].get<std::int64_t>();
            store.add_limit_snapshots({snap});
            continue;
        }
        util::Json meta = util::Json::object();
        if (r.contains("meta")) meta = r["meta"];
        meta["pid"] = ++pid;
        auto id = store.open_session(recording::Event(r["tool"].get<std::string>(), recording::EventType::SESSION_STARTED,
                                                      meta.value("source", "cli"), meta, r["start"].get<std::string>()));
        if (r.contains("end")) store.close_session(id, r["end"].get<std::string>());
        recording::Fields fields;
        const util::Json none = util::Json::object();
        for (const auto& [k, v] : (r.contains("fields") ? r["fields"] : none).items()) {
            if (v.is_number_integer())
                fields[k] = v.get<std::int64_t>();
            else if (v.is_number())
                fields[k] = v.get<double>();
            else if (v.is_string())
                fields[k] = v.get<std::string>();
            else
                fields[k] = std::monostate{};
        }
        if (!fields.empty()) store.update_enrichment(id, fields);
    }
    store.close();
    return 0;
}
