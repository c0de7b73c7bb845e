/*
 * Writes nlohmann JSON values as text, compact or indented two spaces per level, and reads text
 * strictly. append_json and append_json_pretty recurse through arrays and objects and hand each
 * leaf to append_scalar, which uses format_double for floats and append_json_string for strings.
 * The members variants write one object from a caller's list in its own order. parse_json_strict
 * wraps the nlohmann parser with a callback that refuses repeated member names and non-finite
 * floats, and turns parser exceptions into Error text.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <set>
#include <string>

namespace lm {

namespace {

using Json = nlohmann::json;

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void append_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_float: out += format_double(v.get<double>()); break;
    case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    default: out += "null"; break;  // binary and discarded values never reach a writer
  }
}

}  // namespace

std::string format_double(double v) {
  // NaN and infinities have no JSON form and are written as null.
  if (!std::isfinite(v)) return "null";
  // Shortest round-trip digits in scientific form, e.g. "-1.234e+33" or "5e-01".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  const int exp10 = std::stoi(std::string(sci.substr(e_pos + 1)));

  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // v = digits × 10^k; the integer part has `kk` digits.
  const int n = static_cast<int>(digits.size());
  // kk is the position of the decimal point from the left of digits: 1234.5 comes as "1.2345e+03",
  // so digits is "12345", kk 4 and k -1.
  const int kk = exp10 + 1;
  const int k = kk - n;
  // Whole numbers of up to 16 integer digits get zeros and ".0". For example, 100 comes as "1e+02"
  // with k 2 and gives "100.0", and 0 gives "0.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_json(std::string& out, const Json& v) {
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      append_json(out, e);
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    // An nlohmann::json object is a std::map by default, so members come out in ascending key
    // order.
    for (const auto& [key, value] : v.items()) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, key);
      out += ':';
      append_json(out, value);
    }
    out += '}';
  } else {
    append_scalar(out, v);
  }
}

std::string json_compact(const Json& v) {
  std::string out;
  append_json(out, v);
  return out;
}

void append_json_pretty(std::string& out, const Json& v, int depth) {
  if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    std::size_t left = v.size();
    for (const auto& e : v) {
      indent(out, depth + 1);
      append_json_pretty(out, e, depth + 1);
      // Counting down finds the last element, which takes no comma.
      out += --left ? ",\n" : "\n";
    }
    indent(out, depth);
    out += ']';
  } else if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    std::size_t left = v.size();
    for (const auto& [key, value] : v.items()) {
      indent(out, depth + 1);
      append_json_string(out, key);
      out += ": ";
      append_json_pretty(out, value, depth + 1);
      out += --left ? ",\n" : "\n";
    }
    indent(out, depth);
    out += '}';
  } else {
    append_scalar(out, v);
  }
}

void append_json_members(std::string& out, const JsonMembers& members) {
  out += '{';
  bool first = true;
  // Members are written in the list's own order, with no sorting or check for repeats.
  for (const auto& [name, value] : members) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
    append_json(out, value);
  }
  out += '}';
}

void append_json_members_pretty(std::string& out, const JsonMembers& members, int depth) {
  if (members.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  std::size_t left = members.size();
  for (const auto& [name, value] : members) {
    indent(out, depth + 1);
    append_json_string(out, name);
    out += ": ";
    append_json_pretty(out, value, depth + 1);
    out += --left ? ",\n" : "\n";
  }
  indent(out, depth);
  out += '}';
}

Expected<Json> parse_json_strict(std::string_view text) {
  // nlohmann keeps the last of repeated members silently; the callback sees
  // every key as it is read, so each open object keeps the names seen so far.
  std::vector<std::set<std::string>> open_objects;
  std::string problem;
  Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      // Only objects push a set, so equal names in different or nested objects never clash.
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // Only the first problem is kept; the callback returns true, so parsing still runs to the
        // end.
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get<std::string>()).second && problem.empty())
          problem = "duplicate field `" + parsed.get<std::string>() + "`";
        break;
      case Json::parse_event_t::value:
        // Any float value that is not finite is refused.
        if (parsed.is_number_float() && !std::isfinite(parsed.get<double>()) && problem.empty())
          problem = "number out of range";
        break;
      default: break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), check);
    // A recorded problem wins even though the text parsed.
    if (!problem.empty()) return Error{problem};
    return value;
  } catch (const Json::exception& e) {
    // Malformed text raises a parse exception whose message becomes the error.
    return Error{e.what()};
  }
}

}  // namespace lm
