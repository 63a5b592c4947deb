#include "detection/detectors/codex_account.h"

#include "config/settings.h"
#include "detection/detectors/account_tiers.h"
#include "util/base64.h"

namespace kestrova::detection {

namespace {

// URL-safe Base64, padded or not (the standard alphabet's "+" and "/" accepted too).
std::optional<std::string> decode_base64url(std::string_view s) {
    std::string url_safe(s);
    for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return util::base64_decode(url_safe, util::Base64Alphabet::UrlSafe, util::Base64Padding::Optional);
}

}  // namespace

std::optional<std::string> plan_from_jwt(std::string_view id_token) {
    auto first = id_token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = id_token.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto bytes = decode_base64url(id_token.substr(first + 1, second - first - 1));
    if (!bytes) return std::nullopt;
    auto parsed = util::parse_json(*bytes);
    if (!parsed) return std::nullopt;
    util::Json data = std::move(*parsed);
    if (!data.is_object()) return std::nullopt;
    auto claim = data.find(std::string(CODEX_AUTH_CLAIM));
    if (claim == data.end() || !claim->is_object()) return std::nullopt;
    auto plan = claim->find("chatgpt_plan_type");
    if (plan == claim->end() || !plan->is_string() || plan->get_ref<const std::string&>().empty()) return std::nullopt;
    return plan->get<std::string>();
}

std::optional<std::string> codex_account_tier(const std::string& auth_path) {
    auto data = detail::read_json_file(auth_path, /*require_utf8=*/true);
    if (!data || !data->is_object()) return std::nullopt;
    util::Json tokens = util::Json::object();
    if (auto it = data->find("tokens"); it != data->end() && it->is_object()) tokens = *it;
    std::optional<std::string> plan;
    if (auto it = tokens.find("id_token"); it != tokens.end() && it->is_string()) plan = plan_from_jwt(it->get<std::string>());
    if (plan && !plan->empty()) return "subscription (" + *plan + ")";
    auto mode = data->find("auth_mode");
    bool apikey_mode = mode != data->end() && mode->is_string() && mode->get<std::string>() == "apikey";
    auto key = data->find("OPENAI_API_KEY");
    if (apikey_mode || (key != data->end() && detail::truthy(*key))) return "api-key";
    return std::nullopt;
}

}  // namespace kestrova::detection
