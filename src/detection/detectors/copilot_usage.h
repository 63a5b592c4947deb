// The Copilot detectors' usage capability: their conversations are read from Copilot's own
// session folders, not through the usage tools. The reading itself belongs to the usage layer,
// which knows the capability by its slice slug; a reader function can be attached for callers
// that ask the detector directly.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/detectors/base.h"
#include "util/json_text.h"

namespace kestrova::detection {

class CopilotUsageReaderMixin : public LocalUsageReader {
public:
    static constexpr std::string_view USAGE_SLICE_SLUG = "copilot-local";
    // The conversations whose last activity falls in [since, until), as usage entries.
    using SessionsReader = std::function<std::vector<util::Json>(std::string_view since, std::string_view until)>;

    explicit CopilotUsageReaderMixin(SessionsReader reader = {}) : reader_(std::move(reader)) {}

    // The slicer that reads the same logs; `ccusage`'s "copilot" report reads other logs.
    std::string_view usage_slice_slug() const override { return USAGE_SLICE_SLUG; }
    // Throws std::logic_error when no reader was attached.
    std::vector<util::Json> local_usage_sessions(const std::string& since, const std::string& until) const override;

private:
    SessionsReader reader_;
};

}  // namespace kestrova::detection
