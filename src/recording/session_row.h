// A row read back from the database, reached by column name or position.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json_text.h"

namespace kestrova::recording {

// One SQL value: NULL, INTEGER, REAL or TEXT.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }
util::Json value_to_json(const Value& v);

class SessionRow {
public:
    SessionRow() = default;
    SessionRow(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);
    // A row of any shape, e.g. a pseudo-session made in memory.
    static SessionRow from_pairs(std::vector<std::pair<std::string, Value>> pairs);

    // Throws std::out_of_range when `column` is not one of the row's columns.
    const Value& operator[](std::string_view column) const;
    const Value& at(size_t index) const { return values_.at(index); }
    bool has(std::string_view column) const;
    size_t size() const { return values_.size(); }
    const std::vector<std::string>& columns() const { return *columns_; }

    // Typed reads: nullopt for NULL or a value of another kind (an INTEGER is read as a real too).
    std::optional<std::string> text(std::string_view column) const;
    std::optional<std::int64_t> integer(std::string_view column) const;
    std::optional<double> real(std::string_view column) const;

    // Column names to values, in column order.
    util::Json to_json() const;

private:
    std::shared_ptr<const std::vector<std::string>> columns_ = std::make_shared<std::vector<std::string>>();
    std::vector<Value> values_;
};

}  // namespace kestrova::recording
