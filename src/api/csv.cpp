/*
 * Serves the history as a CSV download. history_csv copies the records while holding the history
 * mutex, then builds the text from that copy. history_csv_text sorts the copy by id and writes the
 * byte-order mark, the "sep=;" line and the header row from kColumns. Each record then gives one
 * line: 14 cells from its own fields, 12 from its client JSON through client_cell, and user_agent
 * last. append_line passes every cell through csv_escape.
 */
#include "api/csv.hpp"

#include "api/handlers.hpp"
#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace lm::api {

namespace {

using Json = nlohmann::json;

// The header row, in the same order as the cells built in history_csv_text: 14 record fields, then
// the 12 of kClientColumns, then user_agent, 27 in all.
constexpr std::array<std::string_view, 27> kColumns = {
    "id",          "time",          "device",       "segment",        "ip",
    "download_mbps", "upload_mbps", "ping_ms",      "jitter_ms",      "loss_pct",
    "dl_loaded_ms", "ul_loaded_ms", "bufferbloat_ms", "method",       "os",
    "browser",     "platform",      "cores",        "memory_gb",      "screen",
    "viewport",    "languages",     "timezone",     "conn_effective", "conn_downlink_mbps",
    "conn_rtt_ms", "user_agent"};

// Columns 15 to 26 come from these members of `client`.
constexpr std::array<std::string_view, 12> kClientColumns = {
    "os",       "browser",  "platform",       "cores",              "memory_gb",  "screen",
    "viewport", "languages", "timezone",      "conn_effective",     "conn_downlink_mbps", "conn_rtt_ms"};

// An absent value gives an empty cell, not "0.00".
std::string optional_fixed2(const std::optional<double>& v) { return v ? format_fixed2(*v) : std::string(); }

// The header row goes through the same escaping as the data rows.
void append_line(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ';';
    out += csv_escape(cells[i]);
  }
  out += '\n';
}

}  // namespace

std::string csv_escape(std::string_view cell) {
  // Cells without these characters are returned unchanged. For example, a;b becomes "a;b", and say
  // "hi" becomes "say ""hi""".
  if (cell.find_first_of(";\"\n\r") == std::string_view::npos) return std::string(cell);
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string format_fixed2(double v) {
  // to_chars works on the exact binary value and breaks exact ties to even;
  // unlike printf it does not depend on the locale.
  char buf[400];  // the largest double has 309 integer digits
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, res.ptr);
}

// A client that is not an object, a missing member, null or an object value gives an empty cell.
// An array keeps only its string elements, joined by commas: ["en","ru",3] gives en,ru.
std::string client_cell(const Json& client, std::string_view name) {
  if (!client.is_object()) return {};
  const auto it = client.find(name);
  if (it == client.end()) return {};
  switch (it->type()) {
    case Json::value_t::string: return it->get<std::string>();
    case Json::value_t::number_unsigned: return std::to_string(it->get<std::uint64_t>());
    case Json::value_t::number_integer: return std::to_string(it->get<std::int64_t>());
    case Json::value_t::number_float: return format_double(it->get<double>());
    case Json::value_t::boolean: return it->get<bool>() ? "true" : "false";
    case Json::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& e : *it) {
        if (!e.is_string()) continue;
        if (!first) out += ',';
        first = false;
        out += e.get_ref<const std::string&>();
      }
      return out;
    }
    default: return {};
  }
}

std::string history_csv_text(std::vector<server::Record> records) {
  // Records with the same id keep their stored order.
  std::stable_sort(records.begin(), records.end(),
                   [](const server::Record& a, const server::Record& b) { return a.id < b.id; });
  // The UTF-8 byte-order mark, then the separator line, both before the header row.
  std::string out = "\xEF\xBB\xBF" "sep=;\n";
  append_line(out, std::vector<std::string>(kColumns.begin(), kColumns.end()));
  // Reused for every record: the assignment below replaces the previous row's cells before the
  // client cells are appended.
  std::vector<std::string> cells;
  for (const auto& r : records) {
    cells = {std::to_string(r.id),          r.time,
             r.device,                      r.segment,
             r.ip,                          format_fixed2(r.download_mbps),
             format_fixed2(r.upload_mbps),  format_fixed2(r.ping_ms),
             format_fixed2(r.jitter_ms),    optional_fixed2(r.loss_pct),
             optional_fixed2(r.dl_loaded_ms), optional_fixed2(r.ul_loaded_ms),
             optional_fixed2(r.bufferbloat_ms), r.method};
    // The order of kClientColumns decides the order of these 12 cells.
    for (auto name : kClientColumns) cells.push_back(client_cell(r.client, name));
    cells.push_back(r.user_agent);
    append_line(out, cells);
  }
  return out;
}

Response history_csv(const AppState& state) {
  std::vector<server::Record> snapshot;
  {
    // The lock is held only for the copy, so the text is built without it.
    std::lock_guard lock(state.history->mutex);
    snapshot = state.history->records;
  }
  Response r;
  r.headers = {{"content-type", "text/csv; charset=utf-8"},
               {"content-disposition", "attachment; filename=\"lanmetrica_history.csv\""},
               {"cache-control", "no-store"}};
  r.body = history_csv_text(std::move(snapshot));
  return r;
}

}  // namespace lm::api
