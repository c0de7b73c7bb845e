/*
 * Checks a parsed JSON body and fills a ResultIn, one field at a time in a fixed order, stopping
 * at the first error. Each field helper looks up its member, treats absence (and null for optional
 * fields) as "not given", checks the JSON kind and rejects numbers that are not finite. Error
 * texts combine the field name, a description of the value from describe, and the expected kind.
 * client is copied as it stands once every float inside it is finite.
 */
#include "api/result_in.hpp"

#include "common/json.hpp"

#include <cmath>
#include <string_view>

namespace lm::api {

namespace {

using Json = nlohmann::json;

// The value as the error text describes it: `string "abc"`, `integer `5``, ...
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    // Signed and unsigned integers are described the same way, for example integer `5`.
    case Json::value_t::number_integer: return "integer `" + json_compact(v) + "`";
    case Json::value_t::number_float: return "floating point `" + json_compact(v) + "`";
    case Json::value_t::string: {
      std::string out = "string ";
      append_json_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Example: ping_ms given as true gives "ping_ms: invalid type: boolean `true`, expected f64".
Error invalid(std::string_view field, const Json& v, std::string_view expected) {
  return Error{std::string(field) + ": invalid type: " + describe(v) + ", expected " + std::string(expected)};
}

// Walks arrays and objects recursively. Only float values are tested, because integer kinds are
// always finite.
bool all_finite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (!all_finite(e)) return false;
  return true;
}

// Null is not accepted here: it fails is_number and is reported as "invalid type: null". Integer
// values are accepted and converted to double.
std::optional<Error> required_number(const Json& body, std::string_view name, double& out) {
  auto it = body.find(name);
  if (it == body.end()) return Error{"missing field `" + std::string(name) + "`"};
  if (!it->is_number()) return invalid(name, *it, "f64");
  out = it->get<double>();
  // For example, a value that parsed to infinity is reported as out of range.
  if (!std::isfinite(out)) return Error{std::string(name) + ": number out of range"};
  return std::nullopt;
}

std::optional<Error> optional_number(const Json& body, std::string_view name, std::optional<double>& out) {
  auto it = body.find(name);
  // Absent or null leaves `out` empty, and the record later stores no value.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) return invalid(name, *it, "f64");
  out = it->get<double>();
  if (!std::isfinite(*out)) return Error{std::string(name) + ": number out of range"};
  return std::nullopt;
}

std::optional<Error> optional_text(const Json& body, std::string_view name, std::optional<std::string>& out) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return invalid(name, *it, "a string");
  out = it->get<std::string>();
  return std::nullopt;
}

}  // namespace

Expected<ResultIn> parse_result_in(const Json& body) {
  // For example, an array body gives "invalid type: sequence, expected struct ResultIn".
  if (!body.is_object()) return Error{"invalid type: " + describe(body) + ", expected struct ResultIn"};
  ResultIn in;
  std::optional<Error> e;
  // When several fields are wrong, the order of these checks decides which error is reported.
  if ((e = optional_text(body, "device", in.device))) return *e;
  if ((e = optional_text(body, "segment", in.segment))) return *e;
  if ((e = required_number(body, "download_mbps", in.download_mbps))) return *e;
  if ((e = required_number(body, "upload_mbps", in.upload_mbps))) return *e;
  if ((e = required_number(body, "ping_ms", in.ping_ms))) return *e;
  if ((e = required_number(body, "jitter_ms", in.jitter_ms))) return *e;
  if ((e = optional_number(body, "loss_pct", in.loss_pct))) return *e;
  if ((e = optional_number(body, "dl_loaded_ms", in.dl_loaded_ms))) return *e;
  if ((e = optional_number(body, "ul_loaded_ms", in.ul_loaded_ms))) return *e;
  if ((e = optional_number(body, "bufferbloat_ms", in.bufferbloat_ms))) return *e;
  if ((e = optional_text(body, "method", in.method))) return *e;
  if ((e = optional_text(body, "user_agent", in.user_agent))) return *e;
  if (auto it = body.find("client"); it != body.end()) {
    // A number beyond the double range has no JSON form to store it in.
    if (!all_finite(*it)) return Error{"client: number out of range"};
    // A client given as null is stored as JSON null, the same as an absent client.
    in.client = *it;
  }
  return in;
}

}  // namespace lm::api
