#include "server/auth.h"

#include <sodium.h>

#include <semaphore>
#include <stdexcept>

#include "util/base64.h"
#include "util/crypto.h"

namespace kestrova::server {

void init_crypto() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
}

namespace {

// Each Argon2id hash takes 64 MiB; a flood of sign-ins or sign-ups would otherwise take as many
// at once as there are request threads. Requests beyond this wait their turn.
constexpr std::ptrdiff_t MAX_CONCURRENT_HASHES = 2;
std::counting_semaphore<MAX_CONCURRENT_HASHES> hash_slots(MAX_CONCURRENT_HASHES);

struct HashSlot {
    HashSlot() { hash_slots.acquire(); }
    ~HashSlot() { hash_slots.release(); }
};

}  // namespace

std::string hash_password(std::string_view password) {
    HashSlot slot;
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("out of memory hashing a password");
    return out;
}

bool verify_password(std::string_view hash, std::string_view password) {
    HashSlot slot;
    const std::string h(hash);
    return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

void burn_password_check(std::string_view password) {
    static const std::string dummy = hash_password("not a password anyone has");
    (void)verify_password(dummy, password);
}

std::string random_token() {
    unsigned char bytes[32];
    if (!util::random_bytes(bytes, sizeof bytes)) throw std::runtime_error("no secure random source");
    return util::base64url(bytes, sizeof bytes);
}

std::string token_hash(std::string_view token) { return util::sha256_hex(token); }

std::string challenge_of(std::string_view verifier) {
    const auto digest = util::sha256(verifier);
    return util::base64url(digest.data(), digest.size());
}

bool WindowLimiter::allow(const std::string& address) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    // Old windows go as new ones begin, so the map holds only the recent addresses.
    if (seen_.size() > 10000)
        std::erase_if(seen_, [&](const auto& kv) { return now - kv.second.first >= window_; });
    auto& [start, count] = seen_[address];
    if (now - start >= window_) {
        start = now;
        count = 0;
    }
    return ++count <= per_window_;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrova::server
