// Secrets of the account service: password hashes, random tokens, and the sign-in rate limit.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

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

// At most `per_window` requests per key (an address) in each `window`; thread-safe.
class WindowLimiter {
public:
    using Clock = std::chrono::steady_clock;
    WindowLimiter(int per_window, std::chrono::seconds window)
        : per_window_(per_window), window_(window) {}
    bool allow(const std::string& address);

private:
    int per_window_;
    std::chrono::seconds window_;
    std::mutex mu_;
    std::map<std::string, std::pair<Clock::time_point, int>> seen_;
};

// Failed sign-ins per account and per address within a sliding window; thread-safe.
class SignInLimiter {
public:
    using Clock = std::chrono::steady_clock;
    SignInLimiter(int per_account = 5, int per_address = 20, std::chrono::seconds window = std::chrono::minutes(15))
        : per_account_(per_account), per_address_(per_address), window_(window) {}
    bool blocked(const std::string& account, const std::string& address);
    void failed(const std::string& account, const std::string& address);
    void succeeded(const std::string& account);

private:
    int count(const std::string& key, Clock::time_point now);
    int per_account_, per_address_;
    std::chrono::seconds window_;
    std::mutex mutex_;
    std::map<std::string, std::deque<Clock::time_point>> failures_;  // guarded by mutex_
};

}  // namespace kestrova::server
