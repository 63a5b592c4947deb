/*
 * Builds the website's HTML pages as strings from data the caller has already loaded. A page
 * function joins fragments such as cards, charts and tables into a body, and layout wraps that
 * body with the style sheet, header and script. Plain text passes through html() once, at the
 * point where it is put into markup; helpers that return markup are inserted as they are, so it
 * matters which of the two a function returns. Tool colours come from a hash of the name that
 * selects one of the style sheet's variables, which keeps a tool's colour the same in charts,
 * legend and tables. The inline script's hash is computed from the same constant that layout
 * embeds.
 */
#include "server/pages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>

#include "util/crypto.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::server::pages {

namespace {

// The functions below refer to these class names and variables by string, so a rename here has to
// be made there too. --c0 to --c6 are the seven results tool_colour_index can give; the dark
// scheme redefines all seven. The text goes inside a style element unescaped and so must not
// contain a closing style tag.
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
body{margin:0;padding:40px;min-height:100vh;background:var(--bg);color:var(--text);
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
.name{width:150px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;font-size:13px}.name.wide{width:230px}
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
label{font-size:12.5px;color:var(--text-dim)}.box label{display:flex;flex-direction:column;gap:5px}
#daily svg{display:block;width:100%;height:auto}#daily .axis{fill:var(--text-faint);font-size:10.5px;font-variant-numeric:tabular-nums}
#daily .grid{stroke:var(--border-soft)}#daily .total{fill:var(--text-dim);font-size:9.5px;font-variant-numeric:tabular-nums}
.legend{display:flex;flex-wrap:wrap;gap:14px;margin-top:10px;font-size:12px;color:var(--text-dim)}
.legend span{display:inline-flex;align-items:center;gap:6px}
td.name-cell form{display:flex;gap:6px;align-items:center}td.name-cell input{width:180px}
.sr{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}
a{color:var(--accent)}#daily{overflow-x:auto}#daily svg{min-width:640px}
@media (max-width:600px){body{padding:16px}.name.wide{width:120px}.name{width:96px}.amount{width:auto}}
)css";

// The pages' one script: times written in UTC become the reader's local time.
constexpr const char* SCRIPT =
    "for(const t of document.querySelectorAll('time[datetime]')){const d=new Date(t.dateTime);"
    "if(isNaN(d))continue;t.title=t.textContent;t.textContent=d.toLocaleString(undefined,"
    "{year:'numeric',month:'short',day:'numeric',hour:'2-digit',minute:'2-digit'})}";

constexpr const char* BOLT =
    R"(<svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="#fff" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"><path d="M13 2 4 14h7l-1 8 9-12h-7z"/></svg>)";

// title and subtitle are plain text and are escaped here. nav_html and body are finished markup
// and go in untouched, so their builders must have escaped any data. SCRIPT has to stand between
// its tags without one added space or newline: script_source hashes exactly that constant, and a
// browser enforcing the hash would refuse a script that differs.
std::string layout(const std::string& title, const std::string& subtitle, const std::string& nav_html,
                    const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
           html(title) + "</title><style>" + STYLE + "</style></head><body><div class=\"wrap\"><header><div class=\"brand\"><div class=\"mark\">" +
           BOLT + "</div><div><h1>Kestrova</h1><div class=\"sub\">" + html(subtitle) + "</div></div></div>" + nav_html +
           "</header>" + body + "</div><script>" + SCRIPT + "</script></body></html>\n";
}

// Only the value is escaped. The name goes in as it is, so it has to be a literal like those the
// callers pass.
std::string hidden(const std::string& name, const std::string& value) {
    return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + html(value) + "\">";
}

// nav.admin decides only whether the Team link is shown; nothing here restricts the page itself.
// Signing out is a POST form with the csrf value, so merely following a link does not do it.
std::string nav_html(const Nav& nav) {
    std::string out = "<nav><a href=\"/dashboard\">Dashboard</a><a href=\"/devices\">Devices</a>";
    if (nav.admin) out += "<a href=\"/team\">Team</a>";
    out += "<span class=\"sub\">" + html(nav.email) + "</span><form class=\"inline\" method=\"post\" action=\"/signout\">" +
           hidden("csrf", nav.csrf) + "<button type=\"submit\">Sign out</button></form></nav>";
    return out;
}

// A GET form, so the chosen day ends up in the address and can be bookmarked. It sends the date
// alone, which drops any page number of the day shown before. action is inserted unescaped; the
// callers pass fixed paths.
std::string date_form(const std::string& action, const std::string& day) {
    return "<form class=\"inline\" method=\"get\" action=\"" + action + "\"><label for=\"date\">Date</label> "
           "<input type=\"date\" id=\"date\" name=\"date\" value=\"" + html(day) + "\"> <button type=\"submit\">Show</button></form>";
}

// The label appears both as text and as the data-card attribute; html() escapes quotes as well, so
// the same call serves both places.
std::string card(const std::string& label, const std::string& value, bool live = false) {
    return "<div class=\"card\"><div class=\"label\">" + html(label) + "</div><div class=\"value" + (live ? " live" : "") +
           "\" data-card=\"" + html(label) + "\">" + html(value) + "</div></div>";
}

// A live cost of exactly 0 becomes a plain "-"; any other amount gets a "~" in front and the live
// colour. Final and live costs stay on separate cards and are not added up here.
std::string cards(const Totals& t) {
    return "<div class=\"cards\">" + card("Sessions", std::to_string(t.session_count)) + card("Cost (final)", money(t.total_cost)) +
           card("Cost (live)", t.live_cost_total != 0 ? "~" + money(t.live_cost_total) : "-", t.live_cost_total != 0) +
           card("Tokens", tokens(t.total_tokens)) + card("Tools active", std::to_string(t.active_tools)) + "</div>";
}

// `hidden`: how many more the list left out, and their sums.
std::string chart(const std::string& title, std::vector<std::pair<std::string, Bucket>> buckets, bool coloured,
                  bool folders = false, std::int64_t hidden = 0, const Bucket& hidden_sums = {}) {
    std::string out = "<section><h2>" + html(title) + "</h2>";
    if (buckets.empty()) return out + "<div class=\"empty\">No sessions yet for this date</div></section>";
    // buckets was taken by value, so sorting and cutting it leaves the caller's data alone. The
    // stable sort keeps the incoming order among equal costs, so ties do not swap places between
    // page loads.
    std::stable_sort(buckets.begin(), buckets.end(), [](const auto& a, const auto& b) { return a.second.cost > b.second.cost; });
    // sum begins with the cost of the entries the caller left out, so the percentages are shares
    // of the whole and not of the listed part. top begins at 1, which avoids a division by zero
    // and keeps small amounts small: if the largest cost is 0.25, its bar is 25% wide, not full
    // width.
    double sum = hidden_sums.cost, top = 1;
    for (const auto& b : buckets) {
        sum += b.second.cost;
        top = std::max(top, b.second.cost);
    }
    // When every cost is zero this makes the shares 0% instead of the result of 0/0.
    if (sum == 0) sum = 1;
    // A big team's folders run to thousands: the largest are drawn, the CSV has them all.
    constexpr std::size_t MOST = 25;
    // The cut comes after sorting, so the cheapest go, and after summing, so they still count in
    // the shares. With 30 buckets and hidden = 12, cut is 5 and the last line says "and 17 more".
    const std::size_t cut = buckets.size() > MOST ? buckets.size() - MOST : 0;
    buckets.resize(buckets.size() - cut);
    const std::int64_t more = static_cast<std::int64_t>(cut) + hidden;
    for (const auto& [name, b] : buckets) {
        const std::string colour = coloured ? "var(--c" + std::to_string(tool_colour_index(name)) + ")" : "var(--accent)";
        char width[32], share[32];
        // The bar is measured against the largest cost, the printed share against the sum. Costs
        // of 6, 3 and 1 give bars of 100%, 50% and 16.7% and shares of 60%, 30% and 10%.
        std::snprintf(width, sizeof width, "%.1f%%", b.cost / top * 100.0);
        std::snprintf(share, sizeof share, "%.0f%%", b.cost / sum * 100.0);
        // A folder is shortened only for display; the title attribute below keeps the full name
        // for hovering.
        const std::string shown = folders ? short_folder(name, 30) : name;
        out += "<div class=\"bar-row\"><span class=\"swatch\" style=\"background:" + colour + "\"></span><span class=\"name" +
               (folders ? " wide" : "") + "\" title=\"" +
               html(name) + "\">" + html(shown) + "</span><div class=\"track\"><div class=\"bar\" style=\"width:" + width +
               ";background:" + colour + "\"></div></div><span class=\"amount\"><b>" + html(money(b.cost)) + "</b> &middot; " + share +
               "</span></div>";
    }
    if (more) out += "<p class=\"sub\">and " + std::to_string(more) + " more</p>";
    return out + "</section>";
}

// A day's money on the chart's axis, as the local page writes it.
std::string axis_money(double v, int places) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "$%.*f", places, v);
    return buf;
}

// Rounds the axis top up to 1, 2, 5 or 10 times a power of ten, so that it and its half make
// readable labels. For 37.2 the power is 10; 10 and 20 are too small, so the result is 50.
double nice_top(double max) {
    // Written as a negation so that NaN is caught along with zero and negative values; log10 of
    // those would give no usable power.
    if (!(max > 0)) return 1;
    const double power = std::pow(10.0, std::floor(std::log10(max)));
    for (double step : {1.0, 2.0, 5.0, 10.0})
        if (step * power >= max) return step * power;
    // Reached only if rounding in log10 or pow leaves 10 * power slightly below max.
    return 10 * power;
}

// Cost per day as the local page draws it: a bar per date of the range, stacked by tool, the
// axis in dollars, every day's total on its bar when the range is a month or less.
std::string daily_chart(const RangeView& v) {
    // The map holds pointers into v.per_day_tool, which stays unchanged for the whole call. The
    // days are looked up later by Day::text(), so the keys must be dates in that same form.
    std::map<std::string, const std::vector<std::pair<std::string, double>>*> by_day;
    for (const auto& [day, tools] : v.per_day_tool) by_day[day] = &tools;
    std::vector<util::Day> days;
    const auto from = util::Day::parse(v.from), to = util::Day::parse(v.to);
    // days gets each date of the range, including dates without sessions, so gaps in use show as
    // gaps in the chart. It stays empty if either end does not parse or from is after to, and it
    // stops at 400 dates, which bounds the size of the page.
    if (from && to)
        for (auto d = *from; !(*to < d) && days.size() < 400; d = d + 1) days.push_back(d);
    // The scale follows the largest day total, not the largest single cost, because a day's tools
    // are stacked in one bar.
    double max = 0;
    std::vector<std::string> tools;
    for (const auto& [day, list] : v.per_day_tool) {
        double sum = 0;
        for (const auto& [tool, cost] : list) {
            sum += cost;
            if (std::find(tools.begin(), tools.end(), tool) == tools.end()) tools.push_back(tool);
        }
        max = std::max(max, sum);
    }
    // Sorting gives the legend an alphabetical order that does not depend on which day a tool
    // first appears.
    std::sort(tools.begin(), tools.end());
    std::string out = "<section><h2>Cost per day</h2>";
    if (v.per_day_tool.empty() || days.empty()) return out + "<div class=\"empty\">No sessions recorded in this range</div></section>";
    // Units of the SVG viewBox, which the style sheet scales to the page width; 1100 and 240 must
    // match the viewBox written below. left makes room for the dollar labels, bottom for the dates
    // and top for the total above a full bar. plot is 240 - 24 - 20 = 196, so the zero line lies
    // at y = 216.
    constexpr double width = 1100, height = 240, left = 58, bottom = 24, top = 20, plot = height - bottom - top;
    const double axis_top = nice_top(max), slot = (width - left) / static_cast<double>(days.size());
    // A bar takes 70% of its day's slot, held between 2 and 44 units. Over 30 days a slot is 34.7
    // and a bar 24.3; over 7 days the slot is 148.9 and the bar stops at 44; over 400 days the
    // lower bound keeps it visible.
    const double bar = std::max(2.0, std::min(44.0, slot * 0.7));
    // The middle label is half the axis top. With a top of 0.05 it is 0.025, which two decimals
    // could not show.
    const int places = axis_top < 0.1 ? 4 : 2;
    char buf[256];
    out += "<div id=\"daily\"><svg viewBox=\"0 0 1100 240\" role=\"img\" aria-label=\"Cost per day, stacked by tool\">";
    // Grid lines at zero, half and full height. SVG's y grows downwards, hence 1 - f: the half
    // line is at 20 + 196 * 0.5 = 118.
    for (double f : {0.0, 0.5, 1.0}) {
        const double y = top + plot * (1 - f);
        // buf takes only numbers in fixed markup. Text of unknown length, such as a tool name, is
        // appended as a std::string and so cannot be cut off by the buffer. buf is reused
        // throughout, and each use is copied out before the next.
        std::snprintf(buf, sizeof buf, "<line class=\"grid\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/><text class=\"axis\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">",
                      left, width, y, y, left - 8, y + 3.5);
        out += buf + html(axis_money(axis_top * f, places)) + "</text>";
    }
    // Labels thin out on long ranges; a month's name marks its first label.
    const std::size_t every = (days.size() + 14) / 15;
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // No month has number 0, so the first label always carries its month's name.
    unsigned last_month = 0;
    for (std::size_t i = 0; i < days.size(); ++i) {
        const std::string day = days[i].text();
        // Half of the slot's unused width goes to the left of the bar, which centres it.
        const double x = left + static_cast<double>(i) * slot + (slot - bar) / 2;
        const auto it = by_day.find(day);
        // y starts on the zero line and climbs with each segment; after the loop it is the top of
        // the whole stack, where the day's total is placed.
        double y = top + plot, sum = 0;
        std::string segments, lines;
        if (it != by_day.end())
            for (const auto& [tool, cost] : *it->second) {
                // With an axis top of 50, a cost of 20 is 20 / 50 * 196 = 78.4 units high. A rect
                // is positioned by its upper edge, so y moves up, from 216 to 137.6, before the
                // segment is written.
                const double h = cost / axis_top * plot;
                y -= h;
                sum += cost;
                std::snprintf(buf, sizeof buf, "<rect class=\"seg\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" style=\"fill:var(--c%d)\" data-tool=\"",
                              x, y, bar, std::max(h, 0.0), tool_colour_index(tool));
                segments += buf + html(tool) + "\"/>";
                // Kept as plain text: the finished tooltip is escaped in one go below, and
                // escaping the tool here too would show entities to the reader.
                lines += "\n" + tool + ": " + money(cost);
            }
        // A date without sessions still gets its group and a tooltip with a zero total. The title
        // element has to be inside the group for the browser to show it over any of the day's
        // segments.
        out += "<g class=\"day\" data-date=\"" + day + "\"><title>" + html(day + ": " + money(sum) + lines) + "</title>" + segments;
        // Above 31 days the slots are too narrow for an amount over every bar, and the tooltip
        // remains. A day that sums to zero gets no amount.
        if (days.size() <= 31 && sum > 0) {
            std::snprintf(buf, sizeof buf, "<text class=\"total\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">", x + bar / 2, y - 4);
            out += buf + html(money(sum)) + "</text>";
        }
        if (i % every == 0) {
            const unsigned month = static_cast<unsigned>(days[i].ymd().month()), dom = static_cast<unsigned>(days[i].ymd().day());
            std::string label = std::to_string(dom);
            // last_month changes only at labelled days, so a month whose first day is skipped is
            // named at its next label. For 31 days from Jan 30, with every third day labelled, the
            // labels run "Jan 30", "Feb 2", "5".
            if (month != last_month) label = std::string(MONTHS[month - 1]) + " " + label;
            last_month = month;
            std::snprintf(buf, sizeof buf, "<text class=\"axis\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">", x + bar / 2, height - 6);
            out += buf + html(label) + "</text>";
        }
        out += "</g>";
    }
    out += "</svg></div><div class=\"legend\">";
    for (const auto& t : tools)
        out += "<span><span class=\"swatch\" style=\"background:var(--c" + std::to_string(tool_colour_index(t)) + ")\"></span>" + html(t) + "</span>";
    return out + "</div></section>";
}

// The prefix test accepts any status that begins with "closed", whatever follows. A status that is
// neither that nor "live" keeps the neutral grey of the base class.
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
    // Rounded up, so a partly filled last page counts. The early return above guarantees at least
    // one row and so at least one page; with none, pages - 1 would wrap round to a huge number.
    const std::size_t pages = (all_rows.size() + SESSIONS_PER_PAGE - 1) / SESSIONS_PER_PAGE;
    // A page number beyond the end, as from an old link, shows the last page instead of reading
    // past the rows.
    page = std::min(page, pages - 1);
    const std::size_t first = page * SESSIONS_PER_PAGE, last = std::min(all_rows.size(), first + SESSIONS_PER_PAGE);
    // Copies just this page's rows. first is below the row count because page was clamped, and
    // last never exceeds it.
    const std::vector<DayRow> rows(all_rows.begin() + static_cast<std::ptrdiff_t>(first),
                                   all_rows.begin() + static_cast<std::ptrdiff_t>(last));
    if (pages > 1) {
        // Pages count from 0 in the code and from 1 in the address, hence p + 1. On page 0 the
        // Next link says page=2, and whoever reads the address has to subtract one again. text is
        // inserted unescaped and must be a literal.
        auto link = [&](std::size_t p, const char* text) {
            return "<a href=\"" + html(path) + "?date=" + html(day) + "&amp;page=" + std::to_string(p + 1) + "\">" + text + "</a>";
        };
        // first is an index, so 1 is added for the reader, while last is one past the end and
        // already the right number. At page 0 and at the last page the link that would lead
        // outside is left out.
        out += "<p class=\"sub\" id=\"pager\">Sessions " + std::to_string(first + 1) + "\u2013" + std::to_string(last) + " of " +
               std::to_string(all_rows.size()) + (page > 0 ? " \u00b7 " + link(page - 1, "\u2039 Previous") : "") +
               (page + 1 < pages ? " \u00b7 " + link(page + 1, "Next \u203a") : "") + "</p>";
    }
    out += "<div class=\"scroll\"><table><thead><tr>";
    if (with_account) out += "<th>Account</th>";
    // The cells below must keep this order and number. The account column depends on with_account
    // in both places.
    out += "<th>Tool</th><th>Device</th><th>Duration</th><th>Repo</th><th>Model</th><th class=\"num\">Tokens</th>"
           "<th class=\"num\">Cost</th><th>Status</th><th>Tier</th><th>Terminal</th></tr></thead><tbody>";
    for (const auto& r : rows) {
        out += "<tr>";
        if (with_account) out += "<td>" + html(r.account_email) + "</td>";
        // A missing repo and an empty one are treated alike and both show "-". Otherwise the cell
        // has the short form and its title the full path.
        const std::string repo = r.repo.value_or("");
        // A live session's cost is marked with "~", as on the live card. The desktop pill is fixed
        // markup and is not escaped; any other terminal name is data and is.
        out += "<td><span class=\"swatch\" style=\"background:var(--c" + std::to_string(tool_colour_index(r.tool)) + ")\"></span> " +
               html(r.tool) + "</td><td>" + html(r.device_name) + "</td><td>" + html(duration(r.duration_seconds)) +
               "</td><td class=\"repo\" title=\"" + html(repo) + "\">" + html(repo.empty() ? "-" : short_folder(repo)) + "</td><td>" +
               html(r.model && !r.model->empty() ? *r.model : "-") + "</td><td class=\"num\">" + html(tokens(r.tokens_total)) +
               "</td><td class=\"num\">" + html((r.is_live ? "~" : "") + money(r.cost_usd)) + "</td><td>" + badge(r) + "</td><td>" +
               html(r.tier && !r.tier->empty() ? *r.tier : "-") + "</td><td>" +
               (r.terminal == std::optional<std::string>("desktop") ? "<span class=\"pill\">desktop</span>" : html(r.terminal.value_or(""))) +
               "</td></tr>";
    }
    return out + "</tbody></table></div></section>";
}

}  // namespace

// Makes text fit for element content and for quoted attributes, since both kinds of quote are
// replaced. It must be applied exactly once: a second pass turns "&amp;" into "&amp;amp;" and the
// reader sees the entity.
std::string html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Malformed UTF-8 is dealt with before the escaping. Going byte by byte is then correct,
    // because the bytes of a multi-byte character are all above the ASCII range and cannot equal
    // one of the five characters.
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

// Without a value the session reads "ongoing". Negative values count as 0 and fractions are
// dropped, so 59.9 is "59s". Only the two largest units are shown: 90 gives "1m30s" and 3725 gives
// "1h2m", without its 5 seconds.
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
    // The sign is taken off before grouping and put back at the end, so it is not counted as a
    // digit: -123456 becomes "-123,456".
    std::string digits = std::to_string(*v < 0 ? -*v : *v), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes wherever the digits still to come are a multiple of three. 1234567 has 7
        // digits, so commas fall before index 1 (6 left) and index 4 (3 left): 1,234,567. i > 0
        // prevents a leading comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return *v < 0 ? "-" + out : out;
}

// Hashes the name as h * 31 + unit over UTF-16 code units, the units of a JavaScript string, and
// reduces it to 0..6. The arithmetic is unsigned and wraps at 32 bits by design. "ab" gives 97 *
// 31 + 98 = 3105, and 3105 % 7 = 4, so it uses --c4. Different names can share a colour.
int tool_colour_index(std::string_view name) {
    std::uint32_t h = 0;
    std::size_t pos = 0;
    while (pos < name.size()) {
        char32_t cp = 0;
        if (!util::decode_utf8(name, pos, cp)) cp = 0xFFFD;  // decode_utf8 moves past the bad byte
        if (cp > 0xFFFF) {
            // A character above U+FFFF counts as its two surrogates. U+1F600 leaves v = 0xF600,
            // which gives 0xD83D and then 0xDE00.
            const char32_t v = cp - 0x10000;
            h = h * 31u + static_cast<std::uint32_t>(0xD800 + (v >> 10));
            h = h * 31u + static_cast<std::uint32_t>(0xDC00 + (v & 0x3FF));
        } else {
            h = h * 31u + static_cast<std::uint32_t>(cp);
        }
    }
    return static_cast<int>(h % 7u);
}

// Returns a Content-Security-Policy directive that names the inline script by the base64 of its
// SHA-256. Because the hash is taken from SCRIPT itself, an edit to the script needs no change
// here. It is computed at the first call and kept; C++ makes that initialisation happen once even
// if several threads arrive together.
std::string script_source() {
    static const std::string source = [] {
        const auto digest = util::sha256(SCRIPT);
        return "script-src 'sha256-" +
               util::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
    }();
    return source;
}

// Returns markup, not text: callers insert it as it is, and the unparsable case is escaped here
// for that reason. A missing time gives "-", and a text that does not parse is shown unchanged
// rather than hidden.
std::string local_time(const std::optional<std::string>& iso) {
    if (!iso) return "-";
    // A time written without an offset is read as UTC.
    const auto t = util::parse_instant(*iso, {.no_offset = util::NoOffset::Utc});
    if (!t) return html(*iso);
    const std::string utc = util::format_iso_utc(*t);  // 2027-01-02T00:19:00.674472+00:00
    // For the instant above, the attribute is 2027-01-02T00:19:00Z and the visible text
    // "2027-01-02 00:19 UTC". SCRIPT replaces that text with local time and moves the UTC form
    // into the tooltip; without scripting the UTC text stays. The fixed positions rely on the
    // layout format_iso_utc produces.
    return "<time datetime=\"" + html(utc.substr(0, 19)) + "Z\">" + html(utc.substr(0, 10) + " " + utc.substr(11, 5)) + " UTC</time>";
}

// Shortens a path from the left, keeping as many whole trailing folders as fit in max characters,
// the ellipsis included. "/home/ann/work/kestrel" with max 14 becomes "…/work/kestrel", exactly 14
// characters.
std::string short_folder(std::string_view path, std::size_t max) {
    auto length = [](std::string_view t) {
        std::size_t n = 0;
        // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
        // skipped.
        for (unsigned char c : t) n += (c & 0xC0) != 0x80;
        return n;
    };
    // With max below 2 there is no room for an ellipsis and a character, so the path comes back
    // whole.
    if (length(path) <= max || max < 2) return std::string(path);
    // The longest tail that starts at a "/" and fits after the "…".
    std::string_view best;
    // Walks the slashes from right to left. A slash at index 0 ends the loop: its tail is the
    // whole path, already known to be too long, and at - 1 would wrap round.
    for (auto at = path.rfind('/'); at != std::string_view::npos && at > 0; at = path.rfind('/', at - 1)) {
        // Tails only grow towards the left, so the first that does not fit ends the search. The +
        // 1 is the ellipsis.
        if (length(path.substr(at)) + 1 > max) break;
        best = path.substr(at);
    }
    if (best.empty()) {
        // One name longer than the room: its end, cut on a character's first byte.
        std::size_t from = path.size();
        // Steps backwards and counts a character when its first byte is reached, so from never
        // stops inside one. One place is kept for the ellipsis: "abcdefgh" with max 5 becomes
        // "…efgh".
        for (std::size_t kept = 0; from > 0 && kept < max - 1;)
            if ((static_cast<unsigned char>(path[--from]) & 0xC0) != 0x80) ++kept;
        best = path.substr(from);
    }
    return "\u2026" + std::string(best);
}

// The hour test must come first, since whole hours are also whole minutes. 7200 is "every 2
// hours", 5400 "every 90 minutes", and 90, being no whole number of minutes, "every 90 seconds".
// The bound of 120 leaves 60 to the line that says "every minute".
std::string interval_text(std::int64_t seconds) {
    if (seconds % 3600 == 0) return seconds == 3600 ? "every hour" : "every " + std::to_string(seconds / 3600) + " hours";
    if (seconds % 60 == 0 && seconds >= 120) return "every " + std::to_string(seconds / 60) + " minutes";
    if (seconds == 60) return "every minute";
    return seconds == 1 ? "every second" : "every " + std::to_string(seconds) + " seconds";
}

// title and message are plain text, while form_html is finished markup and may be empty. The page
// has no navigation, so it needs no signed-in account.
std::string message_page(const std::string& title, const std::string& message, const std::string& form_html) {
    return layout(title, "Team usage", "", "<section class=\"box\"><h2>" + html(title) + "</h2><p>" + html(message) + "</p>" + form_html + "</section>");
}

// One page for both signing in and signing up: f.signup selects the wording and the target,
// f.signup_enabled only whether the link between the two is offered. A non-empty f.pair means the
// visitor came to connect a machine.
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
    // The pairing travels with the form, so it can continue after sign-in; the link to the other
    // form carries the same two values in its query.
    if (!f.pair.empty()) body += hidden("pair", f.pair) + hidden("platform", f.platform);
    // The email is filled in again from f, but the password never is. For a new account the
    // inserted string closes the autocomplete attribute and opens minlength="8", whose closing
    // quote comes from the text that follows. That length check is the browser's alone.
    body += "<label for=\"email\">Email</label><input type=\"email\" id=\"email\" name=\"email\" required autocomplete=\"username\" value=\"" +
            html(f.email) + "\"><label for=\"password\">Password</label><input type=\"password\" id=\"password\" name=\"password\" required autocomplete=\"" +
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
    // The form is left open here, so the code field can be added in the branch below and the
    // button after it. Both branches post the same csrf, pair and platform values.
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
    // Closes the form begun at the top. An error stands above the form, in intro, whichever branch
    // was taken.
    form += "<button class=\"primary\" type=\"submit\">Connect this machine</button></form>";
    return layout("Connect this machine", "Team usage", nav_html(nav),
                  "<section class=\"box\"><h2>Connect this machine</h2>" + intro + form + "</section>");
}

std::string connected_page(const Nav& nav, const std::string& platform, const Storage::Opener& opener) {
    // Holds markup from here on, as the name is already escaped, so it is not escaped again below.
    // Without a hostname it reads like "The linux machine".
    const std::string machine = opener.hostname ? html(*opener.hostname) : "The " + html(platform) + " machine";
    // Only the agent knows its interval; an older one does not say it.
    const std::string when = opener.upload_interval ? "uploads its usage " + interval_text(*opener.upload_interval) + "."
                                                    : "uploads its usage at its own interval (every 2 minutes unless set otherwise).";
    return layout("Connected", "Team usage", nav_html(nav),
                  "<section class=\"box\"><h2>Connected</h2><p id=\"connected\">This machine is now connected.</p><p class=\"sub\" id=\"interval\">" +
                      machine + " " + when + " <a href=\"/dashboard\">Open the dashboard</a></p></section>");
}

// One account's day. The account column is off, since the rows all belong to the viewer's own
// view, and the path passed to the table makes its page links return here. Only the tool chart
// takes colours from the names; devices share the accent colour.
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
        body += "<div class=\"scroll\"><table><thead><tr><th>Device</th><th>Hostname</th><th>Platform</th><th>Uploads</th>"
                "<th>First upload</th><th>Last upload</th><th>State</th><th></th></tr></thead><tbody>";
        for (const auto& d : devices) {
            // The id makes the label and input pair unique on a page with many rows, and goes
            // along as a hidden field to say which device the form is about.
            const std::string id = std::to_string(d.id), field = "name-" + id;
            body += "<tr><td class=\"name-cell\"><form method=\"post\" action=\"/devices/rename\">" + hidden("csrf", nav.csrf) +
                    hidden("device", id) + "<label class=\"sr\" for=\"" + field + "\">Name of " + html(d.name()) + "</label><input id=\"" +
                    field + "\" name=\"name\" maxlength=\"" + std::to_string(MAX_DEVICE_NAME) + "\" value=\"" + html(d.name()) +
                    "\"><button type=\"submit\">Rename</button></form></td><td>" + html(d.hostname.value_or("-")) + "</td><td>" +
                    html(d.platform) + "</td><td>" + html(d.upload_interval ? interval_text(*d.upload_interval) : "-") + "</td><td>" +
                    local_time(d.first_upload) + "</td><td>" + local_time(d.last_upload) + "</td><td>" +
                    (d.revoked_at ? "<span class=\"badge\">revoked</span>" : "<span class=\"badge closed\">connected</span>") + "</td><td>";
            // A revoked device stays in the list and can still be renamed, but gets no second
            // Revoke button.
            if (!d.revoked_at)
                body += "<form class=\"inline\" method=\"post\" action=\"/devices/revoke\">" + hidden("csrf", nav.csrf) +
                        hidden("device", id) + "<button type=\"submit\">Revoke</button></form>";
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
    // Known codes get a readable name and unknown ones pass through unchanged, so a new tool or
    // window still shows up. The result is plain text, which the caller escapes.
    const std::string tool = l.tool == "claude" ? "Claude" : l.tool == "codex" ? "Codex" : l.tool;
    const std::string window = l.window == "five_hour" ? "5-hour" : l.window == "seven_day" ? "week" : l.window;
    return tool + " " + window;
}

// UTC: the team's members live in many zones, the page in none of them.
std::string utc_clock(std::int64_t t) {
    // gmtime_r fills the local tm, where gmtime would use a static one shared between threads. The
    // output has a weekday but no date: 0 gives "Thu 00:00 UTC" in the C locale.
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%a %H:%M UTC", &tm);
    return buf;
}

std::string near_limits_section(const std::vector<NearLimitRow>& rows) {
    // With nothing to warn about the whole section disappears, unlike the other tables, which keep
    // their heading and say that they are empty.
    if (rows.empty()) return "";
    std::string out = "<section><h2>Near a limit</h2><div class=\"scroll\"><table class=\"short\"><thead><tr><th>Account</th>"
                      "<th>Device</th><th>Limit</th><th class=\"num\">Used</th><th>Resets</th><th>At this pace</th></tr></thead><tbody>";
    for (const auto& l : rows) {
        char used[32];
        std::snprintf(used, sizeof used, "%.0f%%", l.used_percent);
        // The last column is decided in order: from 100 percent on it says "full", even if full_at
        // is set; below that it gives the forecast time if there is one, and otherwise stays
        // blank. A missing reset time leaves its cell blank too.
        out += "<tr><td>" + html(l.account_email) + "</td><td>" + html(l.device_name) + "</td><td>" + html(limit_name(l)) +
               "</td><td class=\"num\">" + used + "</td><td>" + (l.resets_at ? utc_clock(*l.resets_at) : "") + "</td><td>" +
               (l.used_percent >= 100 ? std::string("full") : l.full_at ? "full at " + utc_clock(*l.full_at) : "") +
               "</td></tr>";
    }
    return out + "</tbody></table></div></section>";
}

}  // namespace

// The team's view of a single day: the dashboard's parts plus limits and accounts, and an account
// column in the sessions table. near_limits is a separate argument and is shown whether or not the
// day has sessions.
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
        // Accounts appear in the order the view supplies; nothing is sorted here.
        for (const auto& [email, b] : view.per_account)
            body += "<tr><td>" + html(email) + "</td><td class=\"num\">" + std::to_string(b.count) + "</td><td class=\"num\">" +
                    html(tokens(b.tokens)) + "</td><td class=\"num\">" + html(money(b.cost)) + "</td></tr>";
        body += "</tbody></table></div>";
    }
    body += "</section>" + chart("Cost by tool", view.per_tool, true) + sessions_table(view.rows, true, "/team", day, page);
    return layout("Team", "AI usage \u2014 the whole team", nav_html(nav), body);
}

std::string team_range_page(const Nav& nav, const RangeView& v) {
    // Already escaped for use in an attribute, with the separator written as "&amp;", so it goes
    // into the export link as it is.
    const std::string range = "from=" + html(v.from) + "&amp;to=" + html(v.to);
    std::string body = "<div style=\"margin-bottom:18px\"><form class=\"inline\" method=\"get\" action=\"/team\">"
                       "<label for=\"from\">From</label> <input type=\"date\" id=\"from\" name=\"from\" value=\"" + html(v.from) +
                       "\"> <label for=\"to\">to</label> <input type=\"date\" id=\"to\" name=\"to\" value=\"" + html(v.to) +
                       "\"> <button type=\"submit\">Show</button></form> "
                       "<a href=\"/team.csv?" + range + "\">Export CSV</a> &middot; <a href=\"/team\">One day</a></div>" +
                       cards(v.totals);
    body += "<section><h2>Accounts</h2>";
    if (v.per_account.empty()) {
        body += "<div class=\"empty\">No sessions recorded in this range</div>";
    } else {
        // The total for the Share column, taken from the listed accounts. Costs of 30 and 10 give
        // 75% and 25%; if the sum is not positive, every share is 0% and nothing is divided by it.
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
    // Takes the list by value, so the placeholder for an empty name goes into a copy and v stays
    // unchanged. Without it such a bar would have no label.
    auto named = [](std::vector<std::pair<std::string, Bucket>> b, const char* none) {
        for (auto& [name, bucket] : b)
            if (name.empty()) name = none;
        return b;
    };
    // per_repo may hold only part of the folders: other_repos says how many more there are and
    // other_repo holds their sums, so chart can count them in its shares and in its "more" line.
    body += "</section>" + daily_chart(v) + chart("Cost by tool", v.per_tool, true) +
            chart("Cost by folder", named(v.per_repo, "(no folder)"), false, true, v.other_repos, v.other_repo) +
            chart("Cost by model", named(v.per_model, "(no model)"), false);
    // v.from and v.to are passed raw here because layout escapes the subtitle; in the body they
    // had to be escaped on the spot.
    return layout("Team", "AI usage \u2014 the whole team, " + v.from + " to " + v.to, nav_html(nav), body);
}

}  // namespace kestrova::server::pages
