#include "app/today.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>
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
    std::string prefix = r.is_live && r.cost_usd ? "~" : "";
    if (r.unpriced_models.empty()) return prefix + format_money(r.cost_usd) + price_mark(r);
    // Tokens without a price are never shown as free.
    if (!r.cost_usd || *r.cost_usd <= 0) return "unpriced";
    return prefix + format_money(r.cost_usd) + " + unpriced";
}

// Where a row's figures come from: a process the agent saw, a conversation read from the logs
// alone, or the assistant's own telemetry.
std::string source_of(const reporting::ReportRow& r) {
    if (from_telemetry(r)) return "telemetry";
    return r.source == "log" ? "log" : "process";
}

// A conversation no process was seen for is not "closed": nothing was seen to close.
std::string status_of(const reporting::ReportRow& r) {
    if (r.source == "log" && !r.terminal && r.display_status == "closed") return "from logs";
    return r.display_status;
}

std::string render_today(const reporting::DashboardPayload& p, const Terminal& term, std::string_view home) {
    const bool colour = term.colour;
    // On a terminal paths are written from "~" and models without what every row repeats;
    // piped, every value is whole.
    const bool fitted = term.width.has_value();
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
        // A cost not known yet is not $0.00.
        {"Cost (final)", p.reading_logs ? reporting::headline_money(p.headline())
                                        : money_at(t.total_cost, places) + (t.unpriced_models.empty() ? "" : " + unpriced")},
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
    std::size_t name_width = 12;
    for (const auto& a : amounts) name_width = std::max(name_width, display_columns(a.first));
    if (term.width) name_width = std::min(name_width, *term.width > 30 ? *term.width - 30 : std::size_t{12});
    for (const auto& [tool, amount] : amounts) {
        long long share = std::llround(amount / (sum > 0 ? sum : 1) * 100);
        // Tokens without a price are never shown as free.
        const bool marked = unpriced.count(tool) > 0;
        const bool only_unpriced = marked && amount <= 0;
        out << "  " << pad_columns(cut_end(tool, name_width), name_width, false)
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
    using Cut = Column::Cut;
    enum Col { Tool, Duration, Repo, Model, Tokens, Cost, Status, Source, Tier, Terminal };
    // give_way: the terminal, the tier and the source leave first, then the duration; the
    // model, the repo and the tool are cut (the repo from its start) before they leave.
    Table table({{"TOOL", false, Cut::End, 11, 0},
                 {"DURATION", true, Cut::Never, 0, 5},
                 {"REPO", false, Cut::Path, 14, 3},
                 {"MODEL", false, Cut::End, 10, 4},
                 {"TOKENS", true, Cut::Never, 0, 0},
                 {"COST", true, Cut::Never, 0, 0},
                 {"STATUS", false, Cut::Never, 0, 0},
                 {"SOURCE", false, Cut::Never, 0, 6},
                 {"TIER", false, Cut::Never, 0, 7},
                 {"TERMINAL", false, Cut::Never, 0, 8}});
    for (const auto& r : p.sessions) {
        const auto repo = r.repo && fitted ? std::optional<std::string>(tilde_path(*r.repo, home)) : r.repo;
        // "~": the log's first-to-last span, no process's time.
        table.add_row({r.tool, (r.duration_from_log ? "~" : "") + format_duration(r.duration_seconds), or_dash(repo),
                       or_dash(fitted ? short_models(r.model) : r.model),
                       r.tokens.total ? format_count(*r.tokens.total) : "-", format_cost_cell(r), status_of(r),
                       source_of(r), or_dash(r.tier), or_dash(r.terminal)});
    }
    const auto painter = [&](std::size_t row, std::size_t c, std::string cell) {
        if (!colour) return cell;
        if (row == std::string::npos) return paint(colour, DIM, cell);
        const auto& r = p.sessions[row];
        if (c == Status && r.status == "live") return paint(colour, BLUE, cell);
        if (c == Status && r.display_status.starts_with("closed")) return paint(colour, GREEN, cell);
        if (c == Cost && r.is_live) return paint(colour, BLUE, cell);
        return cell;
    };
    out << table.render(term, 2, painter);
    const auto note = [&](const std::string& text) {
        out << "  " << (term.width ? wrap_text(text, *term.width, 4, 2) : text) << "\n";
    };
    for (const auto& r : p.sessions) {
        if (!user_priced(r)) continue;
        note("* priced with your own prices (" + r.priced_by->substr(r.priced_by->find(" + ") + 3) + ")");
        break;
    }
    if (std::any_of(p.sessions.begin(), p.sessions.end(), from_telemetry))
        note("^ the assistant's own figures, reported as each request was answered");
    if (p.hidden_noise_count > 0)
        note(std::to_string(p.hidden_noise_count) + " hidden (" + HIDDEN_REASONS + "; --all lists them)");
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
    return "kestrova: " + command + " " + std::string(option) +
           " must be YYYY-MM-DD, today, yesterday or -N (days back), not '" + util::escape_controls(text) + "'";
}

namespace {

// One drawing of the day; nullopt after a line on `err` when the database cannot be opened.
std::optional<std::string> today_text(const AppContext& ctx, const TodayOptions& options, const Terminal& term,
                                      std::ostream& err) {
    const util::Day date = options.date.value_or(util::today_local());
    auto store = open_store(ctx, err);
    if (!store) return std::nullopt;
    const reporting::ReportContext rctx{ctx.settings, ctx.catalogue.by_tool(), std::nullopt, &ctx.usage};
    auto payload = reporting::build_payload(rctx, *store, date, options.all, options.filter);
    std::vector<reporting::BudgetLine> budgets;
    if (!options.json && date == util::today_local() && !options.filter.any())
        budgets = reporting::budget_lines(ctx.settings, *store, date, payload.headline());
    store->close();
    if (options.json) return payload.text() + "\n";
    std::string text = render_today(payload, term, ctx.settings.HOME);
    if (!budgets.empty()) text += "\n" + reporting::budget_text(budgets) + "\n";
    return text;
}

}  // namespace

int run_today(const AppContext& ctx, const TodayOptions& options, std::ostream& out, std::ostream& err) {
    if (!options.watch_seconds) {
        auto text = today_text(ctx, options, options.terminal, err);
        if (!text) return 1;
        out << *text;
        return 0;
    }
    const auto period = std::chrono::duration<double>(*options.watch_seconds);
    for (bool first = true;; first = false) {
        // The terminal may have been resized since the last drawing.
        const Terminal term = options.measure ? options.measure() : options.terminal;
        auto text = today_text(ctx, options, term, err);
        if (!text) return 1;
        if (options.in_place) {
            // In place: home, each line cleared to its end, and what the last drawing left below.
            // Within the terminal's height, so the drawing never scrolls what it redraws.
            std::vector<std::string> lines;
            std::size_t start = 0;
            for (std::size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1)
                lines.push_back(text->substr(start, nl - start));
            if (term.height && lines.size() >= *term.height && *term.height > 1) {
                const std::size_t more = lines.size() - (*term.height - 2);
                lines.resize(*term.height - 2);
                lines.push_back("  \u2026 " + std::to_string(more) + " more lines (a taller terminal shows them)");
            }
            std::string frame = "\x1b[H";
            for (const auto& line : lines) frame += line + "\x1b[K\n";
            frame += "\x1b[J";
            if (first) frame = "\x1b[2J" + frame;
            out << frame << std::flush;
        } else {
            out << (first ? "" : "\n") << *text << std::flush;
        }
        std::this_thread::sleep_for(period);
    }
}

}  // namespace kestrova::app
