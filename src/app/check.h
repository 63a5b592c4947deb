// `kestrova check`: a day's figures per tool beside the usage tool's own daily report of the
// same logs, for when a figure is in doubt.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "app/context.h"
#include "util/time.h"

namespace kestrova::app {

// Brings the day's ledger up to date, then prints one line per slug and "reconciled" or
// "differs". 0 when every slug's tokens are equal and costs agree to $0.000001; 1 when not (or
// the database or a usage tool fails); 2 for a day still to come.
// Notes are wrapped to `width` when given.
int run_check(const AppContext& ctx, std::optional<util::Day> date, std::ostream& out, std::ostream& err,
              std::optional<std::size_t> width = std::nullopt);

}  // namespace kestrova::app
