// A temp HOME and the settings made from it, with no vendor folder: every log folder the
// program reads defaults to a place under this HOME.
#pragma once

#include <string>

#include "config/settings.h"
#include "support/json_lines.h"
#include "support/test_support.h"

namespace kestrova::testing {

struct TempHome {
    TempDir tmp;
    config::Settings s = config::load_settings({{"HOME", tmp.str()}, {"KESTROVA_VENDOR_DIR", ""}});
};

// A TempHome that writes into each assistant's default log folder; each returns the file's path.
struct LogHome : TempHome {
    std::string claude(const std::string& rel, const std::string& text) const { return tmp.write(".claude/projects/" + rel, text); }
    std::string codex(const std::string& rel, const std::string& text) const { return tmp.write(".codex/" + rel, text); }
    std::string gemini(const std::string& rel, const std::string& text) const { return tmp.write(".gemini/tmp/" + rel, text); }
    std::string copilot(const std::string& rel, const std::string& text) const {
        return tmp.write(".copilot/session-state/" + rel, text);
    }
};

}  // namespace kestrova::testing
