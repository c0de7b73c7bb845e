// The client address rule, the NetBIOS listing parser and the loopback name.

#include "api/client_ip.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace ip = boost::asio::ip;

// The peer port 40000 plays no part in the expected results; only the address does.
lm::http::Request request(lm::http::Headers headers, const char* peer = "192.168.1.50") {
  lm::http::Request r;
  r.headers = std::move(headers);
  r.peer = ip::tcp::endpoint(ip::make_address(peer), 40000);
  return r;
}

// In these cases x-real-ip wins, then the first x-forwarded-for entry, then the peer. An
// IPv4-mapped peer is reduced to IPv4, and a zone on the peer is dropped. A header value with a
// zone, a port, a leading zero, a non-ASCII or control byte, or an empty value is rejected. An
// empty first forwarded entry goes straight to the peer. IPv6 is printed in lowercase compressed
// form.
TEST(ClientIp, HeadersThenPeer) {
  struct Case {
    lm::http::Headers headers;
    const char* peer;
    const char* expected;
  } cases[] = {
      {{}, "192.168.1.50", "192.168.1.50"},
      {{}, "::ffff:10.1.2.3", "10.1.2.3"},
      {{}, "fe80::1", "fe80::1"},
      {{}, "fe80::1%1", "fe80::1"},
      {{{"x-real-ip", "10.0.0.7"}, {"x-forwarded-for", "10.0.0.8"}}, "192.168.1.50", "10.0.0.7"},
      {{{"x-real-ip", "not-an-ip"}, {"x-forwarded-for", "203.0.113.5, 10.0.0.1"}}, "192.168.1.50", "203.0.113.5"},
      {{{"x-forwarded-for", " \t203.0.113.9 \t,10.0.0.1"}}, "192.168.1.50", "203.0.113.9"},
      {{{"x-real-ip", "2001:db8::1"}}, "192.168.1.50", "2001:db8::1"},
      {{{"x-real-ip", "2001:DB8:0:0:0:0:0:1"}}, "192.168.1.50", "2001:db8::1"},
      {{{"x-real-ip", "10.0.0.7:8080"}}, "192.168.1.50", "192.168.1.50"},
      {{{"x-real-ip", "fe80::1%eth0"}}, "192.168.1.50", "192.168.1.50"},
      {{{"x-real-ip", "010.0.0.7"}}, "192.168.1.50", "192.168.1.50"},
      {{{"x-real-ip", "10.0.0.\xC3\xA9" "7"}, {"x-forwarded-for", "10.0.0.9"}}, "192.168.1.50", "10.0.0.9"},
      {{{"x-real-ip", "10.0.0.7\x01"}}, "192.168.1.50", "192.168.1.50"},
      {{{"x-real-ip", ""}}, "192.168.1.50", "192.168.1.50"},
      {{{"x-forwarded-for", ",10.0.0.1"}}, "192.168.1.50", "192.168.1.50"},
      // Only the first x-real-ip header counts.
      {{{"x-real-ip", "bad"}, {"x-real-ip", "10.0.0.3"}}, "192.168.1.50", "192.168.1.50"},
  };
  // The first header value is printed to identify the failing case.
  for (const auto& c : cases)
    EXPECT_EQ(lm::api::client_ip(request(c.headers, c.peer)).to_string(), c.expected)
        << (c.headers.empty() ? "" : c.headers[0].second);
}

// In these cases empty output or output with no name line gives nullopt. Header and dash lines are
// passed over, tab or space indent is accepted, a first word of "-" is skipped but "-x" is taken,
// and a <20> line is passed over for a later <00> line.
TEST(NetbiosListing, FirstWordOfTheFirstUsableNameLine) {
  struct Case {
    const char* output;
    std::optional<std::string> name;
  } cases[] = {
      {"", std::nullopt},
      {"Host not found.\r\n", std::nullopt},
      {"\r\nLocal Area Connection:\r\n    Name               Type         Status\r\n"
       "    ---------------------------------------------\r\n"
       "    DESKTOP-1      <00>  UNIQUE      Registered\r\n"
       "    WORKGROUP      <00>  GROUP       Registered\r\n",
       "DESKTOP-1"},
      {"Looking up status of 10.0.0.5\n\tMYPC            <00> -         B <ACTIVE> \n"
       "\tWORKGROUP       <00> - <GROUP> B <ACTIVE> \n",
       "MYPC"},
      {"  - <00> x\n  SECOND <00> y\n", "SECOND"},
      {"  -x <00>\n", "-x"},
      {"NAME <20> UNIQUE\nOTHER <00>\n", "OTHER"},
      {"<00>\n", "<00>"},
  };
  for (const auto& c : cases) EXPECT_EQ(lm::api::netbios_name_from_listing(c.output), c.name) << c.output;
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(lm::api::utf8_lossy("abc Привет"), "abc Привет");
  // A single invalid byte becomes one mark, and the bytes around it are kept.
  EXPECT_EQ(lm::api::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lm::api::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");            // truncated sequence: one mark
  EXPECT_EQ(lm::api::utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong form
  EXPECT_EQ(lm::api::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// Saves the variable when constructed and restores or unsets it when destroyed, so later tests see
// the environment as it was, even if an assertion leaves the test early.
struct EnvGuard {
  const char* name;
  std::optional<std::string> old;
  explicit EnvGuard(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
  }
  ~EnvGuard() {
    if (old) ::setenv(name, old->c_str(), 1);
    else ::unsetenv(name);
  }
};

TEST(ResolveHostname, LoopbackUsesTheEnvironment) {
  // The guards are built before any setenv, so they save the original values.
  EnvGuard a("COMPUTERNAME"), b("HOSTNAME");
  const auto v4 = ip::make_address("127.0.0.1");
  const auto v4b = ip::make_address("127.9.9.9");
  const auto v6 = ip::make_address("::1");
  ::setenv("COMPUTERNAME", "WINBOX", 1);
  ::setenv("HOSTNAME", "linbox", 1);
  EXPECT_EQ(lm::api::resolve_hostname(v4), "WINBOX");
  EXPECT_EQ(lm::api::resolve_hostname(v6), "WINBOX");
  ::setenv("COMPUTERNAME", "", 1);
  EXPECT_EQ(lm::api::resolve_hostname(v4b), "linbox");
  ::setenv("COMPUTERNAME", "bad\xFF", 1);
  EXPECT_EQ(lm::api::resolve_hostname(v4), "linbox");
  ::unsetenv("COMPUTERNAME");
  ::setenv("HOSTNAME", "", 1);
  EXPECT_EQ(lm::api::resolve_hostname(v4), std::nullopt);
  ::unsetenv("HOSTNAME");
  EXPECT_EQ(lm::api::resolve_hostname(v6), std::nullopt);
}

}  // namespace
