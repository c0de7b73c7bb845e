#include "rtc/channels.hpp"

#include "rtc/limits.hpp"
#include "rtc/stack/dcep.hpp"


namespace lm::rtc {
namespace {

// The open handshake travels ordered and reliable, whatever the channel's
// own settings.
constexpr dcep::Delivery control_delivery{};

void on_control(Peer& peer, std::uint16_t stream, std::span<const std::uint8_t> data) {
  if (data.empty() || data[0] != dcep::message_open) return;  // an ACK, or unknown: ignored
  auto open = dcep::parse_open(data);
  if (!open) return;
  // Any label, protocol and settings are accepted; echoes use the settings.
  peer.channels[stream] = Channel{dcep::delivery_of(*open)};
  const auto ack = dcep::encode_ack();
  sctp::send(peer.sctp, stream, dcep::ppid_control, control_delivery, ack);
}

void echo(Peer& peer, std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data) {
  const auto channel = peer.channels.find(stream);
  if (channel == peer.channels.end()) return;  // no channel was opened on this stream
  // Text or binary, the bytes go back as binary. An empty message travels as
  // one padding byte with its own identifier.
  const bool empty = dcep::is_empty_ppid(ppid) || data.empty();
  peer.outbox.push_back(Echo{stream, empty ? dcep::ppid_binary_empty : dcep::ppid_binary,
                             channel->second.delivery,
                             empty ? std::vector<std::uint8_t>{0} : std::vector<std::uint8_t>(data.begin(), data.end())});
}

void on_message(Peer& peer, sctp::Event& e) {
  std::vector<std::uint8_t> whole;
  std::uint32_t ppid = e.ppid;
  const auto pending = peer.partial.find(e.stream);
  if (pending != peer.partial.end() || !e.complete) {
    auto& p = peer.partial[e.stream];
    if (p.data.empty()) p.ppid = e.ppid;
    p.overflow = p.overflow || p.data.size() + e.data.size() > limits::max_message_size;
    if (!p.overflow) p.data.insert(p.data.end(), e.data.begin(), e.data.end());
    if (!e.complete) return;
    const bool overflow = p.overflow;
    ppid = p.ppid;
    whole = std::move(p.data);
    peer.partial.erase(e.stream);
    if (overflow) return;
  } else {
    whole = std::move(e.data);
  }
  if (ppid == dcep::ppid_control) on_control(peer, e.stream, whole);
  else echo(peer, e.stream, ppid, whole);
}

void on_stream_reset(Peer& peer, const std::vector<std::uint16_t>& streams) {
  // The remote side closed these channels (reset its outgoing streams):
  // close ours too, so that the channel closes on both sides.
  std::vector<std::uint16_t> ours;
  for (auto s : streams)
    if (peer.channels.erase(s)) ours.push_back(s);
  sctp::reset_outgoing(peer.sctp, ours);
}

}  // namespace

void flush_echoes(Peer& peer) {
  if (peer.outbox.empty()) return;
  auto out = std::move(peer.outbox);
  peer.outbox.clear();
  if (peer.ended() || !peer.sctp) return;
  if (out.size() > 1) sctp::set_nodelay(peer.sctp, false);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 == out.size() && out.size() > 1) sctp::set_nodelay(peer.sctp, true);
    // The result is ignored: a closed channel or a full buffer just drops it.
    sctp::send(peer.sctp, out[i].stream, out[i].ppid, out[i].delivery, out[i].data);
  }
}

void handle_sctp_event(Peer& peer, sctp::Event event) {
  if (peer.ended() || !peer.sctp) return;
  // Echoes queued so far leave before anything changes the channels.
  if (event.kind != sctp::Event::message) flush_echoes(peer);
  switch (event.kind) {
    case sctp::Event::message:
      on_message(peer, event);
      break;
    case sctp::Event::connected:
      peer.state = PeerState::connected;
      break;
    case sctp::Event::closed:
      end_peer(peer, PeerState::closed);
      break;
    case sctp::Event::failed:
      end_peer(peer, PeerState::failed);
      break;
    case sctp::Event::stream_reset:
      on_stream_reset(peer, event.streams);
      break;
  }
}

}  // namespace lm::rtc
