#pragma once
// The history as CSV for spreadsheets: byte-order mark, "sep=;", 27 columns,
// semicolons between cells, LF line ends.

#include "server/record.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace lm::api {

// Quotes a cell that holds ';', '"', CR or LF (doubling its quotes).
std::string csv_escape(std::string_view cell);

// Fixed-point with two decimals, rounded from the exact binary value, ties to
// the even digit: 93.456 → "93.46", 5 → "5.00", 0.125 → "0.12".
std::string format_fixed2(double v);

// The cell for member `name` of a record's `client` value.
std::string client_cell(const nlohmann::json& client, std::string_view name);

// The whole CSV text of `records` (sorted by id here, stably).
std::string history_csv_text(std::vector<server::Record> records);

}  // namespace lm::api
