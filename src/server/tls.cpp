#include "server/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "server/settings.h"

namespace kestrova::server {
namespace {

class TlsConnection final : public http::Connection {
public:
    TlsConnection(platform::Fd fd, SSL* ssl) : Connection(std::move(fd)), ssl_(ssl) {}
    ~TlsConnection() override { SSL_free(ssl_); }
    Want handshake() override {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        return r == 1 ? Want::Nothing : want_of(r);
    }
    ssize_t read(char* data, std::size_t size, Want& want) override {
        ERR_clear_error();
        const int r = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (r > 0) return r;
        if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return 0;
        want = want_of(r);
        return -1;
    }
    ssize_t write(const char* data, std::size_t size, Want& want) override {
        if (size == 0) return 0;
        ERR_clear_error();
        const int r = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (r > 0) return r;
        want = want_of(r);
        return -1;
    }
    bool buffered() const override { return SSL_pending(ssl_) > 0; }
    void finish() override {
        if (!SSL_is_init_finished(ssl_)) return;
        ERR_clear_error();
        SSL_shutdown(ssl_);
    }

private:
    Want want_of(int r) const {
        switch (SSL_get_error(ssl_, r)) {
            case SSL_ERROR_WANT_READ: return Want::Read;
            case SSL_ERROR_WANT_WRITE: return Want::Write;
            default: return Want::Closed;
        }
    }
    SSL* ssl_;
};

}  // namespace

TlsContext::TlsContext(const std::string& cert, const std::string& key) : ctx_(SSL_CTX_new(TLS_server_method())) {
    if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx_) != 1) {
        SSL_CTX_free(ctx_);
        throw SettingsError("cannot load the TLS certificate or key");
    }
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<http::Connection> TlsContext::open(platform::Fd fd) const {
    SSL* ssl = SSL_new(ctx_);
    if (!ssl || SSL_set_fd(ssl, fd.get()) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    return std::make_unique<TlsConnection>(std::move(fd), ssl);
}

}  // namespace kestrova::server
