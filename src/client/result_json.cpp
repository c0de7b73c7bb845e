#include "client/result_json.hpp"

#include "client/text.hpp"
#include "common/json.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace lm::client {

namespace {

using nlohmann::json;

// The object keeps its members sorted by name; the shared writer gives the
// shortest text that reads back. A non-finite double has no JSON form.
json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Labels come from the command line or a tool's output and may hold bytes
// that are not text; they are replaced rather than sent as invalid JSON.
json text(const std::string& s) { return json(to_valid_utf8(s)); }

std::string compact(const json& j) { return json_compact(j); }

}  // namespace

std::string native_result_json(const std::string& label, const std::string& segment,
                               const NativeResult& r) {
  json j = json::object();
  j["bufferbloat_ms"] = number(r.bufferbloat_ms);
  j["client"] = json{{"os", "linux"}};
  j["device"] = text(label);
  j["dl_loaded_ms"] = number(r.dl_loaded_ms);
  j["download_mbps"] = number(r.download_mbps);
  j["jitter_ms"] = number(r.jitter_ms);
  j["loss_pct"] = number(r.loss_pct);
  j["method"] = "native";
  j["ping_ms"] = number(r.ping_ms);
  j["segment"] = text(segment);
  j["ul_loaded_ms"] = number(r.ul_loaded_ms);
  j["upload_mbps"] = number(r.upload_mbps);
  j["user_agent"] = std::string("lanmetrica native ") + program_version;
  return compact(j);
}

std::string udp_result_json(const std::string& label, const std::string& segment,
                            const UdpLossFigures& f, const WifiDetails& wifi) {
  json client = json{{"os", "linux"}};
  if (wifi.any()) {
    client["wifi_signal_pct"] = wifi.signal_pct ? json(*wifi.signal_pct) : json(nullptr);
    client["wifi_ssid"] = wifi.ssid ? text(*wifi.ssid) : json(nullptr);
  }
  json j = json::object();
  j["client"] = std::move(client);
  j["device"] = text(label);
  j["download_mbps"] = 0.0;
  j["jitter_ms"] = number(f.jitter_ms);
  j["loss_pct"] = number(f.loss_pct);
  j["method"] = "udp";
  j["ping_ms"] = number(f.avg_ms);
  j["segment"] = text(segment);
  j["upload_mbps"] = 0.0;
  j["user_agent"] = "lanmetrica udp-loss";
  return compact(j);
}

}  // namespace lm::client
