#pragma once
// JSON writing rules shared by the server and the native clients:
// compact text for the wire, two-space pretty text for the history file,
// object members in the order nlohmann::json keeps them (ascending bytes),
// integers kept as integers and floats in the shortest text that reads back.

#include "common/error.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lm {

// Shortest decimal text that reads back to the same double, always with a
// decimal point or an exponent: 8.0, 0.5, 1.25, 1e21, 1.5e-7, -0.0.
// Plain notation for magnitudes from 1e-5 up to below 1e16. Non-finite
// values have no JSON form and give "null".
std::string format_double(double v);

// A JSON string literal: escapes only where JSON requires them (quote,
// backslash, control characters); everything else is copied as UTF-8.
void append_json_string(std::string& out, std::string_view s);

// Compact JSON: no spaces, no line breaks.
void append_json(std::string& out, const nlohmann::json& v);
std::string json_compact(const nlohmann::json& v);

// Pretty JSON: one member or element per line, two spaces per level, empty
// containers as "[]" / "{}", no line break at the end. `depth` is the level
// of the line the value starts on.
void append_json_pretty(std::string& out, const nlohmann::json& v, int depth = 0);

// An object whose members must keep a fixed order (not the ascending one).
using JsonMembers = std::vector<std::pair<std::string_view, nlohmann::json>>;
void append_json_members(std::string& out, const JsonMembers& members);
void append_json_members_pretty(std::string& out, const JsonMembers& members, int depth);

// Parses a JSON text strictly: a member name repeated inside any one object
// and a number too large for a double are errors, like malformed text.
Expected<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace lm
