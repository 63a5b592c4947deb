// kestrova-server speaking HTTPS itself: a certificate and key loaded once, and a TLS
// connection for each accepted socket. The handshake, like the request, is waited for on the
// one thread that waits for every connection, so a client that stalls it holds no worker.
#pragma once

#include <memory>
#include <string>

#include "http/server.h"
#include "platform/fd.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kestrova::server {

class TlsContext {
public:
    // Throws SettingsError when the certificate or key cannot be loaded or do not match.
    TlsContext(const std::string& cert, const std::string& key);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // The connection for an accepted socket, its handshake still to come; nullptr when OpenSSL
    // cannot make one.
    std::unique_ptr<http::Connection> open(platform::Fd fd) const;

private:
    SSL_CTX* ctx_;
};

}  // namespace kestrova::server
