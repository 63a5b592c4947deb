#include "usage/prices.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "util/files.h"
#include "util/json_text.h"
#include "util/log.h"

namespace kestrova::usage {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_PRICES_BYTES = 1 << 20;

std::optional<std::string> read_small(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(MAX_PRICES_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_PRICES_BYTES) throw PricesError(path + " is larger than 1 MB");
    return text;
}

}  // namespace

UserPrices parse_user_prices(std::string_view text) {
    auto doc = util::parse_json(text).value_or(util::Json::value_t::discarded);
    if (doc.is_discarded()) {
        const std::string place = util::json_error_place(text);
        throw PricesError((place.empty() ? "" : place + "; ") + "not a JSON object of models");
    }
    if (!doc.is_object()) throw PricesError("1:1: not a JSON object of models");
    UserPrices out;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (it.key().empty()) throw PricesError("a model without a name");
        if (!it->is_object()) throw PricesError("\"" + it.key() + "\" must be an object of prices");
        ModelPrice p;
        for (auto [key, slot] : {std::pair{"input", &p.input}, {"output", &p.output}, {"cache_read", &p.cache_read},
                                 {"cache_write", &p.cache_write}}) {
            auto v = it->find(key);
            if (v == it->end()) continue;
            if (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < 0)
                throw PricesError("\"" + it.key() + "\"." + key + " must be a number of dollars, 0 or more");
            *slot = v->get<double>();
        }
        out[it.key()] = p;
    }
    return out;
}

UserPrices load_user_prices(const config::Settings& s) {
    if (s.PRICES_PATH.empty()) return {};
    auto text = read_small(s.PRICES_PATH);
    if (!text) return {};
    try {
        return parse_user_prices(*text);
    } catch (const PricesError& e) {
        // "path:LINE:COLUMN: ..." when the place is known, as compilers write it.
        const std::string what = e.what();
        const bool placed = !what.empty() && what.front() >= '0' && what.front() <= '9';
        throw PricesError(s.PRICES_PATH + (placed ? ":" : ": ") + what);
    }
}

std::string usage_tool_config(const UserPrices& prices) {
    util::Json overrides = util::Json::object();
    for (const auto& [model, p] : prices) {
        // The tool takes dollars per token.
        overrides[model] = util::Json{{"inputCostPerToken", p.input / 1e6},
                                      {"outputCostPerToken", p.output / 1e6},
                                      {"cacheReadInputTokenCost", p.cache_read / 1e6},
                                      {"cacheCreationInputTokenCost", p.cache_write / 1e6}};
    }
    return util::json_text(util::Json{{"defaults", util::Json{{"pricingOverrides", std::move(overrides)}}}});
}

std::vector<std::string> price_arguments(const config::Settings& s) {
    static util::log::Episode episode("usage", "reading the prices file");
    // The price list built into the tool, never one fetched: without it the tool looks up
    // models it does not know on the internet at every run, and a day's figures would change
    // with whatever answered.
    std::vector<std::string> args{"--offline"};
    UserPrices prices;
    try {
        prices = load_user_prices(s);
        episode.succeeded();
    } catch (const std::exception& e) {
        episode.failed(e.what());
        return args;
    }
    if (prices.empty() || s.USAGE_TOOL_CONFIG_PATH.empty()) return args;
    const std::string config = usage_tool_config(prices);
    std::optional<std::string> current;
    try {
        current = read_small(s.USAGE_TOOL_CONFIG_PATH);
    } catch (const PricesError&) {
    }
    if (current != config) {
        try {
            std::error_code ec;
            fs::create_directories(fs::path(s.USAGE_TOOL_CONFIG_PATH).parent_path(), ec);
            util::replace_file(s.USAGE_TOOL_CONFIG_PATH, config);
        } catch (const std::exception& e) {
            episode.failed(e.what());
            return args;
        }
    }
    args.insert(args.end(), {"--config", s.USAGE_TOOL_CONFIG_PATH});
    return args;
}

namespace {

std::string read_usage_tool_name(const std::string& vendor_root) {
    std::ifstream in(fs::path(vendor_root) / "node_modules/ccusage/package.json");
    if (!in) return "ccusage";
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto doc = util::parse_json(text).value_or(util::Json::value_t::discarded);
    if (doc.is_discarded() || !doc.is_object()) return "ccusage";
    auto v = doc.find("version");
    if (v == doc.end() || !v->is_string()) return "ccusage";
    return "ccusage " + v->get<std::string>();
}

}  // namespace

std::string usage_tool_name(const config::Settings& s) {
    if (!s.VENDOR_ROOT) return "ccusage";
    // Asked for every conversation-day a sweep writes: the tool folder is fixed at start, so its
    // package file is read once per folder.
    static std::mutex mutex;
    static std::map<std::string, std::string> names;
    std::lock_guard lock(mutex);
    auto [it, fresh] = names.try_emplace(*s.VENDOR_ROOT);
    if (fresh) it->second = read_usage_tool_name(*s.VENDOR_ROOT);
    return it->second;
}

std::string priced_by(const config::Settings& s, const std::string& tool_name, const UserPrices& prices,
                      const std::optional<std::string>& models) {
    const std::string& name = tool_name;
    if (!models || prices.empty()) return name;
    std::stringstream list(*models);
    for (std::string m; std::getline(list, m, ',');)
        if (prices.count(m)) return name + " + " + fs::path(s.PRICES_PATH).filename().string();
    return name;
}

}  // namespace kestrova::usage
