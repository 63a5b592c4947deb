// The account service's data: accounts, web sign-ins, pairings, devices and uploaded records,
// through one set of queries that runs on SQLite and on PostgreSQL alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/db.h"
#include "server/records.h"

namespace kestrova::server {

// Brings the schema up to date; safe to run on every start and from several processes.
void migrate(Connection& c);
int schema_version(Connection& c);

struct Account {
    std::int64_t id = 0;
    std::string email;
    std::string password_hash;
    bool admin = false;  // made or claimed by `kestrova-server admin add`, or created as the administrator at start
};

struct WebSession {
    std::int64_t account_id = 0;
    std::string email;
    std::string csrf;
};

struct Device {
    std::int64_t id = 0;
    std::string platform;
    std::optional<std::string> first_upload, last_upload, revoked_at;
    std::optional<std::string> hostname;  // as the machine named itself at pairing
    std::optional<std::string> label;     // as its owner renamed it on the site
    std::optional<std::int64_t> upload_interval;  // seconds, as its agent said at pairing
    std::string name() const;
};

// A device as the site shows it: the name its owner gave it, else the machine's own hostname,
// else "<platform> #<id>".
std::string device_name(std::int64_t id, const std::string& platform, const std::optional<std::string>& label,
                        const std::optional<std::string>& hostname);

// Longest name a device may be given or give itself, in characters.
inline constexpr std::size_t MAX_DEVICE_NAME = 64;
// A device name as given (a hostname sent at pairing, a name typed on the site): trimmed, control
// characters dropped, cut to MAX_DEVICE_NAME characters; nullopt when nothing is left.
std::optional<std::string> clean_device_name(std::string_view given);

// How many folders a team range lists by name.
inline constexpr std::size_t TOP_FOLDERS = 100;

// How long a web sign-in lasts, seconds.
constexpr std::int64_t WEB_SESSION_LIFETIME = 30LL * 24 * 3600;

enum class ClaimResult { Claimed, Unknown, Taken };

struct Collected {
    std::string token;
    std::int64_t device_id = 0;
};

class Storage {
public:
    explicit Storage(Pool& pool) : pool_(pool) {}

    // Accounts. create_account answers nullopt when the address is taken.
    std::optional<std::int64_t> create_account(const std::string& email, const std::string& password_hash);
    std::optional<Account> find_account(const std::string& email);
    std::optional<std::string> account_email(std::int64_t account_id);
    // Creates the account as an administrator, or claims an existing one: its password becomes
    // `password_hash` and its web sign-ins end. True when it was created.
    bool make_admin(const std::string& email, const std::string& password_hash);

    // Failed sign-ins, shared by every server on the database. How many seconds from `now` a
    // sign-in must wait, given each key and how many failures it may have before waits begin.
    std::int64_t sign_in_wait(const std::vector<std::pair<std::string, int>>& keys, std::int64_t now);
    void sign_in_failed(const std::vector<std::string>& keys, std::int64_t now);
    void sign_in_succeeded(const std::string& key);

    // Web sign-ins, stored by the SHA-256 of their cookie value.
    void create_web_session(const std::string& token_hash, std::int64_t account_id, const std::string& csrf,
                            std::int64_t expires_at);
    std::optional<WebSession> find_web_session(const std::string& token_hash, std::int64_t now);
    void delete_web_session(const std::string& token_hash);

    // Pairing, by the SHA-256 of the nonce. open answers false when the nonce is already known.
    // What the agent says of itself when it opens a pairing; all optional (older agents say none).
    struct Opener {
        std::optional<std::string> hostname;
        std::optional<std::int64_t> upload_interval;  // seconds
    };
    bool open_pairing(const std::string& nonce_hash, const std::optional<std::string>& machine_id,
                      const std::optional<std::string>& challenge, std::int64_t now,
                      std::int64_t expire_before, const std::optional<std::string>& code_hash = std::nullopt,
                      const Opener& opener = {});
    // The opener of a live pairing, for its pages.
    std::optional<Opener> pairing_opener(const std::string& nonce_hash, std::int64_t expire_before);
    // A live pairing's code: whether it was opened with one (the hash of the code its agent
    // shows) and how many wrong codes were typed for it. nullopt: unknown or expired.
    struct PairingCode {
        std::optional<std::string> code_hash;
        int failures = 0;
    };
    std::optional<PairingCode> pairing_code(const std::string& nonce_hash, std::int64_t expire_before);
    // Counts a wrong code; at `max_failures` the pairing is deleted. The tries left (0: void).
    int pairing_code_failed(const std::string& nonce_hash, int max_failures);
    ClaimResult claim_pairing(const std::string& nonce_hash, std::int64_t account_id, const std::string& platform,
                              std::int64_t expire_before);
    // Once a claimed nonce is collected the device gets `token_hash`; the same machine on the
    // same account keeps its device. nullopt: not claimed, unknown, expired or collected already.
    // The challenge the nonce was opened with, if it was opened with one.
    std::optional<std::string> pairing_challenge(const std::string& nonce_hash);
    std::optional<std::int64_t> collect_pairing(const std::string& nonce_hash, const std::string& token_hash,
                                                std::int64_t expire_before, const std::string& now_iso);

    // Devices.
    struct TokenOwner {
        std::int64_t device_id = 0;
        std::int64_t account_id = 0;
    };
    std::optional<TokenOwner> device_for_token(const std::string& token_hash);
    std::vector<Device> devices(std::int64_t account_id);
    bool revoke_device(std::int64_t account_id, std::int64_t device_id, const std::string& now_iso);
    // Names one of the account's devices; an empty label gives it back its own hostname.
    bool rename_device(std::int64_t account_id, std::int64_t device_id, const std::string& label);

    // Upload: every record upserted in one transaction; answers how many were written.
    std::size_t upsert_records(std::int64_t device_id, const std::vector<Record>& records, const std::string& now_iso);

    // A device's plan-limit windows as its latest upload gave them, replacing the ones before.
    void set_device_limits(std::int64_t device_id, const std::vector<DeviceLimit>& limits);
    // Windows of devices not revoked that have not reset by `now` (Unix seconds) and are at
    // `at_least` percent or more, or at this pace run out more than 30 minutes before they reset:
    // fullest first.
    struct NearLimit {
        std::string account_email, device_name;
        DeviceLimit limit;
    };
    std::vector<NearLimit> near_limits(std::int64_t now, double at_least = 80);

    // A day's records, of one account or of all; ordered by account, device and start.
    std::vector<StoredRecord> records_for_day(const std::string& day, std::optional<std::int64_t> account_id);
    // The records of days from..to (inclusive), by day, then as for one day.
    std::vector<StoredRecord> records_between(const std::string& from, const std::string& to,
                                              std::optional<std::int64_t> account_id);

    // The whole team's figures, summed in the database from the day sums every upload keeps up
    // to date: the same totals and breakdowns fold_range and fold_day give, without the rows.
    // A big team's folders run to tens of thousands: per_repo holds the `top_folders` of
    // largest cost (ties by name), the rest summed in other_repo.
    RangeView team_range(const std::string& from, const std::string& to, std::size_t top_folders = TOP_FOLDERS);
    DayView team_day(const std::string& day);

private:
    std::size_t write_records(Connection& c, std::int64_t device_id, const std::vector<const Record*>& records,
                              const std::string& now_iso);

    Pool& pool_;
};

}  // namespace kestrova::server
