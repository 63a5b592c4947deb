// A temp HOME and the settings made from it, with no vendor folder: every log folder the
// program reads defaults to a place under this HOME.
#pragma once

#include "config/settings.h"
#include "support/test_support.h"

namespace kestrova::testing {

struct TempHome {
    TempDir tmp;
    config::Settings s = config::load_settings({{"HOME", tmp.str()}, {"KESTROVA_VENDOR_DIR", ""}});
};

}  // namespace kestrova::testing

namespace kestrova::testing {

// The settings of this test program's environment (its HOME is a temp folder).
inline config::Settings process_settings() { return config::load_settings(config::process_environment()); }

}  // namespace kestrova::testing
