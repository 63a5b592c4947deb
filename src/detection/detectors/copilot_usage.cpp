#include "detection/detectors/copilot_usage.h"

#include <stdexcept>

namespace kestrova::detection {

std::vector<util::Json> CopilotUsageReaderMixin::local_usage_sessions(const std::string& since,
                                                                      const std::string& until) const {
    if (!reader_) throw std::logic_error("no Copilot session reader attached");
    return reader_(since, until);
}

}  // namespace kestrova::detection
