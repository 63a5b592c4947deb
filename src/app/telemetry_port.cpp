#include "app/telemetry_port.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/json_text.h"

namespace kestrova::app {

int chosen_receiver_port(const config::Settings& s) {
    std::ifstream in(std::filesystem::path(s.DB_PATH).parent_path() / "telemetry-settings.json", std::ios::binary);
    if (!in) return 0;
    std::ostringstream text;
    text << in.rdbuf();
    auto doc = util::parse_json(text.str());
    if (!doc || !doc->is_object()) return 0;
    const auto& port = util::member(*doc, "port");
    if (!port.is_number_integer()) return 0;
    const auto n = port.get<std::int64_t>();
    return n > 0 && n <= 65535 ? static_cast<int>(n) : 0;
}

int receiver_port(const config::Settings& s) {
    if (s.TELEMETRY_PORT_GIVEN || s.TELEMETRY_PORT == 0) return s.TELEMETRY_PORT;
    if (const int chosen = chosen_receiver_port(s)) return chosen;
    return s.TELEMETRY_PORT;
}

}  // namespace kestrova::app
