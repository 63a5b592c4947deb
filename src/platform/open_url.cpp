#include "platform/open_url.h"

namespace kestrova::platform {

bool is_openable_url(const std::string& url) {
    const bool http = url.rfind("http://", 0) == 0;
    const bool https = url.rfind("https://", 0) == 0;
    if (!http && !https) return false;
    if (url.size() == (http ? 7u : 8u)) return false;
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace kestrova::platform
