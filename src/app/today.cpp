#include "app/today.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <vector>

#include "recording/store.h"
#include "reporting/budget.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::app {
namespace {

using fold::money_at;


const char* BOLD = "\x1b[1m";
const char* DIM = "\x1b[2m";
const char* BLUE = "\x1b[34m";
const char* GREEN = "\x1b[32m";
const char* RESET = "\x1b[0m";
const char* HIDDEN_REASONS = "no usage, lost, duplicate or too short";

// The folder's own name: "/home/u/proj" -> "proj".
std::optional<std::string> folder_name(const std::optional<std::string>& repo) {
    if (!repo) return repo;
    std::string r = *repo;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    auto slash = r.rfind('/');
    return slash == std::string::npos || r.size() == 1 ? r : r.substr(slash + 1);
}

// Model names without what every row repeats: a provider path ("anthropic/") and Anthropic's
// "claude-" ("claude-opus-4-5" -> "opus-4-5"), so the cut falls on what tells them apart.
std::optional<std::string> short_models(const std::optional<std::string>& models) {
    if (!models) return models;
    std::string out;
    std::size_t start = 0;
    while (start <= models->size()) {
        auto end = models->find(',', start);
        if (end == std::string::npos) end = models->size();
        std::string m = models->substr(start, end - start);
        while (!m.empty() && m.front() == ' ') m.erase(0, 1);
        if (auto slash = m.rfind('/'); slash != std::string::npos) m = m.substr(slash + 1);
        if (m.starts_with("claude-") && m.size() > 7) m = m.substr(7);
        if (!m.empty()) out += (out.empty() ? "" : ",") + m;
        start = end + 1;
    }
    return out;
}

std::string or_dash(const std::optional<std::string>& s) { return s && !s->empty() ? *s : "-"; }

std::string paint(bool colour, const char* code, const std::string& s) {
    return colour ? std::string(code) + s + RESET : s;
}

}  // namespace

// Display width: UTF-8 continuation bytes take no column.
std::size_t display_columns(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Cut to `width` columns, "~" marking a cut; whole UTF-8 characters only.
std::string fit_columns(const std::string& s, std::size_t width) {
    if (display_columns(s) <= width) return s;
    if (width == 0) return "";
    std::string out;
    std::size_t used = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            if (used + 1 == width) break;
            ++used;
        }
        out += s[i];
    }
    return out + "~";
}

std::string pad_columns(const std::string& s, std::size_t width, bool right) {
    std::string fill(width > display_columns(s) ? width - display_columns(s) : 0, ' ');
    return right ? fill + s : s + fill;
}


std::string format_duration(const std::optional<double>& seconds) {
    if (!seconds) return "ongoing";
    auto whole = static_cast<long long>(std::trunc(*seconds));
    long long h = whole / 3600, m = (whole % 3600) / 60, s = whole % 60;
    if (h >= 1) return std::to_string(h) + "h" + std::to_string(m) + "m";
    if (m >= 1) return std::to_string(m) + "m" + std::to_string(s) + "s";
    return std::to_string(s) + "s";
}

std::string format_count(std::int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

bool user_priced(const reporting::ReportRow& r) {
    return r.priced_by && r.priced_by->find(" + ") != std::string::npos;
}

bool from_telemetry(const reporting::ReportRow& r) { return r.priced_by == "telemetry"; }

std::string price_mark(const reporting::ReportRow& r) {
    return user_priced(r) ? "*" : from_telemetry(r) ? "^" : "";
}

std::string format_cost_cell(const reporting::ReportRow& r) {
    std::string prefix = r.is_live ? "~" : "";
    if (r.unpriced_models.empty()) return prefix + format_money(r.cost_usd) + price_mark(r);
    // Tokens without a price are never shown as free.
    if (!r.cost_usd || *r.cost_usd <= 0) return "unpriced";
    return prefix + format_money(r.cost_usd) + " + unpriced";
}

std::string render_today(const reporting::DashboardPayload& p, bool colour, std::size_t width) {
    std::ostringstream out;
    const auto& t = p.totals;
    out << paint(colour, BOLD, "Kestrova - " + p.date) << "\n";
    // The day's one figure, worded as the status line, the tray, the page and the alerts word it.
    out << "  " << (p.totals.headline.empty() ? reporting::headline_text(p.headline(), p.date) : p.totals.headline)
        << "\n\n";
    // Largest first; equal amounts keep the payload's order.
    std::vector<std::pair<std::string, double>> amounts;
    std::set<std::string> unpriced;
    for (const auto& [tool, s] : p.per_tool) {
        amounts.emplace_back(tool, s.cli_cost + s.desktop_cost);
        if (s.unpriced) unpriced.insert(tool);
    }
    std::stable_sort(amounts.begin(), amounts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // The cards and the per-tool list share one precision, so they visibly add up.
    const int places = p.headline().places;
    std::string live = t.live_cost_total != 0 ? "~" + money_at(t.live_cost_total, places) : "-";
    std::vector<std::pair<std::string, std::string>> cards = {
        {"Sessions", std::to_string(t.session_count)},
        {"Cost (final)", money_at(t.total_cost, places) + (t.unpriced_models.empty() ? "" : " + unpriced")},
        {"Cost (live)", live},
        {"Tokens", format_count(t.total_tokens)},
        {"Tools used", std::to_string(t.active_tools)},
    };
    for (const auto& [label, value] : cards) {
        std::string v = label == "Cost (live)" && live != "-" ? paint(colour, BLUE, value) : value;
        out << "  " << paint(colour, DIM, pad_columns(label, 14, false)) << v << "\n";
    }

    out << "\n" << paint(colour, BOLD, "Cost per tool") << "\n";
    if (p.per_tool.empty()) out << "  No sessions yet for this date\n";
    double sum = 0;
    for (const auto& a : amounts) sum += a.second;
    for (const auto& [tool, amount] : amounts) {
        long long share = std::llround(amount / (sum > 0 ? sum : 1) * 100);
        // Tokens without a price are never shown as free.
        const bool marked = unpriced.count(tool) > 0;
        const bool only_unpriced = marked && amount <= 0;
        out << "  " << pad_columns(fit_columns(tool, 28), 28, false)
            << pad_columns(only_unpriced ? "unpriced" : money_at(amount, places), 10, true) << "  "
            << pad_columns(only_unpriced ? "-" : std::to_string(share) + "%", 4, true)
            << (marked && !only_unpriced ? " + unpriced" : "") << "\n";
    }

    out << "\n" << paint(colour, BOLD, "Sessions") << "\n";
    if (p.sessions.empty()) {
        out << "  No sessions recorded for this date\n";
        if (p.hidden_noise_count > 0)
            out << "  " << p.hidden_noise_count << " hidden (" << HIDDEN_REASONS << "; --all lists them)\n";
        return out.str();
    }
    enum Col { Tool, Duration, Repo, Model, Tokens, Cost, Status, Tier, Terminal, N };
    const std::array<const char*, N> headers = {"TOOL", "DURATION", "FOLDER", "MODEL", "TOKENS", "COST", "STATUS", "TIER",
                                                "TERMINAL"};
    const std::array<bool, N> right = {false, true, false, false, true, true, false, false, false};
    std::vector<std::array<std::string, N>> cells;
    for (const auto& r : p.sessions) {
        // "~": the log's first-to-last span, no process's time.
        cells.push_back({r.tool, (r.duration_from_log ? "~" : "") + format_duration(r.duration_seconds),
                         or_dash(folder_name(r.repo)),
                         or_dash(short_models(r.model)),
                         r.tokens_total ? format_count(*r.tokens_total) : "-",
                         format_cost_cell(r), r.display_status, or_dash(r.tier),
                         r.source == "log" ? std::string("log") : r.terminal.value_or("")});
    }
    std::array<std::size_t, N> w{};
    for (int c = 0; c < N; ++c) {
        w[c] = display_columns(headers[c]);
        for (const auto& row : cells) w[c] = std::max(w[c], display_columns(row[c]));
        // A column with nothing in any row keeps no room.
        if (std::all_of(cells.begin(), cells.end(), [&](const auto& row) { return row[c].empty() || row[c] == "-"; }))
            w[c] = 0;
    }
    // Two spaces of indent and two between columns.
    auto total = [&] {
        std::size_t sum = 2;
        for (int c = 0; c < N; ++c)
            if (w[c]) sum += w[c] + 2;
        return sum - 2;
    };
    // The folder and the model give way first, down to a floor each, then the tool, the terminal
    // and the tier; last the terminal and then the folder go.
    const std::array<std::pair<Col, std::size_t>, 8> give_way = {
        {{Repo, 10}, {Model, 10}, {Tool, 12}, {Terminal, 7}, {Tier, 12}, {Model, 8}, {Terminal, 0}, {Repo, 0}}};
    for (const auto& [col, floor] : give_way) {
        if (total() <= width) break;
        std::size_t over = total() - width;
        std::size_t room = w[col] > floor ? w[col] - floor : 0;
        // A column cut to almost nothing is dropped whole (with its separator) instead.
        w[col] = floor == 0 && room < over + 6 ? 0 : w[col] - std::min(room, over);
    }
    // Two spaces between columns; trailing blanks dropped.
    auto line = [&](const std::array<std::string, N>& row, const reporting::ReportRow* r) {
        std::string text = " ";
        for (int c = 0; c < N; ++c) {
            if (!w[c]) continue;
            std::string cell = pad_columns(fit_columns(row[c], w[c]), w[c], right[c]);
            if (r && c == Status && r->status == "live") cell = paint(colour, BLUE, cell);
            if (r && c == Status && r->display_status.starts_with("closed")) cell = paint(colour, GREEN, cell);
            if (r && c == Cost && r->is_live) cell = paint(colour, BLUE, cell);
            if (!r) cell = paint(colour, DIM, cell);
            text += " " + cell;
            if (c + 1 < N) text += " ";
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text + "\n";
    };
    std::array<std::string, N> head;
    for (int c = 0; c < N; ++c) head[c] = headers[c];
    out << line(head, nullptr);
    for (size_t i = 0; i < cells.size(); ++i) out << line(cells[i], &p.sessions[i]);
    for (const auto& r : p.sessions) {
        if (!user_priced(r)) continue;
        out << "  * priced with your own prices (" << r.priced_by->substr(r.priced_by->find(" + ") + 3) << ")\n";
        break;
    }
    if (std::any_of(p.sessions.begin(), p.sessions.end(), from_telemetry))
        out << "  ^ the assistant's own figures, reported as each request was answered\n";
    if (p.hidden_noise_count > 0)
        out << "  " << p.hidden_noise_count << " hidden (" << HIDDEN_REASONS << "; --all lists them)\n";
    return out.str();
}

std::optional<recording::Store> open_store(const AppContext& ctx, std::ostream& err) {
    const auto& path = ctx.settings.DB_PATH;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ctx.settings.DB_PATH_GIVEN) {
            err << "kestrova: no database at " << path << "\n";
            return std::nullopt;
        }
        // Nothing recorded yet: an empty day, and nothing made on disk by looking.
        return std::optional<recording::Store>(std::in_place, ":memory:");
    }
    try {
        return std::optional<recording::Store>(std::in_place, path);
    } catch (const std::exception& e) {
        err << "kestrova: cannot open the database " << ctx.settings.DB_PATH << ": " << e.what() << "\n";
        return std::nullopt;
    }
}

std::optional<util::Day> command_line_date(std::string_view text) {
    const util::Day today = util::today_local();
    if (text == "today") return today;
    if (text == "yesterday") return today - 1;
    if (text.size() >= 2 && text.size() <= 6 && text.front() == '-' &&
        text.find_first_not_of("0123456789", 1) == std::string_view::npos)
        return today - std::stoi(std::string(text.substr(1)));
    return util::Day::parse(text);
}

std::string bad_date_line(const std::string& command, std::string_view option, std::string_view text) {
    return "kestrova " + command + ": " + std::string(option) + " must be YYYY-MM-DD, today, yesterday or -N (days back), not '" +
           util::escape_controls(text) + "'";
}

int run_today(const AppContext& ctx, const TodayOptions& options, std::ostream& out, std::ostream& err) {
    const util::Day date = options.date.value_or(util::today_local());
    auto store = open_store(ctx, err);
    if (!store) return 1;
    const reporting::ReportContext rctx{ctx.settings, ctx.catalogue.by_tool(), std::nullopt, &ctx.usage};
    auto payload = reporting::build_payload(rctx, *store, date, options.all);
    std::vector<reporting::BudgetLine> budgets;
    if (!options.json && date == util::today_local())
        budgets = reporting::budget_lines(ctx.settings, *store, date, payload.headline());
    store->close();
    if (options.json) {
        out << payload.text() << "\n";
        return 0;
    }
    out << render_today(payload, options.colour);
    if (!budgets.empty()) out << "\n" << reporting::budget_text(budgets) << "\n";
    return 0;
}

}  // namespace kestrova::app
