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
