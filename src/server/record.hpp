#pragma once
// One stored result of the history.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace lm::server {

struct Record {
  std::uint64_t id = 0;
  std::string time;
  std::string device;
  std::string segment;
  std::string ip;
  double download_mbps = 0;
  double upload_mbps = 0;
  double ping_ms = 0;
  double jitter_ms = 0;
  std::optional<double> loss_pct;
  std::optional<double> dl_loaded_ms;
  std::optional<double> ul_loaded_ms;
  std::optional<double> bufferbloat_ms;
  std::string method = "web";
  std::string user_agent;
  nlohmann::json client;  // null when none was sent
};

}  // namespace lm::server
