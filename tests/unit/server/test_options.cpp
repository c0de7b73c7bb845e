/*
 * Checks the command-line helpers against tables: find_option returns the word after the first
 * exact, case-sensitive match of a name, and parse_port accepts decimal digits with at most one
 * leading plus and a value up to 65535. parse_port_range splits at the first dash, trims
 * whitespace (Unicode spaces included) around each half, and needs the low port to be no greater
 * than the high one.
 */
#include "server/options.hpp"

#include <gtest/gtest.h>

using lm::server::find_option;
using lm::server::parse_port;
using lm::server::parse_port_range;
using lm::server::PortRange;

TEST(FindOption, FirstOccurrenceAndVerbatimValue) {
  std::vector<std::string> args{"--port", "9000", "--port", "9100", "--help"};
  EXPECT_EQ(find_option(args, "--port"), "9000");
  EXPECT_EQ(find_option(args, "--help"), std::nullopt) << "last argument has no value";
  EXPECT_EQ(find_option(args, "--data"), std::nullopt);

  // A value that looks like an option is still the value, and the option
  // name is found on its own as well.
  std::vector<std::string> tricky{"--port", "--data", "x.json"};
  EXPECT_EQ(find_option(tricky, "--port"), "--data");
  EXPECT_EQ(find_option(tricky, "--data"), "x.json");
  EXPECT_EQ(find_option({"--PORT", "1"}, "--port"), std::nullopt) << "names match exactly";
}

TEST(ParsePort, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"8080", 8080}, {"+9000", 9000}, {"0", 0},          {"65535", 65535}, {"0065535", 65535},
      {"65536", {}},  {"70000", {}},   {"abc", {}},       {"", {}},         {"+", {}},
      {"-1", {}},     {" 80", {}},     {"80 ", {}},       {"++80", {}},     {"8o", {}},
      {"99999999999999999999", {}},
  };
  // Leading zeros are fine, as in 0065535, but surrounding spaces, a minus, a doubled plus, stray
  // letters or any digit run above 65535, even one too long for 64 bits, give nullopt.
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.want) << c.text;
}

TEST(ParsePortRange, Table) {
  struct Case {
    const char* text;
    std::optional<PortRange> want;
  } cases[] = {
      {"40000-50000", PortRange{40000, 50000}},
      {" 40000 - 50000 ", PortRange{40000, 50000}},
      {"\t40000-\n50000", PortRange{40000, 50000}},
      {"\u00a040000-50000\u3000", PortRange{40000, 50000}},  // Unicode spaces trim too
      {"5000-5000", PortRange{5000, 5000}},
      {"+1-+2", PortRange{1, 2}},
      {"50000-40000", {}},
      {"50000", {}},
      {"-50000", {}},
      {"40000-", {}},
      {"40000-50000-60000", {}},  // split at the first dash: "50000-60000" is no port
      {"a-b", {}},
      {"1-70000", {}},
  };
  // Each half must be a whole port on its own, so "-50000" fails on the empty text before the dash
  // and "50000-40000" fails because the low port exceeds the high one.
  for (const auto& c : cases) EXPECT_EQ(parse_port_range(c.text), c.want) << c.text;
}
