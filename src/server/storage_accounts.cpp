// Accounts, sign-ins, pairings and devices.
#include "server/storage.h"

#include <algorithm>
#include <string_view>

#include "server/auth.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::server {

namespace {

// An empty optional becomes a default Value, which reaches the database as NULL. Queries such as
// the COALESCE in collect_pairing rely on that to tell "not given" from a real value.
Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value opt(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); }

}  // namespace

// An empty string counts as absent, just like nullopt. With neither label nor hostname, device 7
// on "linux" shows as "linux #7". near_limits builds the same name in SQL, so a change to the
// order or the format has to be made there too.
std::string device_name(std::int64_t id, const std::string& platform, const std::optional<std::string>& label,
                        const std::optional<std::string>& hostname) {
    if (label && !label->empty()) return *label;
    if (hostname && !hostname->empty()) return *hostname;
    return platform + " #" + std::to_string(id);
}

// Sanitizing comes before the loop because the loop trusts each lead byte to give the length of
// its character. The limit counts code points, not bytes, so a name of 64 characters can take up
// to 256 bytes.
std::optional<std::string> clean_device_name(std::string_view given) {
    const std::string text = util::sanitize_utf8(util::trim(given));
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < MAX_DEVICE_NAME;) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The length of a UTF-8 sequence is read from its first byte: 0x41 gives 1, 0xC3 gives 2,
        // 0xE2 gives 3 and 0xF0 gives 4. This holds only while i stands on the start of a
        // character, which stepping by len maintains.
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The comma ties the count to the append, so a dropped control character doesn't use up
        // any of the 64.
        if (c >= 0x20 && c != 0x7f) out.append(text, i, len), ++chars;
        i += len;
    }
    // The first trim isn't enough: dropping control characters or cutting the text can leave a
    // space at an end. With 63 letters, a space and more text, the cut falls right after the
    // space.
    out = std::string(util::trim(out));
    if (out.empty()) return std::nullopt;
    return out;
}

std::string Device::name() const { return device_name(id, platform, label, hostname); }

// The insert itself decides whether the address is free, so two sign-ups racing for it can't both
// win. RETURNING gives a row only if one was inserted, so an empty result means the address is
// taken. The address is passed on as given, with no change of case here.
std::optional<std::int64_t> Storage::create_account(const std::string& email, const std::string& password_hash) {
    auto c = pool_.acquire();
    const auto rows = c->query(
        "INSERT INTO accounts (email, password_hash, created_at) VALUES ($1, $2, $3) "
        "ON CONFLICT (email) DO NOTHING RETURNING id",
        {email, password_hash, util::utcnow_iso()});
    if (rows.empty()) return std::nullopt;
    return as_int(rows[0][0]);
}

std::optional<Account> Storage::find_account(const std::string& email) {
    auto c = pool_.acquire();
    const auto rows = c->query("SELECT id, email, password_hash, admin FROM accounts WHERE email = $1", {email});
    if (rows.empty()) return std::nullopt;
    return Account{as_int(rows[0][0]), as_text(rows[0][1]), as_text(rows[0][2]), as_int(rows[0][3]) != 0};
}

std::optional<std::string> Storage::account_email(std::int64_t account_id) {
    auto c = pool_.acquire();
    const auto rows = c->query("SELECT email FROM accounts WHERE id = $1", {account_id});
    if (rows.empty()) return std::nullopt;
    return as_text(rows[0][0]);
}

// The longest wait among the keys wins, and each key brings its own allowance of free failures. A
// key with no stored failures adds nothing.
std::int64_t Storage::sign_in_wait(const std::vector<std::pair<std::string, int>>& keys, std::int64_t now) {
    auto c = pool_.acquire();
    std::int64_t wait = 0;
    for (const auto& [key, free] : keys) {
        const auto rows = c->query("SELECT failures, last_at FROM sign_in_failures WHERE key = $1", {key});
        if (rows.empty()) continue;
        const auto last = as_int(rows[0][1]);
        // Old rows are deleted only when another failure is recorded, so one that is past its time
        // may still be in the table and has to be ignored here.
        if (now - last >= SIGN_IN_MEMORY_SECONDS) continue;
        // With a last failure at 100, a throttle of 4 and now at 102, the wait is 100 + 1 + 4 -
        // 102 = 3 seconds. Once the wait is over the sum is zero or negative, and the starting
        // value of 0 stands.
        const auto throttle = throttle_seconds(static_cast<int>(as_int(rows[0][0])), free);
        // Times are whole seconds: the failure may have come at the very end of its second, so
        // the wait counts from the next one, or a one-second wait could be none at all.
        if (throttle > 0) wait = std::max(wait, last + 1 + throttle - now);
    }
    return wait;
}

void Storage::sign_in_failed(const std::vector<std::string>& keys, std::int64_t now) {
    auto c = pool_.acquire();
    in_transaction(*c, [&] {
        // Clearing out old rows before counting means a key whose last failure is older than the
        // memory starts again at 1 instead of adding to its old count.
        c->query("DELETE FROM sign_in_failures WHERE last_at < $1", {now - SIGN_IN_MEMORY_SECONDS});
        for (const auto& key : keys)
            c->query("INSERT INTO sign_in_failures (key, failures, last_at) VALUES ($1, 1, $2) "
                     "ON CONFLICT (key) DO UPDATE SET failures = sign_in_failures.failures + 1, last_at = $2",
                     {key, now});
    });
}

// Forgets just this key's failures, so its next one counts as the first. Other keys that were
// charged for the same attempts keep their counts.
void Storage::sign_in_succeeded(const std::string& key) {
    auto c = pool_.acquire();
    c->query("DELETE FROM sign_in_failures WHERE key = $1", {key});
}

bool Storage::make_admin(const std::string& email, const std::string& password_hash) {
    auto c = pool_.acquire();
    // The new password, the ended sessions and the revoked devices belong to one transaction, so a
    // claimed account is never left with its new password while old access still works.
    return in_transaction(*c, [&] {
        // Trying the insert first tells the two cases apart: a returned id means a new account, no
        // row means the address exists and is claimed below.
        const auto made = c->query(
            "INSERT INTO accounts (email, password_hash, created_at, admin) VALUES ($1, $2, $3, 1) "
            "ON CONFLICT (email) DO NOTHING RETURNING id",
            {email, password_hash, util::utcnow_iso()});
        if (!made.empty()) return true;
        c->query("UPDATE accounts SET password_hash = $2, admin = 1 WHERE email = $1", {email, password_hash});
        // Whoever held the address before is shut out: their sign-ins and their machines.
        c->query("DELETE FROM web_sessions WHERE account_id = (SELECT id FROM accounts WHERE email = $1)", {email});
        // Devices revoked earlier keep their original time. Setting revoked_at is enough to stop a
        // device's token, since device_for_token skips revoked rows.
        c->query("UPDATE devices SET revoked_at = $2 WHERE revoked_at IS NULL AND "
                 "account_id = (SELECT id FROM accounts WHERE email = $1)",
                 {email, util::utcnow_iso()});
        return false;
    });
}

void Storage::create_web_session(const std::string& token_hash, std::int64_t account_id, const std::string& csrf,
                                 std::int64_t expires_at) {
    auto c = pool_.acquire();
    in_transaction(*c, [&] {
        // Subtracting the lifetime gives back the present time, provided the caller set expires_at
        // to now plus WEB_SESSION_LIFETIME (2,592,000 seconds). A caller using a longer lifetime
        // would make this delete sessions that are still valid.
        c->query("DELETE FROM web_sessions WHERE expires_at <= $1", {expires_at - WEB_SESSION_LIFETIME});
        c->query("INSERT INTO web_sessions (token_hash, account_id, csrf, expires_at) VALUES ($1, $2, $3, $4)",
                 {token_hash, account_id, csrf, expires_at});
    });
}

// A session is already over in the second it expires, which matches the `<=` of the cleanup in
// create_web_session. The email comes from the accounts table at each lookup, not from a copy in
// the session.
std::optional<WebSession> Storage::find_web_session(const std::string& token_hash, std::int64_t now) {
    auto c = pool_.acquire();
    const auto rows = c->query(
        "SELECT s.account_id, a.email, s.csrf FROM web_sessions s JOIN accounts a ON a.id = s.account_id "
        "WHERE s.token_hash = $1 AND s.expires_at > $2",
        {token_hash, now});
    if (rows.empty()) return std::nullopt;
    return WebSession{as_int(rows[0][0]), as_text(rows[0][1]), as_text(rows[0][2])};
}

void Storage::delete_web_session(const std::string& token_hash) {
    auto c = pool_.acquire();
    c->query("DELETE FROM web_sessions WHERE token_hash = $1", {token_hash});
}

bool Storage::open_pairing(const std::string& nonce_hash, const std::optional<std::string>& machine_id,
                           const std::optional<std::string>& challenge, std::int64_t now, std::int64_t expire_before,
                           const std::optional<std::string>& code_hash, const Opener& opener) {
    auto c = pool_.acquire();
    return in_transaction(*c, [&] {
        // Expired pairings go first, so an old row with the same nonce can't block the insert. A
        // pairing created exactly at expire_before is still live, as it is for the `>=` lookups in
        // the other methods.
        c->query("DELETE FROM pairings WHERE created_at < $1", {expire_before});
        // A nonce that is already known leaves its row untouched, so a second open can't replace
        // the machine, challenge or code of the first.
        return !c->query(
                     "INSERT INTO pairings (nonce_hash, machine_id, challenge, created_at, code_hash, hostname, upload_interval) "
                     "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (nonce_hash) DO NOTHING RETURNING nonce_hash",
                     {nonce_hash, opt(machine_id), opt(challenge), now, opt(code_hash), opt(opener.hostname),
                      opt(opener.upload_interval)})
                    .empty();
    });
}

// nullopt means there is no live pairing. An Opener with empty fields means the pairing is live
// but its agent said nothing of itself.
std::optional<Storage::Opener> Storage::pairing_opener(const std::string& nonce_hash, std::int64_t expire_before) {
    auto c = pool_.acquire();
    const auto rows = c->query("SELECT hostname, upload_interval FROM pairings WHERE nonce_hash = $1 AND created_at >= $2",
                               {nonce_hash, expire_before});
    if (rows.empty()) return std::nullopt;
    return Opener{as_opt_text(rows[0][0]), as_opt_int(rows[0][1])};
}

// There are two levels of absence: an outer nullopt for an unknown or expired pairing, and an
// empty code_hash for a live one opened without a code.
std::optional<Storage::PairingCode> Storage::pairing_code(const std::string& nonce_hash, std::int64_t expire_before) {
    auto c = pool_.acquire();
    const auto rows = c->query("SELECT code_hash, code_failures FROM pairings WHERE nonce_hash = $1 AND created_at >= $2",
                               {nonce_hash, expire_before});
    if (rows.empty()) return std::nullopt;
    return PairingCode{as_opt_text(rows[0][0]), static_cast<int>(as_int(rows[0][1]))};
}

int Storage::pairing_code_failed(const std::string& nonce_hash, int max_failures) {
    auto c = pool_.acquire();
    return in_transaction(*c, [&] {
        // Adding and reading back in one statement gives each wrong code its own count, even when
        // several arrive together.
        const auto rows = c->query(
            "UPDATE pairings SET code_failures = code_failures + 1 WHERE nonce_hash = $1 RETURNING code_failures", {nonce_hash});
        // Once the pairing is deleted, further wrong codes end here and get the same 0 as the one
        // that used up the last try.
        if (rows.empty()) return 0;
        const int failures = static_cast<int>(as_int(rows[0][0]));
        // With max_failures at 5, the first wrong code answers 4 and the fourth answers 1. The
        // fifth falls through, deletes the pairing and answers 0.
        if (failures < max_failures) return max_failures - failures;
        c->query("DELETE FROM pairings WHERE nonce_hash = $1", {nonce_hash});
        return 0;
    });
}

// nullopt covers both an unknown nonce and one opened without a challenge, so the caller can't
// tell them apart. Age isn't looked at here; collect_pairing checks it.
std::optional<std::string> Storage::pairing_challenge(const std::string& nonce_hash) {
    auto c = pool_.acquire();
    const auto rows = c->query("SELECT challenge FROM pairings WHERE nonce_hash = $1", {nonce_hash});
    if (rows.empty()) return std::nullopt;
    return as_opt_text(rows[0][0]);
}

ClaimResult Storage::claim_pairing(const std::string& nonce_hash, std::int64_t account_id, const std::string& platform,
                                   std::int64_t expire_before) {
    auto c = pool_.acquire();
    return in_transaction(*c, [&] {
        const auto rows = c->query(
            "SELECT account_id FROM pairings WHERE nonce_hash = $1 AND created_at >= $2", {nonce_hash, expire_before});
        if (rows.empty()) return ClaimResult::Unknown;
        // Claiming again from the same account succeeds without writing, so a repeated request
        // does no harm and the platform of the first claim stays.
        if (const auto owner = as_opt_int(rows[0][0])) return *owner == account_id ? ClaimResult::Claimed : ClaimResult::Taken;
        c->query("UPDATE pairings SET account_id = $2, platform = $3 WHERE nonce_hash = $1", {nonce_hash, account_id, platform});
        return ClaimResult::Claimed;
    });
}

std::optional<std::int64_t> Storage::collect_pairing(const std::string& nonce_hash, const std::string& token_hash,
                                                     std::int64_t expire_before, const std::string& now_iso) {
    auto c = pool_.acquire();
    // Marking the nonce and storing the token share a transaction, so a failure in between doesn't
    // use up the nonce without giving the device its token.
    return in_transaction(*c, [&]() -> std::optional<std::int64_t> {
        // Marking the nonce collected first makes a second, racing collect find nothing.
        const auto rows = c->query(
            "UPDATE pairings SET collected = 1 WHERE nonce_hash = $1 AND collected = 0 AND account_id IS NOT NULL "
            "AND created_at >= $2 RETURNING account_id, machine_id, platform, hostname, upload_interval",
            {nonce_hash, expire_before});
        if (rows.empty()) return std::nullopt;
        const auto account = as_int(rows[0][0]);
        const auto machine = as_opt_text(rows[0][1]);
        const auto platform = as_opt_text(rows[0][2]).value_or("macos");
        // These stay as raw Values so that a NULL passes unchanged into the COALESCE of the update
        // or into the insert.
        const Value hostname = rows[0][3], interval = rows[0][4];
        // Without a machine id there is nothing to match, so each such pairing makes a new device.
        if (machine) {
            const auto known = c->query("SELECT id FROM devices WHERE account_id = $1 AND machine_id = $2 ORDER BY id LIMIT 1",
                                        {account, *machine});
            // The lookup doesn't filter on revoked_at, so pairing again brings a revoked device
            // back under its old id. Its token hash is overwritten, which ends any earlier token.
            if (!known.empty()) {
                const auto id = as_int(known[0][0]);
                // A machine paired again keeps the name its owner gave it; its own name and
                // interval are what it says now.
                c->query("UPDATE devices SET token_hash = $2, platform = $3, revoked_at = NULL, "
                         "hostname = COALESCE($4, hostname), upload_interval = COALESCE($5, upload_interval) WHERE id = $1",
                         {id, token_hash, platform, hostname, interval});
                return id;
            }
        }
        const auto made = c->query(
            "INSERT INTO devices (account_id, machine_id, platform, token_hash, created_at, hostname, upload_interval) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
            {account, opt(machine), platform, token_hash, now_iso, hostname, interval});
        return as_int(made.at(0).at(0));
    });
}

// A revoked device is treated just like an unknown token, so the caller gets nullopt for both.
std::optional<Storage::TokenOwner> Storage::device_for_token(const std::string& token_hash) {
    auto c = pool_.acquire();
    const auto rows = c->query(
        "SELECT id, account_id FROM devices WHERE token_hash = $1 AND revoked_at IS NULL", {token_hash});
    if (rows.empty()) return std::nullopt;
    return TokenOwner{as_int(rows[0][0]), as_int(rows[0][1])};
}

std::vector<Device> Storage::devices(std::int64_t account_id) {
    auto c = pool_.acquire();
    std::vector<Device> out;
    // Device is filled by position, so the column order must follow the order of its fields.
    // hostname and label have the same type, and swapping them would still compile.
    for (const auto& r : c->query(
             "SELECT id, platform, first_upload, last_upload, revoked_at, hostname, label, upload_interval FROM devices "
             "WHERE account_id = $1 ORDER BY id",
             {account_id}))
        out.push_back(Device{as_int(r[0]), as_text(r[1]), as_opt_text(r[2]), as_opt_text(r[3]), as_opt_text(r[4]),
                             as_opt_text(r[5]), as_opt_text(r[6]), as_opt_int(r[7])});
    return out;
}

void Storage::set_device_limits(std::int64_t device_id, const std::vector<DeviceLimit>& limits) {
    auto c = pool_.acquire();
    in_transaction(*c, [&] {
        // The given windows replace the whole set, so an empty list clears the device's limits. If
        // the list names the same tool and window twice, the first entry is kept.
        c->query("DELETE FROM device_limits WHERE device_id = $1", {device_id});
        for (const auto& l : limits)
            c->query("INSERT INTO device_limits (device_id, tool, limit_window, used_percent, resets_at, full_at, observed_at) "
                     "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (device_id, tool, limit_window) DO NOTHING",
                     {device_id, l.tool, l.window, l.used_percent, opt(l.resets_at), opt(l.full_at), l.observed_at});
        return 0;
    });
}

std::vector<Storage::NearLimit> Storage::near_limits(std::int64_t now, double at_least) {
    auto c = pool_.acquire();
    std::vector<NearLimit> out;
    // A window with no reset time counts as still open, but can qualify only by its percentage.
    // The pace test needs both times: with resets_at 10000, a full_at of 8000 leaves 2000 seconds
    // and is listed even at 40 percent, while 8200 leaves exactly 1800 and is not.
    for (const auto& r : c->query(
             "SELECT a.email, COALESCE(d.label, d.hostname, d.platform || ' #' || CAST(d.id AS TEXT)), d.id, l.tool, l.limit_window, l.used_percent, l.resets_at, l.full_at, l.observed_at "
             "FROM device_limits l JOIN devices d ON d.id = l.device_id JOIN accounts a ON a.id = d.account_id "
             "WHERE d.revoked_at IS NULL AND (l.resets_at IS NULL OR l.resets_at > $1) AND (l.used_percent >= $2 OR "
             "(l.full_at IS NOT NULL AND l.resets_at IS NOT NULL AND l.resets_at - l.full_at > 1800)) "
             "ORDER BY l.used_percent DESC, a.email, d.id, l.tool, l.limit_window",
             {now, at_least})) {
        NearLimit n;
        n.account_email = as_text(r[0]);
        n.device_name = as_text(r[1]);
        // Column 2 is the device id, which NearLimit doesn't carry, so the indexes jump from 1 to
        // 3.
        n.limit.tool = as_text(r[3]);
        n.limit.window = as_text(r[4]);
        n.limit.used_percent = as_opt_real(r[5]).value_or(0);
        n.limit.resets_at = as_opt_int(r[6]);
        n.limit.full_at = as_opt_int(r[7]);
        n.limit.observed_at = as_int(r[8]);
        out.push_back(std::move(n));
    }
    return out;
}

// Matching on the account as well keeps one account from renaming another's device; such a call
// answers false, as for an unknown id. An empty label is stored as NULL so that the COALESCE in
// near_limits falls through to the hostname. The label is otherwise stored as passed, without the
// trimming and cutting of clean_device_name.
bool Storage::rename_device(std::int64_t account_id, std::int64_t device_id, const std::string& label) {
    auto c = pool_.acquire();
    return !c->query("UPDATE devices SET label = $3 WHERE id = $1 AND account_id = $2 RETURNING id",
                     {device_id, account_id, label.empty() ? Value() : Value(label)})
                .empty();
}

// True only for the call that does the revoking: a repeat, an unknown id or another account's
// device answers false, and the first revocation time stays. The row itself remains, so devices()
// still lists it and collect_pairing can revive it.
bool Storage::revoke_device(std::int64_t account_id, std::int64_t device_id, const std::string& now_iso) {
    auto c = pool_.acquire();
    return !c->query(
                 "UPDATE devices SET revoked_at = $3, token_hash = NULL WHERE id = $1 AND account_id = $2 "
                 "AND revoked_at IS NULL RETURNING id",
                 {device_id, account_id, now_iso})
                .empty();
}

}  // namespace kestrova::server
