// Every test program runs with HOME in a temp folder, so a child process that inherits this
// program's environment never reads or writes the real home folder; and with the telemetry
// receiver off, so no agent or monitor a test starts takes the fixed port (a test that wants one
// gives its own).
#include <cstdlib>

#include "support/test_support.h"

namespace {
struct TempHome {
    kestrova::testing::TempDir dir;
    TempHome() {
        setenv("HOME", dir.str().c_str(), 1);
        setenv("KESTROVA_TELEMETRY_PORT", "0", 1);
    }
};
const TempHome temp_home;
}  // namespace
