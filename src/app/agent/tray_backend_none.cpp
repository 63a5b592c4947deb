// Built when the tray libraries are missing: the agent runs headless.
#include "app/agent/tray_backend.h"

namespace kestrova::app::agent {

bool tray_available() { return false; }

std::unique_ptr<MenuBackend> make_tray_backend() { return nullptr; }

}  // namespace kestrova::app::agent
