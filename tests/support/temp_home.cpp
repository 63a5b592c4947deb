// Every test program runs with HOME in a temp folder, so a child process that inherits this
// program's environment never reads or writes the real home folder.
#include <cstdlib>

#include "support/test_support.h"

namespace {
struct TempHome {
    kestrova::testing::TempDir dir;
    TempHome() { setenv("HOME", dir.str().c_str(), 1); }
};
const TempHome temp_home;
}  // namespace
