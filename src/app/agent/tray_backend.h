// The tray icon on Linux desktops: a StatusNotifierItem (libayatana-appindicator) with the
// agent's menu, and notifications through the desktop's notification service. Optional at build
// time.
#pragma once

#include <memory>

#include "app/agent/menu.h"

namespace kestrova::app::agent {

// Whether this build carries the tray.
bool tray_available();

// The tray backend, or nullptr when this build has none or no display can be opened.
std::unique_ptr<MenuBackend> make_tray_backend();

}  // namespace kestrova::app::agent
