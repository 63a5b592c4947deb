// Prices the user gives for models the usage tool cannot price. The usage tool takes price
// overrides in its own config file, so the user's file is turned into one and every run of the
// tool is pointed at it: the tool stays the one authority that turns tokens into dollars.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"

namespace kestrova::usage {

// Dollars per million tokens of each kind.
struct ModelPrice {
    double input = 0, output = 0, cache_read = 0, cache_write = 0;
};
using UserPrices = std::map<std::string, ModelPrice>;

class PricesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The prices file: {"model": {"input": 3, "output": 15, "cache_read": 0.3, "cache_write": 3.75}}.
// An absent file is no prices; a file that is not such an object throws PricesError naming the
// fault (a missing kind counts as 0; negative or non-numeric prices are refused).
UserPrices parse_user_prices(std::string_view text);
UserPrices load_user_prices(const config::Settings& s);

// The usage tool's config text holding the prices as its per-token overrides.
std::string usage_tool_config(const UserPrices& prices);

// The arguments that price a usage tool run: "--offline" always (the tool's built-in price
// list; nothing is fetched), then "--config" and the file holding the user's prices (written
// beside the database when it changed) when there are any. A prices file that cannot be read
// is logged once and ignored.
std::vector<std::string> price_arguments(const config::Settings& s);

// The bundled usage tool's version ("ccusage 20.0.24"), or "ccusage" when it cannot be read.
std::string usage_tool_name(const config::Settings& s);

// What priced a row: `tool_name` (usage_tool_name, read once by the caller), with the prices
// file named when one of `models` (comma-separated) took its price from there.
std::string priced_by(const config::Settings& s, const std::string& tool_name, const UserPrices& prices,
                      const std::optional<std::string>& models);

}  // namespace kestrova::usage
