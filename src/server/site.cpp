/*
 * Answers the website's requests: sign-in and sign-up, the claiming of a pairing, dashboard,
 * devices and team view, and the figures as CSV and JSON. site_routes maps each path to a handler;
 * those for signed-in visitors find the session from the cookie, check the form token on a POST,
 * then the input, and only then do the work. A pairing nonce travels as a request parameter
 * through sign-in until claim ties it to the account. Sessions are kept in the store under a hash
 * of the cookie's token.
 */
#include "server/account_server_parts.h"

namespace kestrova::server {

using namespace detail;

namespace {

// A range: its totals, and each breakdown as a list, largest first (days in date order).
util::Json range_json(const RangeView& v) {
    // Entries keep the order in which the buckets arrive; nothing is sorted here, so the ranking
    // has to be made before.
    auto list = [](const std::vector<std::pair<std::string, Bucket>>& buckets) {
        util::Json out = util::Json::array();
        for (const auto& [name, b] : buckets)
            out.push_back(util::Json{{"name", name}, {"count", b.count}, {"cost", b.cost}, {"tokens", b.tokens}});
        return out;
    };
    return util::Json{{"from", v.from},
                      {"to", v.to},
                      {"totals",
                       {{"session_count", v.totals.session_count},
                        {"total_cost", v.totals.total_cost},
                        {"live_cost_total", v.totals.live_cost_total},
                        {"total_tokens", v.totals.total_tokens},
                        {"active_tools", v.totals.active_tools}}},
                      {"per_day", list(v.per_day)},
                      {"per_account", list(v.per_account)},
                      {"per_tool", list(v.per_tool)},
                      {"per_repo", list(v.per_repo)},
                      // the folders past those listed, summed
                      {"other_repos",
                       {{"folders", v.other_repos},
                        {"count", v.other_repo.count},
                        {"cost", v.other_repo.cost},
                        {"tokens", v.other_repo.tokens}}},
                      {"per_model", list(v.per_model)}};
}

// One day's figures, each breakdown an object keyed by name where range_json gives ordered arrays.
// The breakdowns start as explicit objects, so a day without records still gives {}. The caller
// adds the date.
util::Json totals_json(const DayView& v) {
    util::Json per_tool = util::Json::object(), per_device = util::Json::object(), per_account = util::Json::object();
    auto bucket = [](const Bucket& b) { return util::Json{{"count", b.count}, {"cost", b.cost}, {"tokens", b.tokens}}; };
    for (const auto& [k, b] : v.per_tool) per_tool[k] = bucket(b);
    for (const auto& [k, b] : v.per_device) per_device[k] = bucket(b);
    for (const auto& [k, b] : v.per_account) per_account[k] = bucket(b);
    return util::Json{{"totals",
                       {{"session_count", v.totals.session_count},
                        {"total_cost", v.totals.total_cost},
                        {"live_cost_total", v.totals.live_cost_total},
                        {"total_tokens", v.totals.total_tokens},
                        {"active_tools", v.totals.active_tools}}},
                      {"per_tool", per_tool},
                      {"per_device", per_device},
                      {"per_account", per_account}};
}

}  // namespace

// Shared by the session and form cookies; starts with the semicolon that follows the value.
// SameSite=Lax keeps the cookies off a POST from another site, yet a pairing link followed from
// elsewhere still arrives signed in. A max_age of 0 makes the browser drop the cookie, which
// sign-out uses.
std::string AccountServer::Impl::cookie_attrs(std::int64_t max_age) const {
    return "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(max_age) + (opt.secure_cookies ? "; Secure" : "");
}

// Looks the session up by the hash of the cookie's token, as start_web_session stored it. nullopt
// means not signed in, and the handler chooses the answer: a redirect, the sign-in form or a 401.
std::optional<WebSession> AccountServer::Impl::signed_in(const http::Request& req) {
    auto token = cookie(req, SESSION_COOKIE);
    if (!token || token->empty()) return std::nullopt;
    return store.find_web_session(token_hash(*token), epoch_now());
}

// The browser gets the raw token and the store its hash, so the stored rows do not hold usable
// cookies. The session is returned because its cookie only goes out with this answer: signed_in
// would not find it in the current request.
WebSession AccountServer::Impl::start_web_session(http::Answer& res, std::int64_t account_id, const std::string& email) {
    const std::string token = random_token();
    WebSession s{account_id, email, random_token()};
    store.create_web_session(token_hash(token), account_id, s.csrf, epoch_now() + WEB_SESSION_SECONDS);
    res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + token + cookie_attrs(WEB_SESSION_SECONDS));
    return s;
}

// Gives forms shown before sign-in their token, as no session exists yet to hold one. A cookie of
// 43 characters is reused, so opening a second tab does not spoil the form in the first; otherwise
// a new token is set for an hour.
std::string AccountServer::Impl::form_token(const http::Request& req, http::Answer& res) {
    auto have = cookie(req, FORM_COOKIE);
    if (have && have->size() == 43) return *have;
    std::string t = random_token();
    res.set_header("Set-Cookie", std::string(FORM_COOKIE) + "=" + t + cookie_attrs(3600));
    return t;
}

// Both schemes are accepted because a proxy may end TLS in front of a server that speaks plain
// HTTP. A request without Origin is left to the token check; an Origin of "null" matches neither
// form and counts as cross-site.
bool AccountServer::Impl::cross_site(const http::Request& req) const {
    const std::string origin = req.get_header_value("Origin");
    if (origin.empty()) return false;
    const std::string host_header = req.get_header_value("Host");
    return origin != "http://" + host_header && origin != "https://" + host_header;
}

// The form must repeat the cookie's value, which another site can make the browser send but cannot
// read and copy. An empty cookie is refused because it would equal an empty csrf field.
bool AccountServer::Impl::form_ok_signed_out(const http::Request& req) const {
    auto have = cookie(req, FORM_COOKIE);
    return !cross_site(req) && have && !have->empty() && constant_time_equal(*have, param(req, "csrf"));
}

// Here the expected token is the one in the session row, so it holds for that session only and the
// form cookie plays no part.
bool AccountServer::Impl::form_ok_signed_in(const http::Request& req, const WebSession& s) const {
    return !cross_site(req) && constant_time_equal(s.csrf, param(req, "csrf"));
}

// Takes no account filter, so a caller must check is_admin first, as /team does.
std::vector<pages::NearLimitRow> AccountServer::Impl::near_limit_rows() {
    std::vector<pages::NearLimitRow> out;
    for (const auto& n : store.near_limits(static_cast<std::int64_t>(std::time(nullptr))))
        out.push_back({n.account_email, n.device_name, n.limit.tool, n.limit.window, n.limit.used_percent,
                       n.limit.resets_at, n.limit.full_at});
    return out;
}

// Draws the form on a first visit and again after a refused post. The nonce and platform are read
// from the request and put back into the form, so a pairing survives failed tries; the email is
// kept too, the password is not.
void AccountServer::Impl::show_sign_in(const http::Request& req, http::Answer& res, bool signup, int status,
                                 const std::string& error, const std::string& email, const std::string& notice) {
    pages::SignInForm f;
    f.signup = signup;
    f.signup_enabled = opt.signup;
    f.csrf = form_token(req, res);
    // A malformed nonce is dropped, not refused: the visitor can still sign in, only without a
    // pairing.
    f.pair = valid_nonce(param(req, "pair")) ? param(req, "pair") : "";
    if (!f.pair.empty()) {
        const auto code = store.pairing_code(token_hash(f.pair), epoch_now() - PAIRING_TTL_SECONDS);
        // Set only for a pairing that is found and has no code; an unknown nonce gives no warning
        // at this point.
        f.pair_unconfirmed = code && !code->code_hash;
    }
    f.platform = platform_of(param(req, "platform"));
    if (f.platform.empty()) f.platform = "macos";
    f.error = error;
    f.notice = notice;
    f.email = email;
    send_page(res, status, pages::sign_in_page(f));
}

// Decides whether the confirmation page asks for a code. An unknown nonce gives Nothing, just like
// a pairing without a code; the difference shows only when claim runs.
pages::PairCheck AccountServer::Impl::pair_check(const std::string& pair) {
    const auto code = store.pairing_code(token_hash(pair), epoch_now() - PAIRING_TTL_SECONDS);
    return code && code->code_hash ? pages::PairCheck::Code : pages::PairCheck::Nothing;
}

// Ties a pairing to the signed-in account. A pairing with a code hash needs the right code first;
// then claim_pairing decides. With typed as nullopt the page asking for the code is shown, while
// an empty string counts as a try. Callers check the nonce with valid_nonce beforehand.
void AccountServer::Impl::claim(http::Answer& res, const WebSession& s, const std::string& pair, const std::string& platform_in,
                          const std::optional<std::string>& typed, const std::string& address) {
    const std::string platform = platform_of(platform_in).empty() ? "macos" : platform_of(platform_in);
    const std::string nonce_hash = token_hash(pair);
    if (const auto code = store.pairing_code(nonce_hash, epoch_now() - PAIRING_TTL_SECONDS); code && code->code_hash) {
        if (!typed) return send_page(res, 200, pages::confirm_pair_page(nav(s), pair, platform, pages::PairCheck::Code));
        // The address limit is taken before the comparison, so right codes use it up as well, and
        // a try refused here does not add to the pairing's own failures.
        if (!code_tries.allow(address))
            return send_page(res, 429, pages::confirm_pair_page(nav(s), pair, platform, pages::PairCheck::Code,
                                                                "Too many codes from this address. Wait a minute and try again."));
        // The store holds only a derived value, so the typed code goes through the same derivation
        // before the two are compared.
        if (!constant_time_equal(challenge_of(util::pairing_code_key(*typed)), *code->code_hash)) {
            // Failures are counted per pairing, so a change of address brings no new tries. A
            // result of 2 shows "2 tries left.", 1 shows "1 try left.", and 0 ends with a page
            // that has no form.
            const int left = store.pairing_code_failed(nonce_hash, MAX_CODE_FAILURES);
            if (left <= 0)
                return send_page(res, 403, pages::message_page("Pairing void",
                                                               "Too many wrong codes: this pairing link no longer works. "
                                                               "Start the pairing again on your computer."));
            return send_page(res, 403, pages::confirm_pair_page(nav(s), pair, platform, pages::PairCheck::Code,
                                                                "That is not the code your computer shows. " + std::to_string(left) +
                                                                    (left == 1 ? " try left." : " tries left.")));
        }
    }
    // A pairing the lookup above did not find also arrives here. The cut-off is passed again
    // because the pairing may have expired or been taken since that lookup.
    switch (store.claim_pairing(token_hash(pair), s.account_id, platform, epoch_now() - PAIRING_TTL_SECONDS)) {
        case ClaimResult::Claimed:
            send_page(res, 200, pages::connected_page(nav(s), platform, store.pairing_opener(nonce_hash, 0).value_or(Storage::Opener{})));
            return;
        case ClaimResult::Taken:
            send_page(res, 409, pages::message_page("Already used", "This pairing link belongs to another account."));
            return;
        case ClaimResult::Unknown:
            send_page(res, 404, pages::message_page("Link expired",
                                                    "This pairing link is unknown or has expired. Start the pairing again on the machine."));
            return;
    }
}

// Handles both posted forms. Each sign-up path returns inside its branch and success shows the
// sign-in form, so only a sign-in with the right password reaches the session start at the end,
// where account must be set.
void AccountServer::Impl::sign_in_or_up(const http::Request& req, http::Answer& res, bool signup) {
    // Redrawing the form also sets a form cookie where there was none, so the next try can pass.
    if (!form_ok_signed_out(req)) {
        show_sign_in(req, res, signup, 403, "The form expired. Please try again.");
        return;
    }
    const std::string email = normalise_email(param(req, "email"));
    const std::string password = param(req, "password");
    const std::string address = client_address(req);
    std::optional<std::int64_t> account;
    if (signup) {
        if (!opt.signup) {
            send_page(res, 403, pages::message_page("Sign-up is closed", "Ask your administrator for an account."));
            return;
        }
        if (!plausible_email(email)) return show_sign_in(req, res, true, 400, "Enter a valid email address.", email);
        // A mistyped email does not use up the address's allowance, as it is refused above; a
        // password of the wrong length does, being checked after.
        if (!signups.allow(address))
            return show_sign_in(req, res, true, 429, "Too many new accounts from this address. Try again later.", email);
        if (password.size() < 8 || password.size() > 1024)
            return show_sign_in(req, res, true, 400, "Choose a password of 8 to 1024 characters.", email);
        // The answer is the same whether the address had an account or not, so sign-up tells
        // no one who has one; an existing account is left as it was. The new account is
        // signed in like any other, which also runs the sign-in limits.
        store.create_account(email, hash_password(password));
        return show_sign_in(req, res, false, 200, "", email, "If this email is new, its account is ready. Sign in to continue.");
    } else {
        // Failures count under the account and under the address, with limits of 5 and 20, so many
        // addresses trying one account and one address trying many accounts are both held back.
        // The prefixes keep the two kinds of key apart.
        const std::string account_key = "account:" + email, address_key = "address:" + address;
        if (auto wait = store.sign_in_wait({{account_key, 5}, {address_key, 20}}, epoch_now()); wait > 0)
            return show_sign_in(req, res, false, 429,
                                "Too many failed sign-ins. Try again in " + std::to_string(wait) +
                                    (wait == 1 ? " second." : " seconds."),
                                email);
        // A password over 1024 characters, more than sign-up accepts, is treated like an unknown
        // account.
        const auto found = password.size() <= 1024 ? store.find_account(email) : std::nullopt;
        // Stands in for verify_password when no account was found, so that the time taken does not
        // tell which emails have one. The answer below is the same for both cases.
        if (!found) burn_password_check(password);
        if (!found || !verify_password(found->password_hash, password)) {
            store.sign_in_failed({account_key, address_key}, epoch_now());
            return show_sign_in(req, res, false, 401, "Wrong email or password.", email);
        }
        // Only the account's key is passed: a successful sign-in to one account is no reason to
        // forget the address's failures at others.
        store.sign_in_succeeded(account_key);
        account = found->id;
    }
    const WebSession session = start_web_session(res, *account, email);
    const std::string pair = param(req, "pair");
    // A pairing with a code goes on to its page, where the code is typed; one without is
    // claimed as before (the sign-in page warned that it cannot be confirmed).
    if (valid_nonce(pair)) return claim(res, session, pair, param(req, "platform"), std::nullopt, address);
    redirect(res, "/dashboard");
}

// Turns a page number counted from 1 into an index from 0: "3" gives 2, while a missing value, "0"
// and "2x" give 0. Very large numbers end at the cap of 1000000.
std::size_t AccountServer::Impl::page_param(const http::Request& req) {
    const std::string p = param(req, "page");
    char* end = nullptr;
    const unsigned long n = std::strtoul(p.c_str(), &end, 10);
    return p.empty() || *end || n == 0 ? 0 : std::min<std::size_t>(n - 1, 1000000);
}

// A missing or malformed date shows today by the server's local clock instead of an error.
std::string AccountServer::Impl::day_param(const http::Request& req) const {
    const std::string d = param(req, "date");
    return util::is_date(d) ? d : util::today_local().text();
}

// Handlers capture this, so the Impl must outlive the route table. The session comes before the
// form token in each handler because the token is compared with the one in the session. Pages
// redirect a signed-out visitor, while the JSON paths answer 401, which a script can recognise.
void AccountServer::Impl::site_routes(http::Routes& s) {
    s.add("GET", "/", [](const auto&, auto& r) { redirect(r, "/dashboard"); });
    s.add("GET", "/signin", guarded([this](const auto& q, auto& r) { show_sign_in(q, r, false, 200, ""); }));
    s.add("GET", "/signup", guarded([this](const auto& q, auto& r) {
        // sign_in_or_up tests the option again, since a form can be posted without opening this
        // page.
        if (!opt.signup) return send_page(r, 403, pages::message_page("Sign-up is closed", "Ask your administrator for an account."));
        show_sign_in(q, r, true, 200, "");
    }));
    s.add("POST", "/signin", guarded([this](const auto& q, auto& r) { sign_in_or_up(q, r, false); }));
    s.add("POST", "/signup", guarded([this](const auto& q, auto& r) { sign_in_or_up(q, r, true); }));
    s.add("POST", "/signout", guarded([this](const http::Request& q, http::Answer& r) {
        auto sess = signed_in(q);
        // Sign-out needs the form token too, so another site cannot end a session. When the check
        // fails, session and cookie stay, and the redirect is the same.
        if (sess && form_ok_signed_in(q, *sess)) {
            store.delete_web_session(token_hash(*cookie(q, SESSION_COOKIE)));
            r.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + cookie_attrs(0));
        }
        redirect(r, "/signin");
    }));

    s.add("GET", "/dashboard", guarded([this](const http::Request& q, http::Answer& r) {
        const std::string pair = param(q, "pair");
        auto sess = signed_in(q);
        // Handled before the redirect for signed-out visitors, which would lose the nonce: they
        // get the sign-in form right here. Opening the link claims nothing; that takes a POST.
        if (!pair.empty()) {
            if (!valid_nonce(pair)) return send_page(r, 400, pages::message_page("Bad link", "This pairing link is malformed."));
            if (!sess) return show_sign_in(q, r, false, 200, "");
            const std::string platform = platform_of(param(q, "platform")).empty() ? "macos" : platform_of(param(q, "platform"));
            return send_page(r, 200, pages::confirm_pair_page(nav(*sess), pair, platform, pair_check(pair)));
        }
        if (!sess) return redirect(r, "/signin");
        const std::string day = day_param(q);
        send_page(r, 200, pages::dashboard_page(nav(*sess), day, fold_day(store.records_for_day(day, sess->account_id)), page_param(q)));
    }));
    s.add("POST", "/pair", guarded([this](const http::Request& q, http::Answer& r) {
        auto sess = signed_in(q);
        if (!sess) return redirect(r, "/signin");
        if (!form_ok_signed_in(q, *sess)) return send_page(r, 403, pages::message_page("Refused", "The form expired. Please try again."));
        if (!valid_nonce(param(q, "pair"))) return send_page(r, 400, pages::message_page("Bad link", "This pairing link is malformed."));
        claim(r, *sess, param(q, "pair"), param(q, "platform"),
              has_param(q, "code") ? std::optional<std::string>(param(q, "code")) : std::nullopt, client_address(q));
    }));
    s.add("GET", "/devices", guarded([this](const http::Request& q, http::Answer& r) {
        auto sess = signed_in(q);
        if (!sess) return redirect(r, "/signin");
        send_page(r, 200, pages::devices_page(nav(*sess), store.devices(sess->account_id)));
    }));
    s.add("POST", "/devices/revoke", guarded([this](const http::Request& q, http::Answer& r) {
        auto sess = signed_in(q);
        if (!sess) return redirect(r, "/signin");
        if (!form_ok_signed_in(q, *sess)) return send_page(r, 403, pages::message_page("Refused", "The form expired. Please try again."));
        const std::string id = param(q, "device");
        char* end = nullptr;
        const long long device = std::strtoll(id.c_str(), &end, 10);
        // The account id goes along, so another account's device can be answered as not found.
        // "12" reads as an id; "12a" and an empty value do not.
        if (id.empty() || *end != '\0' || !store.revoke_device(sess->account_id, device, util::utcnow_iso()))
            return send_page(r, 404, pages::message_page("Not found", "No such connected device."));
        redirect(r, "/devices");
    }));
    s.add("POST", "/devices/rename", guarded([this](const http::Request& q, http::Answer& r) {
        auto sess = signed_in(q);
        if (!sess) return redirect(r, "/signin");
        if (!form_ok_signed_in(q, *sess)) return send_page(r, 403, pages::message_page("Refused", "The form expired. Please try again."));
        const std::string id = param(q, "device");
        char* end = nullptr;
        const long long device = std::strtoll(id.c_str(), &end, 10);
        // A name that clean_device_name does not accept is passed on as an empty one, not answered
        // with an error.
        if (id.empty() || *end != '\0' || !store.rename_device(sess->account_id, device, clean_device_name(param(q, "name")).value_or("")))
            return send_page(r, 404, pages::message_page("Not found", "No such device."));
        redirect(r, "/devices");
    }));
    s.add("GET", "/team", guarded([this](const http::Request& q, http::Answer& r) {
        auto sess = signed_in(q);
        if (!sess) return redirect(r, "/signin");
        if (!is_admin(*sess)) return send_page(r, 403, pages::message_page("Administrators only", "The team view is for the administrator."));
        // One of the two is enough to choose the range view; the other is then empty and
        // range_error judges the pair.
        if (has_param(q, "from") || has_param(q, "to")) {
            const std::string from = param(q, "from"), to = param(q, "to");
            if (auto error = range_error(from, to)) return send_page(r, 400, pages::message_page("Bad range", *error));
            return send_page(r, 200, pages::team_range_page(nav(*sess), store.team_range(from, to)));
        }
        const std::string day = day_param(q);
        // nullopt in place of an account id asks for the records of all accounts, which is why the
        // is_admin check has to come first.
        send_page(r, 200, pages::team_page(nav(*sess), day, fold_day(store.records_for_day(day, std::nullopt)), page_param(q),
                                           near_limit_rows()));
    }));
    // The range as CSV, for the administrator's own sums.
    s.add("GET", "/team.csv", guarded([this](const http::Request& q, http::Answer& r) {
        auto sess = signed_in(q);
        if (!sess) return redirect(r, "/signin");
        if (!is_admin(*sess)) return send_page(r, 403, pages::message_page("Administrators only", "The team view is for the administrator."));
        const std::string from = param(q, "from"), to = param(q, "to");
        // Must pass before from and to go into the header below, as they come straight from the
        // query.
        if (auto error = range_error(from, to)) return send_page(r, 400, pages::message_page("Bad range", *error));
        r.set_header("Content-Disposition", "attachment; filename=\"kestrova-team-" + from + "-" + to + ".csv\"");
        r.set_content(range_csv(fold_range(from, to, store.records_between(from, to, std::nullopt))), "text/csv; charset=utf-8");
    }));
    // The same figures as JSON, for scripts and checks; read-only, signed-in only.
    s.add("GET", "/api/usage", guarded([this](const http::Request& q, http::Answer& r) {
        auto sess = signed_in(q);
        if (!sess) return send_error(r, 401, "not signed in");
        const std::string day = day_param(q);
        auto j = totals_json(fold_day(store.records_for_day(day, sess->account_id)));
        j["date"] = day;
        send_json(r, 200, j);
    }));
    s.add("GET", "/api/team", guarded([this](const http::Request& q, http::Answer& r) {
        auto sess = signed_in(q);
        if (!sess) return send_error(r, 401, "not signed in");
        if (!is_admin(*sess)) return send_error(r, 403, "administrators only");
        if (has_param(q, "from") || has_param(q, "to")) {
            const std::string from = param(q, "from"), to = param(q, "to");
            if (auto error = range_error(from, to)) return send_error(r, 400, *error);
            return send_json(r, 200, range_json(store.team_range(from, to)));
        }
        const std::string day = day_param(q);
        // The store returns the team's day already folded, where /api/usage folds the account's
        // records itself.
        auto j = totals_json(store.team_day(day));
        j["date"] = day;
        send_json(r, 200, j);
    }));
}

}  // namespace kestrova::server
