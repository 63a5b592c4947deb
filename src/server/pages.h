// The website's pages, drawn on the server in the look of the local dashboard. Every text that
// comes from a person or an agent goes through html() and never becomes markup. The one script
// is fixed text (it shows times in the reader's own zone); every page works without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fold/rules.h"
#include "server/records.h"
#include "server/storage.h"

namespace kestrova::server::pages {

std::string html(std::string_view text);
// Money as every view writes it.
inline constexpr std::string (&money)(std::optional<double>) = fold::format_money;
std::string duration(std::optional<double> seconds);
std::string tokens(std::optional<std::int64_t> v);
// Index into the seven-colour palette, as the local page picks a tool's colour.
int tool_colour_index(std::string_view name);

// The Content-Security-Policy source list that lets the pages' one script run and no other.
std::string script_source();
// A time as the reader's local time: a <time> element the script rewrites in the browser's
// zone, reading "2027-01-02 00:19 UTC" without the script; "-" for none.
std::string local_time(const std::optional<std::string>& iso);
// A folder shortened from the left to at most `max` characters ("…/projects/service-1"), so
// folders that share a long start stay apart.
std::string short_folder(std::string_view path, std::size_t max = 32);
// "every 2 minutes", "every 20 seconds", "every 90 seconds", "every hour".
std::string interval_text(std::int64_t seconds);

struct Nav {
    std::string email;
    std::string csrf;
    bool admin = false;
};

// A small centred card with a heading, a message and an optional form body (already markup).
std::string message_page(const std::string& title, const std::string& message, const std::string& form_html = "");

struct SignInForm {
    bool signup = false;      // the sign-up form instead of sign-in
    bool signup_enabled = true;
    std::string csrf;
    std::string pair, platform;  // carried through when pairing
    bool pair_unconfirmed = false;  // the pairing's agent sent no code: signing in connects it unconfirmed
    std::string error;
    std::string notice;  // a word that is not an error
    std::string email;
};
std::string sign_in_page(const SignInForm& f);

// How the person confirms that a pairing link came from their own computer.
enum class PairCheck {
    Code,     // they type the code their computer shows
    Nothing,  // the agent sent no code: a warning that this cannot be confirmed
};
std::string confirm_pair_page(const Nav& nav, const std::string& pair, const std::string& platform, PairCheck check,
                              const std::string& error = "");
// Says how often the machine uploads, as its agent said when it opened the pairing.
std::string connected_page(const Nav& nav, const std::string& platform, const Storage::Opener& opener = {});
// Rows of the sessions table per page of the dashboard and the team view.
inline constexpr std::size_t SESSIONS_PER_PAGE = 500;
// `page` counts from 0; one past the last shows the last.
std::string dashboard_page(const Nav& nav, const std::string& day, const DayView& view, std::size_t page = 0);
std::string devices_page(const Nav& nav, const std::vector<Device>& devices);
// One device near a plan limit, for the team page.
struct NearLimitRow {
    std::string account_email, device_name, tool, window;
    double used_percent = 0;
    std::optional<std::int64_t> resets_at, full_at;  // Unix seconds
};
std::string team_page(const Nav& nav, const std::string& day, const DayView& view, std::size_t page = 0,
                      const std::vector<NearLimitRow>& near_limits = {});
// The team over a range of days: the cards, each account's share, cost per day as a chart by
// date (stacked by tool), cost by tool, folder and model, and a link to the range as CSV.
std::string team_range_page(const Nav& nav, const RangeView& view);

}  // namespace kestrova::server::pages
