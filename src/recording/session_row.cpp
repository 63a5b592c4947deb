/*
 * Holds one row as a shared list of column names and a list of values matched by position, and
 * turns it into typed values or JSON. Lookups by name scan the list from the front and use the
 * position found to index the values. The typed reads go through operator[], so a missing column
 * throws, while nullopt means the column is there but holds NULL or another kind.
 */
#include "recording/session_row.h"

#include <algorithm>

namespace kestrova::recording {

util::Json value_to_json(const Value& v) {
    return std::visit(
        [](const auto& x) -> util::Json {
            using T = std::decay_t<decltype(x)>;
            // std::monostate has no JSON form of its own, so NULL is mapped by hand.
            if constexpr (std::is_same_v<T, std::monostate>)
                return nullptr;
            else
                return x;
        },
        v);
}

SessionRow::SessionRow(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {
    // operator[] takes a position from columns_ and uses it on values_ unchecked, so the two
    // lengths have to agree from the start.
    if (values_.size() != columns_->size()) throw std::invalid_argument("row width differs from its columns");
}

SessionRow SessionRow::from_pairs(std::vector<std::pair<std::string, Value>> pairs) {
    auto cols = std::make_shared<std::vector<std::string>>();
    std::vector<Value> vals;
    for (auto& [k, v] : pairs) {
        cols->push_back(std::move(k));
        vals.push_back(std::move(v));
    }
    return SessionRow(std::move(cols), std::move(vals));
}

bool SessionRow::has(std::string_view column) const {
    return std::find(columns_->begin(), columns_->end(), column) != columns_->end();
}

const Value& SessionRow::operator[](std::string_view column) const {
    auto it = std::find(columns_->begin(), columns_->end(), column);
    if (it == columns_->end()) throw std::out_of_range("no such column: " + std::string(column));
    return values_[static_cast<size_t>(it - columns_->begin())];
}

std::optional<std::string> SessionRow::text(std::string_view column) const {
    const auto& v = (*this)[column];
    if (auto p = std::get_if<std::string>(&v)) return *p;
    return std::nullopt;
}

std::optional<std::int64_t> SessionRow::integer(std::string_view column) const {
    const auto& v = (*this)[column];
    if (auto p = std::get_if<std::int64_t>(&v)) return *p;
    return std::nullopt;
}

std::optional<double> SessionRow::real(std::string_view column) const {
    const auto& v = (*this)[column];
    if (auto p = std::get_if<double>(&v)) return *p;
    // A whole number stored as INTEGER, such as 3, is read as 3.0.
    if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<double>(*p);
    return std::nullopt;
}

util::Json SessionRow::to_json() const {
    util::Json out = util::Json::object();
    for (size_t i = 0; i < values_.size(); ++i) out[(*columns_)[i]] = value_to_json(values_[i]);
    return out;
}

}  // namespace kestrova::recording
