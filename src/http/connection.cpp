// The pieces of a server's configuration that are not the serving itself: the plain
// connection's reads and writes, the routes' table and how an address is written.
#include "http/server.h"

#include "platform/socket.h"

namespace kestrova::http {

ssize_t Connection::read(char* data, std::size_t size, Want& want) {
    bool would_block = false;
    const ssize_t n = platform::receive_some(fd(), data, size, would_block);
    if (n < 0) want = would_block ? Want::Read : Want::Closed;
    return n;
}

ssize_t Connection::write(const char* data, std::size_t size, Want& want) {
    bool would_block = false;
    const ssize_t n = platform::send_some(fd(), data, size, would_block);
    if (n < 0) want = would_block ? Want::Write : Want::Closed;
    return n;
}

void Routes::add(std::string method, std::string path, Handler handler, Screen screen) {
    list.push_back(Route{std::move(method), std::move(path), std::move(handler), std::move(screen)});
}

const Routes::Route* Routes::find(const std::string& method, const std::string& path) const {
    for (const auto& r : list)
        if (r.path == path && (r.method == method || (r.method == "GET" && method == "HEAD"))) return &r;
    return nullptr;
}

std::string host_port(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos && !host.starts_with("[");
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace kestrova::http
