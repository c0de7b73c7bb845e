// CSV export: cell texts, escaping, two-decimal rounding and the whole text.

#include "api/csv.hpp"

#include <gtest/gtest.h>

namespace {

using lm::server::Record;
using nlohmann::json;

// Only ';', '"', '\n' and '\r' cause quoting; commas, tabs and trailing spaces are left as they
// are. Inner quotes are doubled: say "hi" becomes "say ""hi""".
TEST(CsvEscape, QuotesOnlyWhenNeeded) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b\tc  ", "a,b\tc  "},
      {"a;b", "\"a;b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"\"", "\"\"\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(lm::api::csv_escape(c.in), c.out) << c.in;
}

// Rounding uses the stored binary value. For example, 2.675 is stored just below 2.675 and gives
// 2.67, 0.125 is an exact tie and goes to the even 0.12, -0.001 keeps its sign as -0.00, and 1e20
// is written out with no exponent.
TEST(CsvNumbers, TwoDecimalsFromTheExactBinaryValueTiesToEven) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {93.456, "93.46"}, {5, "5.00"},     {0, "0.00"},
      {-1.234, "-1.23"}, {-0.001, "-0.00"}, {1e20, "100000000000000000000.00"},
      // Exact ties (representable in binary) go to the even digit.
      {0.125, "0.12"},   {0.375, "0.38"},   {0.625, "0.62"}, {0.875, "0.88"}, {-0.125, "-0.12"},
      // Decimal "ties" that are not ties in binary round by their true value.
      {2.675, "2.67"},   {1.005, "1.00"},   {0.005, "0.01"}, {0.015, "0.01"}, {0.025, "0.03"},
      {1.115, "1.11"},
  };
  for (const auto& c : cases) EXPECT_EQ(lm::api::format_fixed2(c.v), c.text) << c.text;
}

// Integers print as they are, and floats keep their shortest form, including 8.0 and 1e21. A value
// beyond the uint64 range prints as a double. Arrays join only their string members with commas.
// Booleans print as words. null, objects and missing members give an empty cell, and strings are
// not CSV-escaped here.
TEST(CsvClientCells, EachKindOfValue) {
  const json client = json::parse(R"({
    "cores": 8, "memory_gb": 0.5, "as_float": 8.0, "huge": 1e21, "neg": -3,
    "u64": 18446744073709551615, "beyond": 18446744073709551616,
    "languages": ["ru-RU", 5, "en", null, ["x"]], "none": [1, 2],
    "t": true, "f": false, "n": null, "o": {"a": 1}, "s": "a;b"})");
  struct Case {
    const char* member;
    const char* cell;
  } cases[] = {
      {"cores", "8"},        {"memory_gb", "0.5"},  {"as_float", "8.0"},
      {"huge", "1e21"},      {"neg", "-3"},         {"u64", "18446744073709551615"},
      {"beyond", "1.8446744073709552e19"},
      {"languages", "ru-RU,en"}, {"none", ""},      {"t", "true"},
      {"f", "false"},        {"n", ""},             {"o", ""},
      {"s", "a;b"},          {"missing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lm::api::client_cell(client, c.member), c.cell) << c.member;
  // A client value that is not an object gives an empty cell for any member.
  EXPECT_EQ(lm::api::client_cell(json(nullptr), "os"), "");
  EXPECT_EQ(lm::api::client_cell(json::array({"os"}), "os"), "");
  EXPECT_EQ(lm::api::client_cell(json("os"), "os"), "");
}

// The expected header: a prefix line declaring ';' as the separator, then one line of column
// names, in the order every row must follow.
const std::string kHead =
    "\xEF\xBB\xBFsep=;\n"
    "id;time;device;segment;ip;download_mbps;upload_mbps;ping_ms;jitter_ms;loss_pct;dl_loaded_ms;"
    "ul_loaded_ms;bufferbloat_ms;method;os;browser;platform;cores;memory_gb;screen;viewport;languages;"
    "timezone;conn_effective;conn_downlink_mbps;conn_rtt_ms;user_agent\n";

// An empty history still produces the full header and no rows.
TEST(CsvText, EmptyHistory) { EXPECT_EQ(lm::api::history_csv_text({}), kHead); }

// The sparse record shows the defaults: the four rate and latency columns print 0.00, loss and the
// loaded columns are empty, and method is web. The full record's loss of 0 prints 0.00, so a set
// zero differs from an unset value. Id 1 is listed first even though it is passed second.
TEST(CsvText, FullAndSparseRecords) {
  Record full;
  full.id = 2;
  full.time = "2025-03-07 14:05:09";
  full.device = "pc;1";
  full.segment = "a\nb";
  full.ip = "10.0.0.7";
  full.download_mbps = 93.456;
  full.upload_mbps = 5;
  full.ping_ms = 0.125;
  full.jitter_ms = 2.675;
  full.loss_pct = 0;
  full.dl_loaded_ms = 10;
  full.ul_loaded_ms = 11.111;
  full.bufferbloat_ms = -1;
  full.method = "native";
  full.user_agent = "Mozilla \"X\"";
  full.client = json::parse(R"({"os":"Linux","browser":"Chrome 120","platform":"x86","cores":8,
      "memory_gb":0.5,"screen":"1920x1080","viewport":"800x600","languages":["ru-RU",5,"en"],
      "timezone":"Europe/Moscow","conn_effective":"4g","conn_downlink_mbps":10.0,"conn_rtt_ms":50})");
  Record sparse;
  sparse.id = 1;
  sparse.time = "t";
  EXPECT_EQ(lm::api::history_csv_text({full, sparse}),
            kHead +
                "1;t;;;;0.00;0.00;0.00;0.00;;;;;web;;;;;;;;;;;;;\n"
                "2;2025-03-07 14:05:09;\"pc;1\";\"a\nb\";10.0.0.7;93.46;5.00;0.12;2.67;0.00;10.00;11.11;-1.00;"
                "native;Linux;Chrome 120;x86;8;0.5;1920x1080;800x600;ru-RU,en;Europe/Moscow;4g;10.0;50;"
                "\"Mozilla \"\"X\"\"\"\n");
}

TEST(CsvText, SortedByIdKeepingStorageOrderForEqualIds) {
  std::vector<Record> records;
  // Ids 5, 2, 9, 2: the two records with id 2 must keep their input order, b before d.
  for (auto [id, device] : std::vector<std::pair<int, const char*>>{{5, "a"}, {2, "b"}, {9, "c"}, {2, "d"}}) {
    Record r;
    r.id = static_cast<std::uint64_t>(id);
    r.device = device;
    records.push_back(r);
  }
  const std::string text = lm::api::history_csv_text(records);
  std::vector<std::string> order;
  std::size_t pos = kHead.size();
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    // The three separators bound the id, time and device fields. A row like "2;;b;..." yields
    // "2b".
    const auto s1 = line.find(';'), s2 = line.find(';', s1 + 1), s3 = line.find(';', s2 + 1);
    order.push_back(line.substr(0, s1) + line.substr(s2 + 1, s3 - s2 - 1));
    pos = end + 1;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"2b", "2d", "5a", "9c"}));
}

}  // namespace
