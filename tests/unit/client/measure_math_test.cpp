// The reductions of a measurement pass: trimmed_mbps, median, means, bufferbloat.

#include "client/measure.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace lm::client {
namespace {

// Samples 100 ms apart whose per-interval rates (Mbit/s) are `rates`, starting at `t0`.
std::vector<Sample> from_rates(double t0, const std::vector<double>& rates) {
  // Each step adds the bytes that one 100 ms interval carries at rate r: r*1e6/8 per second times
  // 0.1. For example, 100 Mbit/s gives 1,250,000 bytes, and the cast truncates.
  std::vector<Sample> s{{t0, 0}};
  for (const double r : rates) {
    const auto bytes = static_cast<std::uint64_t>(r * 1e6 / 8 * 0.1);
    s.push_back({s.back().time_ms + 100, s.back().bytes + bytes});
  }
  return s;
}

TEST(TrimmedMbps, Table) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    double expected;
  };
  // Builds 25 warm-up intervals at 1000 Mbit/s and then appends the byte increments of 7 steady
  // intervals. The cumulative counter continues from the end of the warm-up.
  std::vector<Sample> warmup = from_rates(0, std::vector<double>(25, 1000.0));  // 0..2500 ms at 1000
  {
    const auto steady = from_rates(2500, {10, 20, 30, 40, 50, 60, 70});
    for (std::size_t i = 1; i < steady.size(); ++i)
      warmup.push_back({steady[i].time_ms, warmup.back().bytes + (steady[i].bytes - steady[i - 1].bytes)});
  }
  // For k=7 the sorted rates 10 to 70 lose their lowest and highest, leaving 20 to 60 with mean
  // 40. A falling counter counts as rate 0, so 100, 0, 100 gives 200/3.
  const Case cases[] = {
      {"one interval of 100 Mbit/s", {{0, 0}, {100, 1'250'000}}, 100},
      {"k=7 keeps positions 1..5", from_rates(0, {70, 10, 50, 30, 20, 60, 40}), 40},
      {"k=6 keeps all", from_rates(0, {10, 20, 30, 40, 50, 60}), 35},
      {"k=20 keeps positions 3..16", from_rates(0, {1, 1, 1, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 99, 99, 99}), 10},
      {"warm-up cut from 2500 ms", warmup, 40},
      {"counter going down gives rate 0", {{0, 0}, {100, 1'250'000}, {200, 0}, {300, 1'250'000}}, 200.0 / 3},
      {"no positive time step: whole span", {{0, 0}, {0, 1000}}, 0},
      {"single sample", {{0, 5}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(trimmed_mbps(c.samples), c.expected, 1e-6);
  }
}

// Dropping the warm-up needs at least three samples at or after 2500 ms.
TEST(TrimmedMbps, FewerThanThreeLateSamplesUseAll) {
  // A 2 s phase: no sample reaches 2,500 ms, so every sample counts.
  const auto s = from_rates(0, std::vector<double>(20, 80.0));
  EXPECT_NEAR(trimmed_mbps(s), 80, 1e-6);
  // Two samples at or past 2,500 ms are not enough to drop the earlier ones.
  auto t = from_rates(0, std::vector<double>(24, 50.0));
  t.push_back({2500, t.back().bytes + 625'000});
  t.push_back({2600, t.back().bytes + 625'000});
  EXPECT_NEAR(trimmed_mbps(t), 50, 1e-6);
}

// An even count takes the upper middle value, so {1,2,3,4} gives 3 rather than 2.5. An empty list
// gives 0.
TEST(Median, Table) {
  struct Case {
    std::vector<double> values;
    double expected;
  };
  const Case cases[] = {
      {{}, 0}, {{7}, 7}, {{1, 5, 3}, 3}, {{1, 2, 3, 4}, 3}, {{40, 10, 30, 20}, 30}, {{100, 90, 95}, 95},
  };
  for (const auto& c : cases) EXPECT_EQ(median(c.values), c.expected);
}

// mean_step averages the absolute differences between neighbours: |12-10| and |11-12| give 1.5.
TEST(RoundTrips, MeanJitterBufferbloat) {
  EXPECT_DOUBLE_EQ(mean({10, 12, 11}), 11);
  EXPECT_DOUBLE_EQ(mean_step({10, 12, 11}), 1.5);
  EXPECT_DOUBLE_EQ(mean_step({10, 14, 12}), 3);
  EXPECT_EQ(mean({}), 0);
  EXPECT_EQ(mean_step({5}), 0);
  // The result is the larger of the last two arguments minus the first, floored at 0: 45 - 12 =
  // 33, while 5 and 8 against 12 give 0.
  EXPECT_DOUBLE_EQ(bufferbloat(12, 30, 45), 33);
  EXPECT_EQ(bufferbloat(12, 5, 8), 0);
  EXPECT_EQ(bufferbloat(0, 0, 0), 0);
}

}  // namespace
}  // namespace lm::client
