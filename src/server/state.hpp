#pragma once
// AppState: the one shared state of the server. Copies share the mutable
// cells (history, peer table, counters); ports and options are plain values.

#include "server/record.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lm::rtc {
struct Peer;  // a live WebRTC peer connection, owned by the rtc layer
}

namespace lm::server {

struct History {
  std::mutex mutex;
  std::vector<Record> records;  // storage order, oldest first
};

struct PeerTable {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<rtc::Peer>> peers;
};

using PortRange = std::pair<std::uint16_t, std::uint16_t>;

struct AppState {
  std::shared_ptr<History> history = std::make_shared<History>();
  std::shared_ptr<const std::filesystem::path> history_path;
  std::uint16_t port = 8080;
  std::vector<std::uint16_t> data_ports;
  std::optional<std::uint16_t> https_port;
  std::vector<std::uint16_t> https_ports;
  std::shared_ptr<const std::string> ca_pem;  // null when HTTPS is off
  std::shared_ptr<PeerTable> peers = std::make_shared<PeerTable>();
  std::shared_ptr<std::atomic<std::uint64_t>> next_peer_id =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<std::string> public_ip;
  std::optional<PortRange> rtc_ports;
  std::shared_ptr<std::atomic<std::uint64_t>> upload_bytes =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  // Writes the whole history to history_path (atomically, under the lock).
  // Failures are silent: the list in memory stays authoritative.
  void save() const;
};

}  // namespace lm::server
