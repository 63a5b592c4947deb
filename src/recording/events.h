// The store's side of detection events: the event type detection emits, read back from raw_events.
#pragma once

#include "detection/event.h"
#include "recording/session_row.h"

namespace kestrova::recording {

using detection::Event;
using detection::EventType;

// From a map of raw_events column names to values. Throws std::invalid_argument when a
// required column is missing or the event text is unknown.
Event event_from_row(const SessionRow& row);

}  // namespace kestrova::recording
