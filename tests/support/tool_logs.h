// Logs of the assistants whose files the usage tool reads and we do not, made as the real
// programs make them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "util/json_text.h"
#include "util/time.h"

namespace kestrova::testing {

// Rows are (message id, conversation id, ISO time, scale): each message is an assistant reply of
// 1,000 input and 200 output tokens and $0.01, times the scale.
inline void opencode_messages(const std::string& db_path, const std::vector<std::tuple<std::string, std::string, std::string, int>>& rows) {
    std::filesystem::create_directories(std::filesystem::path(db_path).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS message (id text PRIMARY KEY, session_id text NOT NULL, time_created "
                 "integer NOT NULL, time_updated integer NOT NULL, data text NOT NULL)",
                 nullptr, nullptr, nullptr);
    for (const auto& [id, session, at, scale] : rows) {
        auto when = util::parse_instant(at);
        ASSERT_TRUE(when) << at;
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count();
        util::Json data = {{"role", "assistant"},
                     {"path", {{"cwd", "/p/my.proj"}, {"root", "/p/my.proj"}}},
                     {"cost", 0.01 * scale},
                     {"tokens", {{"total", 1200 * scale}, {"input", 1000 * scale}, {"output", 200 * scale}, {"reasoning", 0},
                                 {"cache", {{"write", 0}, {"read", 0}}}}},
                     {"modelID", "claude-sonnet-4-5"},
                     {"providerID", "anthropic"},
                     {"time", {{"created", ms}, {"completed", ms + 1000}}}};
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO message VALUES (?, ?, ?, ?, ?)", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, session.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, ms);
        sqlite3_bind_int64(st, 4, ms);
        std::string text = data.dump();
        sqlite3_bind_text(st, 5, text.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
}


}  // namespace kestrova::testing

namespace kestrova::testing {

// One Qwen Code reply line as its chat log keeps it (no text beyond a placeholder).
inline util::Json qwen_reply(const std::string& session, const std::string& uuid, const std::string& at,
                             const std::string& cwd, long long prompt, long long output) {
    return {{"uuid", uuid},
            {"parentUuid", nullptr},
            {"sessionId", session},
            {"timestamp", at},
            {"type", "assistant"},
            {"cwd", cwd},
            {"version", "0.24.4"},
            {"model", "gpt-4o"},
            {"message", {{"role", "model"}, {"parts", util::Json::array({{{"text", "ok"}}})}}},
            {"usageMetadata",
             {{"promptTokenCount", prompt}, {"candidatesTokenCount", output}, {"thoughtsTokenCount", 0},
              {"totalTokenCount", prompt + output}, {"cachedContentTokenCount", 0}}}};
}

}  // namespace kestrova::testing
