// ResultIn: required members, defaults, kinds, and the error texts.

#include "api/result_in.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using nlohmann::json;

// These are the four members every body needs; tests append more members after them with a leading
// comma.
const char* kRequired = R"("download_mbps":100,"upload_mbps":50.5,"ping_ms":1,"jitter_ms":0.25)";

// Wraps a member list in braces and parses it, so every case reaches parse_result_in as a JSON
// object.
json body(const std::string& members) { return json::parse("{" + members + "}"); }

TEST(ResultIn, OnlyTheRequiredNumbers) {
  auto in = lm::api::parse_result_in(body(kRequired));
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_EQ(in->download_mbps, 100.0);
  EXPECT_EQ(in->upload_mbps, 50.5);
  EXPECT_EQ(in->ping_ms, 1.0);
  EXPECT_EQ(in->jitter_ms, 0.25);
  // Optional members left out stay empty, and client stays JSON null.
  EXPECT_FALSE(in->device || in->segment || in->method || in->user_agent);
  EXPECT_FALSE(in->loss_pct || in->dl_loaded_ms || in->ul_loaded_ms || in->bufferbloat_ms);
  EXPECT_TRUE(in->client.is_null());
}

TEST(ResultIn, EveryMemberAndExtraOnesIgnored) {
  auto in = lm::api::parse_result_in(body(std::string(kRequired) +
      R"(,"device":"pc","segment":"lan","loss_pct":1.5,"dl_loaded_ms":2,"ul_loaded_ms":3e1,)"
      R"("bufferbloat_ms":-4,"method":"native","user_agent":"ua","client":{"os":"x","cores":8},"foo":[1])"));
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_EQ(*in->device, "pc");
  EXPECT_EQ(*in->segment, "lan");
  EXPECT_EQ(*in->loss_pct, 1.5);
  EXPECT_EQ(*in->dl_loaded_ms, 2.0);
  // The exponent form 3e1 is accepted as a number and read as 30.
  EXPECT_EQ(*in->ul_loaded_ms, 30.0);
  // A negative value is kept as given.
  EXPECT_EQ(*in->bufferbloat_ms, -4.0);
  EXPECT_EQ(*in->method, "native");
  EXPECT_EQ(*in->user_agent, "ua");
  // client is kept as arbitrary JSON, and the unknown member foo causes no error.
  EXPECT_EQ(in->client, json::parse(R"({"cores":8,"os":"x"})"));
  // An integer inside client stays an integer and is not turned into a floating-point number.
  EXPECT_TRUE(in->client["cores"].is_number_integer());
}

// Null in an optional member counts as absent, unlike null in a required member, which is rejected
// below.
TEST(ResultIn, NullOptionalMembersAreAbsent) {
  auto in = lm::api::parse_result_in(body(std::string(kRequired) +
      R"(,"device":null,"segment":null,"loss_pct":null,"method":null,"user_agent":null,"client":null)"));
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_FALSE(in->device || in->segment || in->loss_pct || in->method || in->user_agent);
}

// An error text names the member, then the JSON kind found and the kind expected. A missing
// required member gets its own message in backticks.
TEST(ResultIn, Rejections) {
  struct Case {
    std::string members;
    const char* error;
  } cases[] = {
      {R"("download_mbps":1,"upload_mbps":1,"ping_ms":1)", "missing field `jitter_ms`"},
      {R"("upload_mbps":1,"ping_ms":1,"jitter_ms":1)", "missing field `download_mbps`"},
      {R"("download_mbps":1,"upload_mbps":1,"ping_ms":"3","jitter_ms":1)",
       "ping_ms: invalid type: string \"3\", expected f64"},
      {R"("download_mbps":null,"upload_mbps":1,"ping_ms":1,"jitter_ms":1)",
       "download_mbps: invalid type: null, expected f64"},
      {R"("download_mbps":1,"upload_mbps":true,"ping_ms":1,"jitter_ms":1)",
       "upload_mbps: invalid type: boolean `true`, expected f64"},
      {R"("download_mbps":1,"upload_mbps":1,"ping_ms":1,"jitter_ms":[1])",
       "jitter_ms: invalid type: sequence, expected f64"},
      {std::string(kRequired) + R"(,"device":5)", "device: invalid type: integer `5`, expected a string"},
      {std::string(kRequired) + R"(,"method":{})", "method: invalid type: map, expected a string"},
      {std::string(kRequired) + R"(,"user_agent":1.5)",
       "user_agent: invalid type: floating point `1.5`, expected a string"},
      {std::string(kRequired) + R"(,"loss_pct":"1")", "loss_pct: invalid type: string \"1\", expected f64"},
  };
  for (const auto& c : cases) {
    auto in = lm::api::parse_result_in(body(c.members));
    ASSERT_FALSE(in.ok()) << c.members;
    EXPECT_EQ(in.error(), c.error);
  }
  // A body that is not an object gets an error with no member prefix.
  EXPECT_EQ(lm::api::parse_result_in(json::array()).error(), "invalid type: sequence, expected struct ResultIn");
  // A bare string is refused too; only the failure is checked, not its text.
  EXPECT_FALSE(lm::api::parse_result_in(json("x")).ok());
}

TEST(ResultIn, NumbersBeyondTheDoubleRangeAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  json b = body(kRequired);
  // Parsed text cannot yield an infinite double, so it is set directly on the json value. The
  // check covers required members and also numbers nested anywhere inside client.
  b["ping_ms"] = inf;
  EXPECT_EQ(lm::api::parse_result_in(b).error(), "ping_ms: number out of range");
  b = body(kRequired);
  b["client"] = {{"x", {1.0, -inf}}};
  EXPECT_EQ(lm::api::parse_result_in(b).error(), "client: number out of range");
}

}  // namespace
