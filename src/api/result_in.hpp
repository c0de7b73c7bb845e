#pragma once
// ResultIn: the JSON body of POST /api/result.

#include "common/error.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace lm::api {

struct ResultIn {
  std::optional<std::string> device;
  std::optional<std::string> segment;
  double download_mbps = 0;
  double upload_mbps = 0;
  double ping_ms = 0;
  double jitter_ms = 0;
  std::optional<double> loss_pct;
  std::optional<double> dl_loaded_ms;
  std::optional<double> ul_loaded_ms;
  std::optional<double> bufferbloat_ms;
  std::optional<std::string> method;
  std::optional<std::string> user_agent;
  nlohmann::json client;  // null when absent
};

// Checks members and kinds; the error text names the field path and the
// problem, and follows the 422 prefix of the route table.
Expected<ResultIn> parse_result_in(const nlohmann::json& body);

}  // namespace lm::api
