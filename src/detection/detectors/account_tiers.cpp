#include "detection/detectors/account_tiers.h"

#include <fstream>
#include <sstream>

#include "util/text.h"

namespace kestrova::detection {

namespace detail {

bool truthy(const util::Json& v) {
    switch (v.type()) {
        case util::Json::value_t::null: return false;
        case util::Json::value_t::boolean: return v.get<bool>();
        case util::Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case util::Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case util::Json::value_t::number_float: return v.get<double>() != 0.0;
        case util::Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case util::Json::value_t::array:
        case util::Json::value_t::object: return !v.empty();
        default: return false;
    }
}

std::optional<util::Json> read_json_file(const std::string& path, bool require_utf8) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.bad()) return std::nullopt;
        std::string text = ss.str();
        if (require_utf8 && !util::is_valid_utf8(text)) return std::nullopt;
        return util::parse_json(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace detail

namespace {

// Python's str() of a JSON scalar; containers as JSON text.
std::string text_form(const util::Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return util::json_text(v);
}

std::string home_file(const std::string& home, const char* rel) {
    return home.back() == '/' ? home + rel : home + "/" + rel;
}

}  // namespace

std::optional<std::string> claude_code_account_tier(bool api_key_set, const std::string& home) {
    if (api_key_set) return "api-key (pay per token)";
    if (home.empty()) return std::nullopt;
    auto data = detail::read_json_file(home_file(home, ".claude.json"));
    if (!data || !data->is_object()) return std::nullopt;
    auto it = data->find("oauthAccount");
    if (it == data->end() || !it->is_object()) return std::nullopt;
    auto org = it->find("organizationType");
    if (org == it->end() || !detail::truthy(*org)) return std::nullopt;
    std::string t = text_form(*org);
    if (t.rfind("claude_", 0) == 0) t.erase(0, 7);
    return "subscription (" + t + ")";
}

std::optional<std::string> gemini_cli_account_tier(bool api_key_set, const std::string& home) {
    if (api_key_set) return "api-key (pay per token)";
    if (home.empty()) return std::nullopt;
    auto data = detail::read_json_file(home_file(home, ".gemini/google_accounts.json"));
    if (!data || !data->is_object()) return std::nullopt;
    auto truthy_key = [&](const char* key) {
        auto it = data->find(key);
        return it != data->end() && detail::truthy(*it);
    };
    if (truthy_key("active")) return "google-account (free/personal)";
    if (truthy_key("old")) return "logged-out (was google-account)";
    return std::nullopt;
}

std::optional<std::string> claude_code_account_tier(const config::Settings& s) {
    return claude_code_account_tier(s.ANTHROPIC_API_KEY_SET, s.HOME);
}

std::optional<std::string> gemini_cli_account_tier(const config::Settings& s) {
    return gemini_cli_account_tier(s.GEMINI_API_KEY_SET, s.HOME);
}

}  // namespace kestrova::detection
