// The account tier both Codex detectors report, from Codex's auth.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::detection {

// The key of the provider's namespaced auth claim inside the Codex id token.
inline constexpr std::string_view CODEX_AUTH_CLAIM = "https://api.openai.com/auth";

// From the file at `auth_path`.
std::optional<std::string> codex_account_tier(const std::string& auth_path);

// "chatgpt_plan_type" of the auth claim in a JSON Web Token's payload; the signature is not checked.
std::optional<std::string> plan_from_jwt(std::string_view id_token);

}  // namespace kestrova::detection
