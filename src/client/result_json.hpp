#pragma once
// The JSON bodies that `test --save` and `udp-loss --save` post to
// /api/result: compact, members in ascending name order, numbers in the
// shortest form that reads back, non-finite numbers as null.

#include "client/measure.hpp"
#include "client/wifi.hpp"

#include <string>

namespace lm::client {

// The version text sent in the user agent of native results.
inline constexpr const char* program_version = "0.1.0";

std::string native_result_json(const std::string& label, const std::string& segment,
                               const NativeResult& r);

struct UdpLossFigures {
  double loss_pct = 0;
  double jitter_ms = 0;
  double avg_ms = 0;
};

std::string udp_result_json(const std::string& label, const std::string& segment,
                            const UdpLossFigures& f, const WifiDetails& wifi);

}  // namespace lm::client
