#include "rtc/offer.hpp"

#include "rtc/engine.hpp"
#include "rtc/limits.hpp"
#include "rtc/peer.hpp"
#include "rtc/stack/dtls.hpp"
#include "rtc/stack/sdp.hpp"
#include "server/banner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <algorithm>

namespace lm::rtc {
namespace asio = boost::asio;
namespace {

// ICE credentials: characters of RFC 8445's ice-char set.
std::string random_ice_text(std::size_t size) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes(size);
  RAND_bytes(bytes.data(), static_cast<int>(size));
  std::string out;
  for (auto b : bytes) out += alphabet[b % 64];
  return out;
}

std::uint64_t random_session_id() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v >> 2;  // SDP wants it to fit a signed 64-bit number
}

// Host candidates for every IPv4 address of the host, loopback last, and a
// server-reflexive one for the configured public address.
std::vector<sdp::Candidate> candidates(const std::optional<std::string>& public_ip) {
  std::vector<sdp::Candidate> out;
  auto ifs = server::interfaces();
  std::stable_partition(ifs.begin(), ifs.end(), [](const auto& i) { return !i.loopback; });
  for (const auto& i : ifs) {
    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.ip == i.ip; });
    if (!seen) out.push_back(sdp::Candidate{i.ip, false, {}});
  }
  if (public_ip) {
    const std::string related = out.empty() ? "0.0.0.0" : out.front().ip;
    out.push_back(sdp::Candidate{*public_ip, true, related});
  }
  return out;
}

// A failed negotiation leaves nothing behind.
Expected<std::string> fail(Peer& peer, std::string text) {
  end_peer(peer, PeerState::failed);
  return Error{std::move(text)};
}

// Runs on the WebRTC thread: everything about the peer happens there.
asio::awaitable<Expected<std::string>> answer_on_rtc_thread(server::AppState state,
                                                            std::string offer_text) {
  auto identity = dtls::identity();
  if (!identity) co_return Error{identity.error()};

  auto peer = std::make_shared<Peer>(rtc_context());
  peer->table = state.peers;
  peer->answered_at = Clock::now();
  peer->local_ufrag = random_ice_text(8);
  peer->local_pwd = random_ice_text(24);
  auto ssl = dtls::new_session(**identity,
                               [](void* ctx, const std::uint8_t* data, std::size_t size) {
                                 send_datagram(*static_cast<Peer*>(ctx), data, size);
                               },
                               peer.get());
  if (!ssl) co_return Error{ssl.error()};
  peer->ssl = *ssl;

  // One atomic step hands out the id; the peer is in the table before the
  // offer is applied, so that no state change can go unobserved.
  peer->id = state.next_peer_id->fetch_add(1);
  {
    std::lock_guard lock(state.peers->mutex);
    state.peers->peers[peer->id] = peer;
  }
  register_peer(peer);

  auto offer = sdp::parse_offer(offer_text);
  if (!offer) co_return fail(*peer, offer.error());
  peer->offer = std::move(*offer);

  if (auto opened = open_socket(*peer, state.rtc_ports); !opened)
    co_return fail(*peer, opened.error());
  const std::uint16_t port = peer->socket.local_endpoint().port();

  sdp::AnswerParams params;
  params.session_id = random_session_id();
  params.ice_ufrag = peer->local_ufrag;
  params.ice_pwd = peer->local_pwd;
  params.fingerprint_sha256 = (*identity)->fingerprint_sha256;
  params.port = port;
  params.candidates = candidates(state.public_ip);
  params.sctp_port = limits::sctp_port;
  params.max_message_size = limits::max_message_size;
  if (params.candidates.empty()) co_return fail(*peer, "no IPv4 address to offer as a candidate");

  std::string answer = sdp::build_answer(peer->offer, params);
  peer->answered_at = Clock::now();
  start_receiving(peer);
  co_return answer;
}

}  // namespace

asio::awaitable<Expected<std::string>> build_rtc_answer(server::AppState state, std::string offer) {
  // co_spawn's result must be default-constructible; Expected is not.
  auto result = co_await asio::co_spawn(
      rtc_context(),
      [](server::AppState state, std::string offer) -> asio::awaitable<std::optional<Expected<std::string>>> {
        co_return co_await answer_on_rtc_thread(std::move(state), std::move(offer));
      }(std::move(state), std::move(offer)),
      asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace lm::rtc
