// The readiness protocol of a service manager (systemd's sd_notify, for a unit of Type=notify):
// one datagram of "NAME=value" lines to the socket the manager names in $NOTIFY_SOCKET.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::platform {

// Sends `state` ("READY=1\nSTATUS=...") to `socket`: a path, or "@name" for a name in the abstract
// namespace. False when `socket` is empty or not such an address, or the datagram did not go;
// never throws, never blocks.
bool notify_service_manager(const std::string& socket, std::string_view state);

}  // namespace kestrova::platform
