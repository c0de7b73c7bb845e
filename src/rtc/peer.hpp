#pragma once
// One WebRTC peer of the server: its UDP socket, the ICE-lite state, the
// DTLS session, the SCTP association and its data channels. Every field is
// used only on the WebRTC thread (see engine.hpp).

#include "rtc/stack/dcep.hpp"
#include "rtc/stack/sdp.hpp"
#include "server/state.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct socket;  // usrsctp's

namespace lm::rtc {

using Clock = std::chrono::steady_clock;

// The connection states that matter to the peer table: the last three end
// the peer.
enum class PeerState { connecting, connected, disconnected, failed, closed };

// A remote address that sent us a valid connectivity check, and the local
// address that check was sent to (our replies leave from there).
struct CheckedAddress {
  sockaddr_in remote{};
  in_addr local{};
};

// A data channel the remote side opened.
struct Channel {
  dcep::Delivery delivery;  // the channel's own ordering and reliability, used for echoes
};

// An echo waiting for the end of the current batch of SCTP events, so that
// the echoes of one incoming packet leave bundled in few packets.
struct Echo {
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;
  dcep::Delivery delivery;
  std::vector<std::uint8_t> data;
};

// A message arriving in pieces (SCTP partial delivery), per stream.
struct Partial {
  std::uint32_t ppid = 0;
  std::vector<std::uint8_t> data;
  bool overflow = false;  // grew past the size limit: dropped when complete
};

struct Peer {
  explicit Peer(boost::asio::io_context& ctx) : socket(ctx) {}
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::uint64_t id = 0;
  std::shared_ptr<server::PeerTable> table;  // to leave it when the connection ends
  PeerState state = PeerState::connecting;

  // ICE-lite
  std::string local_ufrag;
  std::string local_pwd;
  sdp::Offer offer;
  boost::asio::ip::udp::socket socket;
  std::vector<CheckedAddress> checked;   // every address that passed a check
  std::optional<std::size_t> selected;   // where we send: the latest nominated address
  Clock::time_point answered_at{};
  std::optional<Clock::time_point> last_check;

  // DTLS
  SSL* ssl = nullptr;
  bool dtls_done = false;

  // SCTP and data channels
  struct ::socket* sctp = nullptr;
  std::map<std::uint16_t, Channel> channels;
  std::map<std::uint16_t, Partial> partial;
  std::vector<Echo> outbox;

  // usrsctp's name for this peer (never 0, which is no address for it).
  std::uintptr_t sctp_key() const { return static_cast<std::uintptr_t>(id) + 1; }
  bool ended() const {
    return state == PeerState::disconnected || state == PeerState::failed ||
           state == PeerState::closed;
  }
};

// Opens the peer's UDP socket on 0.0.0.0, on a port from `range` when given.
Status open_socket(Peer& peer, const std::optional<server::PortRange>& range);

// Starts reading datagrams (STUN, DTLS) on the peer's socket.
void start_receiving(const std::shared_ptr<Peer>& peer);

// Sends a datagram to the selected remote address, from the local address
// that address checked.
void send_datagram(Peer& peer, const std::uint8_t* data, std::size_t size);

// Drives DTLS retransmissions; ends the peer on a DTLS error.
void handle_dtls_timeout(Peer& peer);

// Applies the liveness timers at `now`; may end the peer.
void check_liveness(Peer& peer, Clock::time_point now);

// SCTP packets from usrsctp to the remote side, through DTLS.
void send_sctp_packet(Peer& peer, const std::uint8_t* data, std::size_t size);

// Ends the peer: leaves the peer table, aborts SCTP, sends DTLS close_notify,
// closes the socket. Only the first terminal state counts.
void end_peer(Peer& peer, PeerState state);

}  // namespace lm::rtc
