#include "recording/session_aggregator.h"

namespace kestrova::recording {

std::optional<std::int64_t> SessionAggregator::handle(const Event& event, const Fields& closing) {
    if (event.event == EventType::SESSION_STARTED) {
        store_.open_session(event);
        return std::nullopt;
    }
    if (event.event != EventType::SESSION_ENDED) return std::nullopt;
    auto pid = event.metadata.find("pid");
    if (pid == event.metadata.end() || !pid->is_number_integer()) return std::nullopt;
    auto row = store_.find_open_session(event.tool, pid->get<std::int64_t>());
    if (!row) return std::nullopt;
    auto id = *row->integer("id");
    store_.close_session(id, event.timestamp, closing);
    return id;
}

}  // namespace kestrova::recording
