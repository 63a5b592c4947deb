#include "server/pages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "util/text.h"

namespace kestrova::server::pages {

namespace {

constexpr const char* STYLE = R"css(
:root{--bg:#ffffff;--card:#f2f7f9;--card-2:#edf3f6;--border:#dde5ea;--border-soft:#e2eaef;--border-hover-input:#c9d6df;
--border-hover-card:#b9cbd6;--text:#12232e;--text-dim:#5a6b78;--text-faint:#6b7c8a;--accent:#0058ab;--accent-2:#009da1;
--green:#00767a;--amber:#e8833a;--h1-shine:#4a5f70;--grad:linear-gradient(135deg,var(--accent),var(--accent-2));
--c0:#0058ab;--c1:#ce6d22;--c2:#009da1;--c3:#b93a34;--c4:#6c63c4;--c5:#3f8c46;--c6:#a44e8f}
@media (prefers-color-scheme:dark){:root{--bg:#0b1620;--card:#12212e;--card-2:#1b2e3d;--border:#24394b;--border-soft:#1b2e3d;
--border-hover-input:#35516a;--border-hover-card:#2e4761;--text:#e8eef3;--text-dim:#a9bcc9;--text-faint:#8195a3;--accent:#4d9be0;
--accent-2:#3fbfc3;--green:#35bfa4;--amber:#f0994f;--h1-shine:#c9dcea;--c0:#3e90dc;--c1:#c6752a;--c2:#00a6ab;--c3:#d95c57;
--c4:#8b7fdb;--c5:#4c9e52;--c6:#bc69a9}}
*{box-sizing:border-box}
body{margin:0;padding:40px;background:var(--bg);color:var(--text);
font-family:-apple-system,BlinkMacSystemFont,"SF Pro Text","Segoe UI",sans-serif;
background-image:radial-gradient(560px circle at 12% -10%,color-mix(in srgb,var(--accent) 10%,transparent),transparent),
radial-gradient(480px circle at 90% 0,color-mix(in srgb,var(--accent-2) 8%,transparent),transparent);background-repeat:no-repeat}
.wrap{max-width:1180px;margin:0 auto}
header{display:flex;flex-wrap:wrap;align-items:center;justify-content:space-between;gap:14px;margin-bottom:28px}
.brand{display:flex;align-items:center;gap:12px}
.mark{width:34px;height:34px;border-radius:9px;background:var(--grad);box-shadow:0 4px 14px color-mix(in srgb,var(--accent) 35%,transparent);
display:flex;align-items:center;justify-content:center}
h1{font-size:21px;font-weight:650;margin:0;background:linear-gradient(90deg,var(--text),var(--h1-shine));-webkit-background-clip:text;
background-clip:text;color:transparent}
.sub{font-size:12.5px;color:var(--text-dim)}
nav{display:flex;flex-wrap:wrap;align-items:center;gap:12px;font-size:13px}
nav a{color:var(--text-dim);text-decoration:none}nav a:hover{color:var(--accent)}
input,button{font:inherit;font-size:13px;padding:8px 12px;border-radius:8px;border:1px solid var(--border);background:var(--card);color:var(--text)}
input:hover,input:focus{border-color:var(--border-hover-input);outline:none}
button{cursor:pointer}button.primary{background:var(--accent);border-color:var(--accent);color:#fff}
form.inline{display:inline}
.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(170px,1fr));gap:14px;margin-bottom:22px}
.card{border:1px solid var(--border);border-radius:12px;padding:18px;background:linear-gradient(180deg,var(--card-2),var(--card));transition:transform .15s}
.card:hover{transform:translateY(-2px);border-color:var(--border-hover-card)}
.label{font-size:11.5px;text-transform:uppercase;font-weight:600;color:var(--text-dim)}
.value{font-size:25px;font-weight:650;font-variant-numeric:tabular-nums;margin-top:6px}
.value.live{color:var(--accent)}
section{border:1px solid var(--border);border-radius:14px;padding:20px;background:var(--card);margin-bottom:18px}
h2{font-size:12.5px;text-transform:uppercase;font-weight:650;color:var(--text-dim);margin:0 0 14px}
.bar-row{display:flex;align-items:center;gap:10px;margin-bottom:14px}
.swatch{width:8px;height:8px;border-radius:50%;display:inline-block;flex:none}
.name{width:150px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;font-size:13px}
.track{flex:1;height:16px;border-radius:5px;background:var(--border-soft);overflow:hidden}
.bar{height:100%;border-radius:5px}
.amount{width:100px;text-align:right;font-size:12.5px;color:var(--text-dim);white-space:nowrap}.amount b{color:var(--text)}
.scroll{overflow-x:auto}
table{width:100%;min-width:760px;border-collapse:collapse;font-size:13px}
table.short{min-width:0}
th{font-size:11px;text-transform:uppercase;text-align:left;color:var(--text-faint);border-bottom:1px solid var(--border);padding:11px 10px;
position:sticky;top:0;background:var(--card)}
td{padding:11px 10px;border-bottom:1px solid var(--border-soft);white-space:nowrap}
tr:hover td{background:color-mix(in srgb,var(--text) 3%,transparent)}
td.num,th.num{text-align:right;font-variant-numeric:tabular-nums}
td.repo{max-width:260px;overflow:hidden;text-overflow:ellipsis;color:var(--text-dim)}
.badge{display:inline-flex;align-items:center;gap:5px;border-radius:999px;padding:2px 8px;font-size:11px;font-weight:600;
color:var(--text-dim);background:color-mix(in srgb,var(--text-dim) 14%,transparent)}
.badge::before{content:"";width:5px;height:5px;border-radius:50%;background:var(--text-faint)}
.badge.live{color:var(--accent);background:color-mix(in srgb,var(--accent) 14%,transparent)}.badge.live::before{background:var(--accent)}
.badge.closed{color:var(--green);background:color-mix(in srgb,var(--green) 14%,transparent)}.badge.closed::before{background:var(--green)}
.pill{display:inline-flex;align-items:center;gap:5px;border-radius:999px;padding:2px 8px;font-size:10.5px;color:var(--amber);
background:color-mix(in srgb,var(--amber) 12%,transparent)}
.empty{color:var(--text-faint);text-align:center;font-size:13px;padding:34px 0}
footer{color:var(--text-faint);text-align:center;font-size:11.5px;margin-top:24px}
.box{max-width:420px;margin:60px auto}.box form{display:flex;flex-direction:column;gap:10px}
.error{color:var(--amber);font-size:13px}.notice{font-size:14px}
)css";

constexpr const char* BOLT =
    R"(<svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="#fff" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"><path d="M13 2 4 14h7l-1 8 9-12h-7z"/></svg>)";

std::string layout(const std::string& title, const std::string& subtitle, const std::string& nav_html,
                    const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
           html(title) + "</title><style>" + STYLE + "</style></head><body><div class=\"wrap\"><header><div class=\"brand\"><div class=\"mark\">" +
           BOLT + "</div><div><h1>Kestrova</h1><div class=\"sub\">" + html(subtitle) + "</div></div></div>" + nav_html +
           "</header>" + body + "</div></body></html>\n";
}

std::string hidden(const std::string& name, const std::string& value) {
    return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + html(value) + "\">";
}

std::string nav_html(const Nav& nav) {
    std::string out = "<nav><a href=\"/dashboard\">Dashboard</a><a href=\"/devices\">Devices</a>";
    if (nav.admin) out += "<a href=\"/team\">Team</a>";
    out += "<span class=\"sub\">" + html(nav.email) + "</span><form class=\"inline\" method=\"post\" action=\"/signout\">" +
           hidden("csrf", nav.csrf) + "<button type=\"submit\">Sign out</button></form></nav>";
    return out;
}

std::string date_form(const std::string& action, const std::string& day) {
    return "<form class=\"inline\" method=\"get\" action=\"" + action + "\"><input type=\"date\" name=\"date\" value=\"" +
           html(day) + "\"> <button type=\"submit\">Show</button></form>";
}

std::string card(const std::string& label, const std::string& value, bool live = false) {
    return "<div class=\"card\"><div class=\"label\">" + html(label) + "</div><div class=\"value" + (live ? " live" : "") +
           "\" data-card=\"" + html(label) + "\">" + html(value) + "</div></div>";
}

std::string cards(const Totals& t) {
    return "<div class=\"cards\">" + card("Sessions", std::to_string(t.session_count)) + card("Cost (final)", money(t.total_cost)) +
           card("Cost (live)", t.live_cost_total != 0 ? "~" + money(t.live_cost_total) : "-", t.live_cost_total != 0) +
           card("Tokens", tokens(t.total_tokens)) + card("Tools active", std::to_string(t.active_tools)) + "</div>";
}

std::string chart(const std::string& title, std::vector<std::pair<std::string, Bucket>> buckets, bool coloured) {
    std::string out = "<section><h2>" + html(title) + "</h2>";
    if (buckets.empty()) return out + "<div class=\"empty\">No sessions yet for this date</div></section>";
    std::stable_sort(buckets.begin(), buckets.end(), [](const auto& a, const auto& b) { return a.second.cost > b.second.cost; });
    double sum = 0, top = 1;
    for (const auto& b : buckets) {
        sum += b.second.cost;
        top = std::max(top, b.second.cost);
    }
    if (sum == 0) sum = 1;
    for (const auto& [name, b] : buckets) {
        const std::string colour = coloured ? "var(--c" + std::to_string(tool_colour_index(name)) + ")" : "var(--accent)";
        char width[32], share[32];
        std::snprintf(width, sizeof width, "%.1f%%", b.cost / top * 100.0);
        std::snprintf(share, sizeof share, "%.0f%%", b.cost / sum * 100.0);
        out += "<div class=\"bar-row\"><span class=\"swatch\" style=\"background:" + colour + "\"></span><span class=\"name\" title=\"" +
               html(name) + "\">" + html(name) + "</span><div class=\"track\"><div class=\"bar\" style=\"width:" + width +
               ";background:" + colour + "\"></div></div><span class=\"amount\"><b>" + html(money(b.cost)) + "</b> &middot; " + share +
               "</span></div>";
    }
    return out + "</section>";
}

std::string badge(const DayRow& r) {
    std::string cls = r.display_status == "live" ? " live" : r.display_status.starts_with("closed") ? " closed" : "";
    return "<span class=\"badge" + cls + "\">" + html(r.display_status) + "</span>";
}

// A page of the day's rows (SESSIONS_PER_PAGE at a time, `page` from 0), with links to the
// neighbouring pages of `path`, so a day of tens of thousands of sessions stays a small page.
std::string sessions_table(const std::vector<DayRow>& all_rows, bool with_account, const std::string& path,
                           const std::string& day, std::size_t page) {
    std::string out = "<section><h2>Sessions</h2>";
    if (all_rows.empty()) return out + "<div class=\"empty\">No sessions recorded for this date</div></section>";
    const std::size_t pages = (all_rows.size() + SESSIONS_PER_PAGE - 1) / SESSIONS_PER_PAGE;
    page = std::min(page, pages - 1);
    const std::size_t first = page * SESSIONS_PER_PAGE, last = std::min(all_rows.size(), first + SESSIONS_PER_PAGE);
    const std::vector<DayRow> rows(all_rows.begin() + static_cast<std::ptrdiff_t>(first),
                                   all_rows.begin() + static_cast<std::ptrdiff_t>(last));
    if (pages > 1) {
        auto link = [&](std::size_t p, const char* text) {
            return "<a href=\"" + html(path) + "?date=" + html(day) + "&amp;page=" + std::to_string(p + 1) + "\">" + text + "</a>";
        };
        out += "<p class=\"sub\" id=\"pager\">Sessions " + std::to_string(first + 1) + "\u2013" + std::to_string(last) + " of " +
               std::to_string(all_rows.size()) + (page > 0 ? " \u00b7 " + link(page - 1, "\u2039 Previous") : "") +
               (page + 1 < pages ? " \u00b7 " + link(page + 1, "Next \u203a") : "") + "</p>";
    }
    out += "<div class=\"scroll\"><table><thead><tr>";
    if (with_account) out += "<th>Account</th>";
    out += "<th>Tool</th><th>Device</th><th>Duration</th><th>Repo</th><th>Model</th><th class=\"num\">Tokens</th>"
           "<th class=\"num\">Cost</th><th>Status</th><th>Tier</th><th>Terminal</th></tr></thead><tbody>";
    for (const auto& r : rows) {
        out += "<tr>";
        if (with_account) out += "<td>" + html(r.account_email) + "</td>";
        const std::string repo = r.repo.value_or("");
        out += "<td><span class=\"swatch\" style=\"background:var(--c" + std::to_string(tool_colour_index(r.tool)) + ")\"></span> " +
               html(r.tool) + "</td><td>" + html(r.device_name) + "</td><td>" + html(duration(r.duration_seconds)) +
               "</td><td class=\"repo\" title=\"" + html(repo) + "\">" + html(repo.empty() ? "-" : repo) + "</td><td>" +
               html(r.model && !r.model->empty() ? *r.model : "-") + "</td><td class=\"num\">" + html(tokens(r.tokens_total)) +
               "</td><td class=\"num\">" + html((r.is_live ? "~" : "") + money(r.cost_usd)) + "</td><td>" + badge(r) + "</td><td>" +
               html(r.tier && !r.tier->empty() ? *r.tier : "-") + "</td><td>" +
               (r.terminal == std::optional<std::string>("desktop") ? "<span class=\"pill\">desktop</span>" : html(r.terminal.value_or(""))) +
               "</td></tr>";
    }
    return out + "</tbody></table></div></section>";
}

}  // namespace

std::string html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : util::sanitize_utf8(text)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string duration(std::optional<double> seconds) {
    if (!seconds) return "ongoing";
    const auto s = static_cast<long long>(std::trunc(std::max(0.0, *seconds)));
    const long long h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
    if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m";
    if (m > 0) return std::to_string(m) + "m" + std::to_string(sec) + "s";
    return std::to_string(sec) + "s";
}

std::string tokens(std::optional<std::int64_t> v) {
    if (!v) return "-";
    std::string digits = std::to_string(*v < 0 ? -*v : *v), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return *v < 0 ? "-" + out : out;
}

int tool_colour_index(std::string_view name) {
    std::uint32_t h = 0;
    std::size_t pos = 0;
    while (pos < name.size()) {
        char32_t cp = 0;
        if (!util::decode_utf8(name, pos, cp)) cp = 0xFFFD;  // decode_utf8 moves past the bad byte
        if (cp > 0xFFFF) {
            const char32_t v = cp - 0x10000;
            h = h * 31u + static_cast<std::uint32_t>(0xD800 + (v >> 10));
            h = h * 31u + static_cast<std::uint32_t>(0xDC00 + (v & 0x3FF));
        } else {
            h = h * 31u + static_cast<std::uint32_t>(cp);
        }
    }
    return static_cast<int>(h % 7u);
}

std::string message_page(const std::string& title, const std::string& message, const std::string& form_html) {
    return layout(title, "Team usage", "", "<section class=\"box\"><h2>" + html(title) + "</h2><p>" + html(message) + "</p>" + form_html + "</section>");
}

std::string sign_in_page(const SignInForm& f) {
    const std::string title = f.signup ? "Create an account" : "Sign in";
    std::string body = "<section class=\"box\"><h2>" + html(title) + "</h2>";
    if (!f.pair.empty()) body += "<p class=\"sub\">Sign in to connect this machine to your account.</p>";
    if (!f.pair.empty() && f.pair_unconfirmed)
        body += "<p class=\"error\" id=\"unconfirmed\" role=\"alert\"><strong>Warning:</strong> this site cannot confirm which "
                "computer opened this link. Signing in connects it to your account: do so only if you started the pairing "
                "on your own computer just now.</p>";
    if (!f.notice.empty()) body += "<p id=\"notice\" class=\"notice\" role=\"status\">" + html(f.notice) + "</p>";
    if (!f.error.empty()) body += "<p class=\"error\" role=\"alert\">" + html(f.error) + "</p>";
    body += "<form method=\"post\" action=\"" + std::string(f.signup ? "/signup" : "/signin") + "\">" + hidden("csrf", f.csrf);
    if (!f.pair.empty()) body += hidden("pair", f.pair) + hidden("platform", f.platform);
    body += "<input type=\"email\" name=\"email\" placeholder=\"Email\" required autocomplete=\"username\" value=\"" + html(f.email) +
            "\"><input type=\"password\" name=\"password\" placeholder=\"Password\" required autocomplete=\"" +
            (f.signup ? "new-password\" minlength=\"8" : "current-password") + "\"><button class=\"primary\" type=\"submit\">" +
            html(title) + "</button></form>";
    if (f.signup_enabled) {
        std::string query = f.pair.empty() ? "" : "?pair=" + html(f.pair) + "&amp;platform=" + html(f.platform);
        body += f.signup ? "<p class=\"sub\"><a href=\"/signin" + query + "\">I have an account</a></p>"
                         : "<p class=\"sub\"><a href=\"/signup" + query + "\">Create an account</a></p>";
    }
    body += "</section>";
    return layout(title, "Team usage", "", body);
}

std::string confirm_pair_page(const Nav& nav, const std::string& pair, const std::string& platform, PairCheck check,
                              const std::string& error) {
    std::string form = "<form method=\"post\" action=\"/pair\">" + hidden("csrf", nav.csrf) + hidden("pair", pair) +
                       hidden("platform", platform);
    std::string intro;
    if (check == PairCheck::Code) {
        // Whoever else saw the link cannot see the code: it is only on the computer that opened it.
        intro = "<p>Your computer shows a code of eight letters and digits (in the terminal or in its menu). Type it here "
                "to connect that " + html(platform) + " machine to " + html(nav.email) + ".</p>";
        form += "<label for=\"code\">Code shown on your computer</label><input id=\"code\" name=\"code\" type=\"text\" "
                "autocomplete=\"off\" autocapitalize=\"characters\" spellcheck=\"false\" maxlength=\"32\" "
                "placeholder=\"ABCD-EFGH\" required>";
    } else {
        intro = "<p>Connect a " + html(platform) + " machine to " + html(nav.email) + "? It will upload its usage to this account.</p>"
                "<p class=\"error\" id=\"unconfirmed\" role=\"alert\"><strong>Warning:</strong> this site cannot confirm which "
                "computer opened this link (its Kestrova is too old to show a code). Anyone who saw the link could have "
                "sent it. Connect only if you started the pairing on your own computer just now; otherwise update "
                "Kestrova there and pair again.</p>";
    }
    if (!error.empty()) intro += "<p class=\"error\" id=\"code-error\" role=\"alert\">" + html(error) + "</p>";
    form += "<button class=\"primary\" type=\"submit\">Connect this machine</button></form>";
    return layout("Connect this machine", "Team usage", nav_html(nav),
                  "<section class=\"box\"><h2>Connect this machine</h2>" + intro + form + "</section>");
}

std::string connected_page(const Nav& nav, const std::string& platform) {
    return layout("Connected", "Team usage", nav_html(nav),
                  "<section class=\"box\"><h2>Connected</h2><p id=\"connected\">This machine is now connected.</p><p class=\"sub\">"
                  "The " + html(platform) + " machine uploads its usage every two minutes. <a href=\"/dashboard\">Open the dashboard</a></p></section>");
}

std::string dashboard_page(const Nav& nav, const std::string& day, const DayView& view, std::size_t page) {
    std::string body = "<div style=\"margin-bottom:18px\">" + date_form("/dashboard", day) + "</div>" + cards(view.totals) +
                       chart("Cost by tool", view.per_tool, true) + chart("Cost by device", view.per_device, false) +
                       sessions_table(view.rows, false, "/dashboard", day, page) + "<footer>Every conversation counted once per device, at its latest figures</footer>";
    return layout("Kestrova", "AI usage \u2014 all your machines", nav_html(nav), body);
}

std::string devices_page(const Nav& nav, const std::vector<Device>& devices) {
    std::string body = "<section><h2>Devices</h2>";
    if (devices.empty()) {
        body += "<div class=\"empty\">No machine is connected yet. Run kestrova account pair on a machine to connect it.</div>";
    } else {
        body += "<div class=\"scroll\"><table><thead><tr><th>Device</th><th>Platform</th><th>First upload</th><th>Last upload</th>"
                "<th>State</th><th></th></tr></thead><tbody>";
        for (const auto& d : devices) {
            body += "<tr><td>" + html(d.name()) + "</td><td>" + html(d.platform) + "</td><td>" + html(d.first_upload.value_or("-")) +
                    "</td><td>" + html(d.last_upload.value_or("-")) + "</td><td>" +
                    (d.revoked_at ? "<span class=\"badge\">revoked</span>" : "<span class=\"badge closed\">connected</span>") + "</td><td>";
            if (!d.revoked_at)
                body += "<form class=\"inline\" method=\"post\" action=\"/devices/revoke\">" + hidden("csrf", nav.csrf) +
                        hidden("device", std::to_string(d.id)) + "<button type=\"submit\">Revoke</button></form>";
            body += "</td></tr>";
        }
        body += "</tbody></table></div>";
    }
    body += "</section>";
    return layout("Devices", "AI usage \u2014 all your machines", nav_html(nav), body);
}

namespace {

// "Claude 5-hour": a window as people name it.
std::string limit_name(const NearLimitRow& l) {
    const std::string tool = l.tool == "claude" ? "Claude" : l.tool == "codex" ? "Codex" : l.tool;
    const std::string window = l.window == "five_hour" ? "5-hour" : l.window == "seven_day" ? "week" : l.window;
    return tool + " " + window;
}

// UTC: the team's members live in many zones, the page in none of them.
std::string utc_clock(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%a %H:%M UTC", &tm);
    return buf;
}

std::string near_limits_section(const std::vector<NearLimitRow>& rows) {
    if (rows.empty()) return "";
    std::string out = "<section><h2>Near a limit</h2><div class=\"scroll\"><table class=\"short\"><thead><tr><th>Account</th>"
                      "<th>Device</th><th>Limit</th><th class=\"num\">Used</th><th>Resets</th><th>At this pace</th></tr></thead><tbody>";
    for (const auto& l : rows) {
        char used[32];
        std::snprintf(used, sizeof used, "%.0f%%", l.used_percent);
        out += "<tr><td>" + html(l.account_email) + "</td><td>" + html(l.device_name) + "</td><td>" + html(limit_name(l)) +
               "</td><td class=\"num\">" + used + "</td><td>" + (l.resets_at ? utc_clock(*l.resets_at) : "") + "</td><td>" +
               (l.used_percent >= 100 ? std::string("full") : l.full_at ? "full at " + utc_clock(*l.full_at) : "") +
               "</td></tr>";
    }
    return out + "</tbody></table></div></section>";
}

}  // namespace

std::string team_page(const Nav& nav, const std::string& day, const DayView& view, std::size_t page,
                      const std::vector<NearLimitRow>& near_limits) {
    std::string body = "<div style=\"margin-bottom:18px\">" + date_form("/team", day) + "</div>" + cards(view.totals) +
                       near_limits_section(near_limits);
    body += "<section><h2>Accounts</h2>";
    if (view.per_account.empty()) {
        body += "<div class=\"empty\">No sessions recorded for this date</div>";
    } else {
        body += "<div class=\"scroll\"><table class=\"short\"><thead><tr><th>Account</th><th class=\"num\">Sessions</th><th class=\"num\">Tokens</th>"
                "<th class=\"num\">Cost</th></tr></thead><tbody>";
        for (const auto& [email, b] : view.per_account)
            body += "<tr><td>" + html(email) + "</td><td class=\"num\">" + std::to_string(b.count) + "</td><td class=\"num\">" +
                    html(tokens(b.tokens)) + "</td><td class=\"num\">" + html(money(b.cost)) + "</td></tr>";
        body += "</tbody></table></div>";
    }
    body += "</section>" + chart("Cost by tool", view.per_tool, true) + sessions_table(view.rows, true, "/team", day, page);
    return layout("Team", "AI usage \u2014 the whole team", nav_html(nav), body);
}

std::string team_range_page(const Nav& nav, const RangeView& v) {
    const std::string range = "from=" + html(v.from) + "&amp;to=" + html(v.to);
    std::string body = "<div style=\"margin-bottom:18px\"><form class=\"inline\" method=\"get\" action=\"/team\">"
                       "<input type=\"date\" name=\"from\" value=\"" + html(v.from) + "\"> to <input type=\"date\" "
                       "name=\"to\" value=\"" + html(v.to) + "\"> <button type=\"submit\">Show</button></form> "
                       "<a href=\"/team.csv?" + range + "\">Export CSV</a> &middot; <a href=\"/team\">One day</a></div>" +
                       cards(v.totals);
    body += "<section><h2>Accounts</h2>";
    if (v.per_account.empty()) {
        body += "<div class=\"empty\">No sessions recorded in this range</div>";
    } else {
        double sum = 0;
        for (const auto& [email, b] : v.per_account) sum += b.cost;
        body += "<div class=\"scroll\"><table class=\"short\"><thead><tr><th>Account</th><th class=\"num\">Sessions</th>"
                "<th class=\"num\">Tokens</th><th class=\"num\">Cost</th><th class=\"num\">Share</th></tr></thead><tbody>";
        for (const auto& [email, b] : v.per_account) {
            char share[32];
            std::snprintf(share, sizeof share, "%.0f%%", sum > 0 ? b.cost / sum * 100.0 : 0.0);
            body += "<tr><td>" + html(email) + "</td><td class=\"num\">" + std::to_string(b.count) + "</td><td class=\"num\">" +
                    html(tokens(b.tokens)) + "</td><td class=\"num\">" + html(money(b.cost)) + "</td><td class=\"num\">" +
                    share + "</td></tr>";
        }
        body += "</tbody></table></div>";
    }
    auto named = [](std::vector<std::pair<std::string, Bucket>> b, const char* none) {
        for (auto& [name, bucket] : b)
            if (name.empty()) name = none;
        return b;
    };
    body += "</section>" + chart("Cost per day", v.per_day, false) + chart("Cost by tool", v.per_tool, true) +
            chart("Cost by folder", named(v.per_repo, "(no folder)"), false) +
            chart("Cost by model", named(v.per_model, "(no model)"), false);
    return layout("Team", "AI usage \u2014 the whole team, " + v.from + " to " + v.to, nav_html(nav), body);
}

}  // namespace kestrova::server::pages
