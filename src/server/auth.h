// Secrets of the account service: password hashes, random tokens, and the sign-in rate limit.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "util/time.h"

namespace kestrova::server {

// Must run once before anything below.
void init_crypto();

// Argon2id, in libsodium's self-describing text form.
std::string hash_password(std::string_view password);
bool verify_password(std::string_view hash, std::string_view password);
// Spends the time of a verification, so an unknown address answers as slowly as a known one.
void burn_password_check(std::string_view password);

// 32 random bytes in URL-safe Base64 without padding (43 characters).
std::string random_token();
// What is stored in place of a token: its SHA-256 in hex.
std::string token_hash(std::string_view token);
bool constant_time_equal(std::string_view a, std::string_view b);
// A pairing verifier's challenge: URL-safe Base64, unpadded, of its SHA-256 (43 characters).
std::string challenge_of(std::string_view verifier);

// At most `per_window` requests per key (an address) in each `window` of `now`'s time (the
// process clock, which a test sets); thread-safe.
class WindowLimiter {
public:
    using Now = std::function<util::TimePoint()>;
    WindowLimiter(int per_window, std::chrono::seconds window, Now now = util::now)
        : per_window_(per_window), window_(window), now_(std::move(now)) {}
    bool allow(const std::string& address);

private:
    int per_window_;
    std::chrono::seconds window_;
    Now now_;
    std::mutex mu_;
    std::map<std::string, std::pair<util::TimePoint, int>> seen_;
};

// Failed sign-ins slow down rather than lock out: after `free` failures each further one doubles
// the wait before the next attempt is heard (1 s, 2 s, 4 s ... at most 15 minutes); the right
// password works once the wait is over. Failures are forgotten an hour after the last one.
inline constexpr std::int64_t SIGN_IN_MEMORY_SECONDS = 3600;
inline std::int64_t throttle_seconds(int failures, int free) {
    if (failures < free) return 0;
    const int doublings = failures - free;
    return doublings >= 10 ? 900 : std::min<std::int64_t>(std::int64_t{1} << doublings, 900);
}



}  // namespace kestrova::server
