// One day's usage, gathered once for every view of it: the stored rows, the live figures of the
// running sessions, the per-conversation rows, and the day's conversation-days from the ledger
// with the rows that carry them. Money comes from the ledger: a row linked to a conversation-day
// shows that day's figures, and a conversation-day no row carries becomes a row of its own, so a
// day's total is the sum of its ledger rows (each once) plus the live figures of running sessions.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "recording/store.h"
#include "reporting/conversations.h"
#include "reporting/daily_rows.h"

namespace kestrova::reporting {

struct DayParts {
    std::vector<recording::SessionRow> rows;  // every stored row of the day, noise included, oldest first
    LiveMap live;
    ConversationRows conversations;           // Codex, one row per chat
    std::vector<recording::LedgerRow> ledger;  // the day's conversation-days
    // Stored row id to the conversation-day whose figures it shows (closed rows only).
    std::map<std::int64_t, std::size_t> ledger_of;
    std::vector<std::size_t> unlinked;  // conversation-days no row carries, in ledger order
    // Running sessions whose live figures are their conversations' telemetry (no tool run).
    std::set<std::int64_t> telemetry_live;
};

// `open_rows` is the store's open rows (any day). A failed live overlay or conversation listing
// costs only those parts, as in the views that existed before the ledger.
DayParts gather_day(const ReportContext& ctx, recording::Store& store, util::Day day,
                    const std::vector<recording::SessionRow>& open_rows);

// The row's figures (tokens, cost, models, unpriced models) replaced by the conversation-day's.
void apply_ledger(ReportRow& row, const recording::LedgerRow& ledger);

// A row for a conversation-day that no session carries: source "log", status "matched". With
// `ran`, the process that ran it, it takes that process's terminal, command and life; without, its
// duration is the log's first-to-last span (duration_from_log).
ReportRow ledger_report_row(const recording::LedgerRow& ledger, const detection::DetectorMap& detectors_by_tool,
                            const recording::SessionRow* ran = nullptr);
// The process's terminal, command, branch and life on a conversation's row.
void take_identity(ReportRow& row, const recording::SessionRow& ran);

// The display rows of the day before grouping: process rows (live or ledger figures applied; the
// rows of tools shown per conversation left out), then conversation rows, then the rows of
// conversation-days no session carries.
std::vector<ReportRow> day_rows(const ReportContext& ctx, const DayParts& parts);

}  // namespace kestrova::reporting
