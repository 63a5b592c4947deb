#include "util/crypto.h"

#include <blake2.h>
#include <dlfcn.h>
#include <nettle/hmac.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <optional>

namespace kestrova::util {
namespace {

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

constexpr const char* LIBB2 = "libb2.so.1";
using Blake2b = decltype(&::blake2b);

// Loaded once; a failed load is tried again at the next call.
Expected<Blake2b, std::string> libb2() {
    static std::mutex mu;
    static Blake2b loaded = nullptr;
    std::lock_guard lock(mu);
    if (loaded) return loaded;
    void* handle = ::dlopen(LIBB2, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return unexpected(std::string("cannot load ") + LIBB2 + ": " + (why ? why : "not found"));
    }
    loaded = reinterpret_cast<Blake2b>(::dlsym(handle, "blake2b"));
    if (!loaded) return unexpected(std::string("cannot find blake2b in ") + LIBB2);
    return loaded;
}

}  // namespace

std::array<std::uint8_t, 20> sha1(std::string_view data) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data.size(), bytes(data));
    std::array<std::uint8_t, 20> out{};
    sha1_digest(&ctx, out.size(), out.data());
    return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), bytes(data));
    std::array<std::uint8_t, 32> out{};
    sha256_digest(&ctx, out.size(), out.data());
    return out;
}

std::string sha256_hex(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : sha256(data)) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data) {
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, key.size(), bytes(key));
    hmac_sha256_update(&ctx, data.size(), bytes(data));
    std::array<std::uint8_t, 32> out{};
    hmac_sha256_digest(&ctx, out.size(), out.data());
    return out;
}

bool random_bytes(unsigned char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::getrandom(out, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Expected<Done, std::string> blake2b(unsigned char* out, std::size_t size, std::string_view data) {
    if (size < 1 || size > 64) return unexpected(std::string("BLAKE2b output must be 1 to 64 bytes"));
    auto f = libb2();
    if (!f) return unexpected(f.error());
    if ((*f)(out, data.data(), nullptr, size, data.size(), 0) != 0) return unexpected(std::string("BLAKE2b failed"));
    return Done{};
}

}  // namespace kestrova::util
