// The assistants' own telemetry: what one OTLP/HTTP JSON export of logs says about answered API
// requests (numbers only: every text an export may carry, prompts included, is dropped here),
// and the bearer token a sender must present.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/store.h"
#include "util/expected.h"

namespace kestrova::usage {

struct OtlpLogs {
    std::vector<recording::TelemetryRequest> requests;
    std::size_t records = 0;  // log records read, of any kind
};

// The api_request records of one export, or why the body is not an OTLP logs export (not JSON,
// nested past the limit, no resourceLogs list). Records of other services or kinds, and
// api_request records without a session id, are read past.
util::Expected<OtlpLogs, std::string> read_otlp_logs(std::string_view body);

// Whether the body is an OTLP metrics export (only checked, never kept: the logs carry each
// request, the metrics only running sums of them).
bool is_otlp_metrics(std::string_view body);

// The token in the file at `path`, made (random, owner-only) when the file is missing or does not
// hold one. Throws std::system_error when it can be neither read nor made.
std::string telemetry_token(const std::string& path);

// Whether the Authorization header value presents `token` ("Bearer TOKEN"), compared in constant time.
bool bearer_matches(std::string_view header, std::string_view token);

}  // namespace kestrova::usage
