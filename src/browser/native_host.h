// The native-messaging host: a browser starts it for its extension and sends it the
// extension's session reports, which it checks and writes, one file each, into the spool
// folder that the browser detector drains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_text.h"

namespace kestrova::browser {

// The longest message a browser may send a host is 1 MiB; anything longer is refused.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1024 * 1024;

struct CheckedReport {
    std::optional<util::Json> report;  // the fields that may be stored, in a fixed order
    std::string error;                 // why not, when report is empty
};

// Parses one message and keeps only the keys a report may carry, each of its kind. No other
// field (no page text, no prompt) ever passes.
CheckedReport check_report(std::string_view message);

// Writes reports into the spool folder: each appears whole under its final ".json" name, and
// the names' byte order is the order in which they were written, across restarts and between
// several hosts at once.
class SpoolWriter {
public:
    explicit SpoolWriter(std::string folder);
    ~SpoolWriter();
    SpoolWriter(const SpoolWriter&) = delete;
    SpoolWriter& operator=(const SpoolWriter&) = delete;

    // The final file name; throws std::runtime_error with a one-line reason.
    std::string write(const util::Json& report);

private:
    void open_lock();

    std::string folder_;
    int lock_fd_ = -1;
};

// Reads framed messages from `in_fd` (a 32-bit length in native byte order, then that many
// bytes of UTF-8 JSON) and answers each on `out_fd` in the same framing. Returns the exit
// status: 0 at the end of input, 1 after a frame that cannot be read.
int run_host(int in_fd, int out_fd, const std::string& spool_folder);

}  // namespace kestrova::browser
