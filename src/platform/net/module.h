// What the network module offers. libcurl and its dozen libraries (TLS twice over, Kerberos,
// LDAP, SSH...) cost a process about 5 MB of memory just by being loaded, so they live in a
// module of their own, loaded by the first request: the monitor and an agent that never
// uploads do without them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrova::platform::net {

inline constexpr int MODULE_VERSION = 1;
inline constexpr const char* MODULE_FILE = "libkestrova_net.so";
inline constexpr const char* MODULE_ENTRY = "kestrova_net_module";

struct Request {
    bool post = false;
    std::string url;
    std::string body;                  // POST only
    std::vector<std::string> headers;  // "Name: value"
    double timeout_seconds = 15;
    std::string user_agent;
    std::size_t max_answer_bytes = 0;
};

struct Answer {
    bool ok = false;         // an answer came, whatever its status
    bool too_large = false;  // it was cut off at max_answer_bytes
    long status = 0;
    std::string body;
    std::string error;  // when not ok
};

struct Module {
    int version;
    Answer (*perform)(const Request& request);
    // Scheme and host of an absolute URL as curl reads it (the parser that then connects);
    // false when it is no such URL.
    bool (*url_parts)(const std::string& url, std::string& scheme, std::string& host);
};

}  // namespace kestrova::platform::net

extern "C" const kestrova::platform::net::Module* kestrova_net_module();
