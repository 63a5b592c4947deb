// The assistants' own logs as the readers meet them on disk: the first byte picks Claude Code's
// JSON lines, a Codex rollout or a Gemini chat, the rest is the file. A file that does not read
// is an exception of that conversation, never a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "usage/usage_slice.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrova;
    static const fs::path root = fs::temp_directory_path() / ("kestrova-fuzz-logs-" + std::to_string(::getpid()));
    static const config::Settings settings = [] {
        fs::create_directories(root / "claude" / "p");
        fs::create_directories(root / "codex" / "sessions");
        fs::create_directories(root / "gemini" / "h" / "chats");
        return config::load_settings({{"HOME", root.string()},
                                      {"KESTROVA_VENDOR_DIR", ""},
                                      {"KESTROVA_CLAUDE_PROJECTS_DIR", (root / "claude").string()},
                                      {"KESTROVA_CODEX_SESSIONS_DIR", (root / "codex" / "sessions").string()},
                                      {"KESTROVA_GEMINI_TMP_DIR", (root / "gemini").string()}});
    }();
    if (size == 0) return 0;
    const char* slugs[] = {"claude", "codex", "gemini"};
    const fs::path files[] = {root / "claude" / "p" / "fz.jsonl", root / "codex" / "sessions" / "fz.jsonl",
                              root / "gemini" / "h" / "chats" / "session-fz.json"};
    const int which = data[0] % 3;
    {
        std::ofstream out(files[which], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    try {
        (void)usage::detail::read_records(settings, slugs[which], "fz");
    } catch (const std::exception&) {
    }
    return 0;
}
