// The assistants' stores the matching reads beside the usage tool, as met on disk: the first byte
// picks a Droid conversation log, its settings file, a Copilot events file or an OpenCode SQLite
// store, the rest is the file. Every reader answers "no facts" for what it cannot read; an
// exception here is a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "usage/assistant_stores.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrova;
    static const fs::path root = fs::temp_directory_path() / ("kestrova-fuzz-stores-" + std::to_string(::getpid()));
    static const config::Settings settings = [] {
        fs::create_directories(root / "droid" / "-w-p");
        fs::create_directories(root / ".copilot" / "session-state" / "fz");
        fs::create_directories(root / "opencode");
        return config::load_settings({{"HOME", root.string()},
                                      {"KESTROVA_VENDOR_DIR", ""},
                                      {"DROID_SESSIONS_DIR", (root / "droid").string()},
                                      {"OPENCODE_DATA_DIR", (root / "opencode").string()}});
    }();
    if (size == 0) return 0;
    const fs::path files[] = {root / "droid" / "-w-p" / "fz.jsonl", root / "droid" / "-w-p" / "fz.settings.json",
                              root / ".copilot" / "session-state" / "fz" / "events.jsonl",
                              root / "opencode" / "opencode.db"};
    const char* slugs[] = {"droid", "droid", "copilot", "opencode"};
    const int which = data[0] % 4;
    {
        std::ofstream out(files[which], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    const usage::UsageEntry entry = {{"sessionId", "fz"}, {"totalTokens", 1}};
    (void)usage::with_store_activity(settings, slugs[which], {entry});
    // A half-written store leaves its journal files beside it; the next input starts clean.
    if (which == 3)
        for (const char* extra : {"opencode.db-wal", "opencode.db-shm", "opencode.db-journal"})
            fs::remove(root / "opencode" / extra);
    return 0;
}
