#include "reporting/dashboard/server.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <memory>
#include <mutex>
#include <set>

#include "http/server.h"
#include "platform/open_url.h"
#include "recording/store.h"
#include "recording/engine_lock.h"
#include "reporting/budget.h"
#include "reporting/metrics.h"
#include "reporting/payload.h"
#include "reporting/range.h"
#include "usage/shared_caches.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::reporting::dashboard {
bool is_loopback_host(const std::string& host) { return util::is_loopback_host(host); }

// The shared loopback server (only this user, slow clients holding nobody up), plus the Host
// check, GET only, and no answer when the payload fails.
class DashboardServer::Http {
public:
    explicit Http(DashboardServer& owner) : owner_(owner), server_(config()) {}

    http::Server& server() { return server_; }

    // Before serving: the Host values this server answers to.
    void allow_port(int port) {
        for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) allowed_hosts_.insert(util::ascii_lower(http::host_port(h, port)));
        allowed_hosts_.insert(util::ascii_lower(http::host_port(owner_.host_, port)));
    }

private:
    http::ServerConfig config() {
        http::ServerConfig c;
        c.routes.screen = [this](const http::Request& req, http::Answer& res) {
            if (!allowed_hosts_.count(util::ascii_lower(req.get_header_value("Host")))) {
                res.status = 403;
                res.set_content("forbidden", "text/plain");
                return true;
            }
            if (req.method != "GET") {
                res.status = 501;
                res.set_content("unsupported method", "text/plain");
                return true;
            }
            return false;
        };
        c.routes.fallback = [this](const http::Request& req, http::Answer& res) { answer(req, res); };
        return c;
    }

    void answer(const http::Request& req, http::Answer& res) {
        if (req.path == "/") {
            res.set_content(std::string(page_html()), "text/html; charset=utf-8");
        } else if (req.path == "/favicon.svg" || req.path == "/favicon.ico") {
            res.set_content(std::string(icon_svg()), "image/svg+xml");
        } else if (req.path == "/api/sessions") {
            const std::string date = req.query_value("date");
            const auto day = date.empty() ? util::today_local() : util::Day::parse(date);
            std::string bad;
            const auto window = row_window(req, bad);
            if (!window) {
                res.status = 400;
                res.set_content(bad, "text/plain");
                return;
            }
            try {
                std::string body;
                if (day) {
                    body = day_text(*day, *window);
                } else {
                    auto payload = empty_payload(date);
                    payload.sessions_total = 0;
                    body = payload.text();
                }
                const bool big = body.size() > (1U << 20);
                res.set_content(std::move(body), "application/json");
                // A big day's rows are freed by now: hand their memory back rather than keep a
                // day's worth of heap for good.
                if (big) ::malloc_trim(0);
            } catch (const std::exception& e) {
                util::log::error("dashboard", std::string("cannot build the day's report: ") + e.what());
                res.drop();
            }
        } else if (req.path == "/api/range") {
            answer_range(req, res);
        } else if (req.path == "/api/budget") {
            try {
                recording::Store store(owner_.db_path_);
                util::Json lines = util::Json::array();
                const auto& s = owner_.ctx_.settings;
                if (s.BUDGET_DAILY || s.BUDGET_MONTHLY) {
                    const util::Day today = util::today_local();
                    const auto figure = build_payload(owner_.ctx_, store, today).headline();
                    for (const auto& l : budget_lines(s, store, today, figure))
                        lines.push_back(l.to_json());
                }
                res.set_content(util::json_text(util::Json{{"budgets", std::move(lines)}}), "application/json");
            } catch (const std::exception& e) {
                util::log::error("dashboard", std::string("cannot read the budgets: ") + e.what());
                res.drop();
            }
        } else if (req.path == "/metrics") {
            try {
                recording::Store store(owner_.db_path_);
                const AgentState state{.detection_running = recording::monitor_lock_held(owner_.db_path_)};
                res.set_content(metrics_text(store, state, owner_.ctx_.detectors_by_tool), "text/plain; version=0.0.4; charset=utf-8");
            } catch (const std::exception& e) {
                util::log::error("dashboard", std::string("cannot read the metrics: ") + e.what());
                res.drop();
            }
        } else {
            res.status = 404;
            res.set_content("not found", "text/plain");
        }
    }

    // The listed rows a page asks for: the last ROWS_PER_PAGE unless `offset`, `limit` or rows=all
    // say otherwise; `q` and `tool` are the page's row filter. nullopt, with `bad` saying
    // why, for a count that is no whole number.
    static std::optional<RowWindow> row_window(const http::Request& req, std::string& bad) {
        RowWindow w;
        auto count = [&](const char* name, std::size_t& out) {
            const std::string v = req.query_value(name);
            if (v.empty()) return true;
            if (v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
                bad = std::string(name) + " must be a whole number, not '" + util::escape_controls(v) + "'";
                return false;
            }
            out = std::stoul(v);
            return true;
        };
        std::size_t limit = ROWS_PER_PAGE, offset = 0;
        if (!count("offset", offset) || !count("limit", limit)) return std::nullopt;
        if (!req.query_value("offset").empty()) w.offset = offset;
        w.limit = req.query_value("rows") == "all" ? std::nullopt : std::optional<std::size_t>(limit);
        w.words = req.query_value("q");
        w.tool = req.query_value("tool");
        return w;
    }

    // A bad range is the asker's fault and says why; a store that fails is ours and answers nothing.
    void answer_range(const http::Request& req, http::Answer& res) {
        const auto asked = parse_range(req.query_value("from"), req.query_value("to"));
        if (!asked.range) {
            res.status = 400;
            res.set_content(asked.error, "text/plain");
            return;
        }
        try {
            recording::Store store(owner_.db_path_);
            const auto report = range_report(owner_.ctx_, store, asked.range->from, asked.range->to);
            res.set_content(util::json_text(report.to_json()), "application/json");
        } catch (const std::exception& e) {
            util::log::error("dashboard", std::string("cannot build the range's report: ") + e.what());
            res.drop();
        }
    }

    // What a day's answer is made of, short of the clock: the database, the watched log folders,
    // the prices, the day asked for and today.
    std::string day_state(util::Day day) const {
        std::string out = day.text() + "|" + util::today_local().text() + "|";
        for (const auto& f : {owner_.db_path_, owner_.db_path_ + "-wal"}) {
            struct stat st {};
            if (::stat(f.c_str(), &st) != 0) out += "-;";
            else out += std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + ";";
        }
        // Without the program's usage services every answer runs the tools, and none is kept.
        if (auto* usage = owner_.ctx_.usage_services) out += std::to_string(usage->watch().generation());
        return out + "|" + usage::prices_stamp(owner_.ctx_.settings);
    }

    // The day's JSON. A day with no open row and no first sweep running is the same text while
    // its state is, for up to a minute (what the state cannot see: a tool whose logs are not
    // watched); today's plan limits, which move with the clock, are worked out for every answer.
    std::string day_text(util::Day day, const RowWindow& window) {
        using Clock = std::chrono::steady_clock;
        const bool today = day == util::today_local();
        // The rows asked for are part of what the text is.
        const std::string asked = "|" + std::to_string(window.offset.value_or(0)) + "," +
                                  (window.limit ? std::to_string(*window.limit) : "all") + "," + window.words + "\x1f" + window.tool;
        const std::string state = day_state(day) + asked;
        std::shared_ptr<const Memo> kept;
        {
            std::lock_guard lock(memo_mutex_);
            if (memo_ && memo_->state == state && Clock::now() - memo_->made < std::chrono::seconds(60)) kept = memo_;
        }
        if (kept) {
            if (!today) return kept->head;
            recording::Store store(owner_.db_path_);
            return kept->head + util::json_text(limits_json(store, &owner_.ctx_.settings)) + kept->tail;
        }
        const auto made = Clock::now();
        recording::Store store(owner_.db_path_);  // closed on every path
        auto payload = build_payload(owner_.ctx_, store, day, false, {}, true, window);
        // A big day is not kept: its text would stay in memory for good, twice over while kept.
        if (payload.sessions.size() > MAX_KEPT_ROWS) {
            if (today) payload.limits = limits_json(store, &owner_.ctx_.settings);
            return payload.text();
        }
        // The limits go where this stands in the text.
        static const std::string PLACE = "\x01limits\x01";
        if (today) payload.limits = util::Json(PLACE);
        auto memo = std::make_shared<Memo>();
        memo->head = payload.text();
        if (today) {
            const std::string placed = util::json_text(util::Json(PLACE));
            const auto at = memo->head.rfind(placed);
            if (at == std::string::npos) throw std::logic_error("the limits' place is missing from the day's text");
            memo->tail = memo->head.substr(at + placed.size());
            memo->head.resize(at);
        }
        std::string body = memo->head + (today ? util::json_text(limits_json(store, &owner_.ctx_.settings)) : "") + memo->tail;
        // Open rows outside the rows sent count too.
        const bool open = std::any_of(payload.sessions.begin(), payload.sessions.end(),
                                      [](const ReportRow& r) { return r.is_live || !r.ended_at; }) ||
                          std::any_of(payload.per_tool.begin(), payload.per_tool.end(),
                                      [](const auto& t) { return t.second.ongoing > 0; });
        // Taken again after the build: what the build itself read (a first look at a folder) is
        // not a change, but a change while it ran is.
        if (owner_.ctx_.usage_services && !open && !payload.reading_logs && day_state(day) + asked == state) {
            memo->state = state;
            memo->made = made;
            std::lock_guard lock(memo_mutex_);
            memo_ = std::move(memo);
        }
        return body;
    }

    static constexpr std::size_t MAX_KEPT_ROWS = 1000;  // well under a megabyte of text

    struct Memo {
        std::string state;
        std::chrono::steady_clock::time_point made;
        std::string head, tail;  // the day's text before and after today's limits
    };

    DashboardServer& owner_;
    std::mutex memo_mutex_;
    std::shared_ptr<const Memo> memo_;  // memo_mutex_
    std::set<std::string> allowed_hosts_;  // set before serving, read-only after
    http::Server server_;
};

DashboardServer::DashboardServer(const ReportContext& ctx, std::string db_path, std::string host, int port)
    : ctx_(ctx), db_path_(std::move(db_path)), host_(std::move(host)), port_(port), http_(std::make_unique<Http>(*this)) {}

DashboardServer::~DashboardServer() { http_->server().stop(); }

void DashboardServer::bind() {
    if (const auto error = http_->server().bind(host_, port_))
        throw BindError(error, "cannot listen on " + http::host_port(host_, port_));
    bound_port_ = http_->server().port();
    http_->allow_port(bound_port_);
}

std::string DashboardServer::url() const { return "http://" + http::host_port(host_, bound_port_) + "/"; }

void DashboardServer::serve() {
    if (stop_requested_) return;
    http_->server().serve();
}

void DashboardServer::stop() {
    stop_requested_ = true;
    http_->server().stop();
}

void run_dashboard(const ReportContext& ctx, const std::string& db_path, const std::string& host, int port,
                   bool open_browser, std::ostream& out, std::stop_token stop,
                   const std::optional<std::string>& opener_path) {
    DashboardServer server(ctx, db_path, host, port);
    server.bind();
    out << "kestrova: dashboard at " << server.url() << ". Ctrl+C to stop." << std::endl;
    if (open_browser) platform::open_url(server.url(), opener_path);
    {
        std::stop_callback on_stop(stop, [&server] { server.stop(); });
        server.serve();
    }
    if (stop.stop_requested()) out << "\nkestrova: stopping dashboard." << std::endl;
}

}  // namespace kestrova::reporting::dashboard
