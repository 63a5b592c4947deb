#include "util/crypto.h"

#include <blake2.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>

namespace kestrova::util::crypto {
namespace {

static_assert(OPENSSL_VERSION_MAJOR == 3, "the library opened below is libcrypto.so.3");
constexpr const char* LIBCRYPTO = "libcrypto.so.3";
constexpr const char* LIBB2 = "libb2.so.1";

void* open_library(const char* name) {
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw Unavailable(std::string("cannot load ") + name + ": " + (why ? why : "not found"));
    }
    return handle;
}

template <typename F>
F find(void* handle, const char* library, const char* name) {
    auto f = reinterpret_cast<F>(::dlsym(handle, name));
    if (!f) throw Unavailable(std::string("cannot find ") + name + " in " + library);
    return f;
}

struct Libcrypto {
    decltype(&::SHA1) sha1;
    decltype(&::SHA256) sha256;
    decltype(&::HMAC) hmac;
    decltype(&::EVP_sha256) evp_sha256;
    decltype(&::RAND_bytes) rand_bytes;
    decltype(&::EVP_EncodeBlock) encode_block;
    decltype(&::EVP_DecodeBlock) decode_block;
};

struct Libb2 {
    decltype(&::blake2b) blake2b;
};

// Loaded once; a failed load is tried again at the next call (and throws again).
template <typename T, typename Load>
const T& once(Load load) {
    static std::mutex mu;
    static std::optional<T> loaded;
    std::lock_guard lock(mu);
    if (!loaded) loaded = load();
    return *loaded;
}

const Libcrypto& libcrypto() {
    return once<Libcrypto>([] {
        void* h = open_library(LIBCRYPTO);
        return Libcrypto{
            find<decltype(&::SHA1)>(h, LIBCRYPTO, "SHA1"),
            find<decltype(&::SHA256)>(h, LIBCRYPTO, "SHA256"),
            find<decltype(&::HMAC)>(h, LIBCRYPTO, "HMAC"),
            find<decltype(&::EVP_sha256)>(h, LIBCRYPTO, "EVP_sha256"),
            find<decltype(&::RAND_bytes)>(h, LIBCRYPTO, "RAND_bytes"),
            find<decltype(&::EVP_EncodeBlock)>(h, LIBCRYPTO, "EVP_EncodeBlock"),
            find<decltype(&::EVP_DecodeBlock)>(h, LIBCRYPTO, "EVP_DecodeBlock"),
        };
    });
}

const Libb2& libb2() {
    return once<Libb2>([] { return Libb2{find<decltype(&::blake2b)>(open_library(LIBB2), LIBB2, "blake2b")}; });
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::array<std::uint8_t, 20> sha1(std::string_view data) {
    std::array<std::uint8_t, 20> out{};
    libcrypto().sha1(bytes(data), data.size(), out.data());
    return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    std::array<std::uint8_t, 32> out{};
    libcrypto().sha256(bytes(data), data.size(), out.data());
    return out;
}

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data) {
    const auto& c = libcrypto();
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    c.hmac(c.evp_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), out.data(), &len);
    return out;
}

bool random_bytes(unsigned char* out, std::size_t size) {
    return libcrypto().rand_bytes(out, static_cast<int>(size)) == 1;
}

std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = libcrypto().encode_block(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64_decode_block(std::string_view text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = libcrypto().decode_block(reinterpret_cast<unsigned char*>(out.data()), bytes(text),
                                           static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void blake2b(unsigned char* out, std::size_t size, std::string_view data) {
    if (libb2().blake2b(out, data.data(), nullptr, size, data.size(), 0) != 0)
        throw std::invalid_argument("BLAKE2b output must be 1 to 64 bytes");
}

}  // namespace kestrova::util::crypto
