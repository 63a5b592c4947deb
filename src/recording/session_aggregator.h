// Pairs start and end events of one (tool, pid) into session rows.
#pragma once

#include <cstdint>
#include <optional>

#include "recording/events.h"
#include "recording/store.h"

namespace kestrova::recording {

class SessionAggregator {
public:
    explicit SessionAggregator(Store& store) : store_(store) {}

    // Opens a row for a start event; for an end event closes the newest open row of
    // (tool, pid), writing `closing` with the end, and returns its id.
    std::optional<std::int64_t> handle(const Event& event, const Fields& closing = {});

private:
    Store& store_;
};

}  // namespace kestrova::recording
