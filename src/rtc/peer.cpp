#include "rtc/peer.hpp"

#include "rtc/engine.hpp"
#include "rtc/limits.hpp"
#include "rtc/stack/dtls.hpp"
#include "rtc/stack/sctp.hpp"
#include "rtc/stack/stun.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <openssl/err.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

namespace lm::rtc {
namespace asio = boost::asio;
namespace {

// Datagrams handled per wake-up of one peer before the others get a turn.
constexpr int datagrams_per_wakeup = 64;

std::uint8_t* scratch() {
  static thread_local std::array<std::uint8_t, limits::max_datagram> buf;
  return buf.data();
}

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::optional<std::size_t> checked_index(const Peer& peer, const sockaddr_in& from) {
  for (std::size_t i = 0; i < peer.checked.size(); ++i)
    if (same(peer.checked[i].remote, from)) return i;
  return std::nullopt;
}

void send_from(Peer& peer, const CheckedAddress& to, const std::uint8_t* data, std::size_t size) {
  iovec iov{const_cast<std::uint8_t*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&to.remote);
  msg.msg_namelen = sizeof to.remote;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (to.local.s_addr != INADDR_ANY) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = to.local;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  // A full send buffer drops the datagram, as the network might.
  ::sendmsg(peer.socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void on_stun(Peer& peer, std::span<const std::uint8_t> data, const sockaddr_in& from,
             in_addr local) {
  auto req = stun::check_binding_request(data, peer.local_ufrag, peer.local_pwd);
  if (!req) return;  // wrong credentials or a damaged message: dropped quietly
  auto index = checked_index(peer, from);
  if (!index && peer.checked.size() < limits::max_checked_addresses) {
    peer.checked.push_back(CheckedAddress{from, local});
    index = peer.checked.size() - 1;
  }
  if (index) {
    peer.checked[*index].local = local;
    // The first valid check gives a path to answer DTLS on; a nomination
    // (also a later re-nomination) moves us to that address.
    if (!peer.selected || req->use_candidate) peer.selected = index;
  }
  peer.last_check = Clock::now();
  const auto reply = stun::binding_response(req->transaction, ntohl(from.sin_addr.s_addr),
                                            ntohs(from.sin_port), peer.local_pwd);
  send_from(peer, CheckedAddress{from, local}, reply.data(), reply.size());
}

void open_sctp(Peer& peer) {
  auto sock = sctp::open(peer.sctp_key(), peer.offer.sctp_port);
  if (!sock) {
    end_peer(peer, PeerState::failed);
    return;
  }
  peer.sctp = *sock;
}

void on_dtls(Peer& peer, std::span<const std::uint8_t> data) {
  dtls::feed(peer.ssl, data.data(), data.size());
  if (!peer.dtls_done) {
    const int r = SSL_do_handshake(peer.ssl);
    if (r != 1) {
      const int e = SSL_get_error(peer.ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        end_peer(peer, PeerState::failed);
      }
      return;
    }
    peer.dtls_done = true;
    if (!dtls::fingerprint_matches(peer.ssl, peer.offer.fingerprints)) {
      end_peer(peer, PeerState::failed);  // not the certificate the offer announced
      return;
    }
    open_sctp(peer);
    if (peer.ended()) return;
  }
  // Everything DTLS carries after the handshake is SCTP.
  for (;;) {
    const int n = SSL_read(peer.ssl, scratch(), static_cast<int>(limits::max_datagram));
    if (n > 0) {
      sctp::input(peer.sctp_key(), scratch(), static_cast<std::size_t>(n));
      continue;
    }
    const int e = SSL_get_error(peer.ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    ERR_clear_error();
    end_peer(peer, e == SSL_ERROR_ZERO_RETURN ? PeerState::closed : PeerState::failed);
    return;
  }
}

// RFC 7983: 0-3 STUN, 20-63 DTLS; anything else is not ours.
void on_datagram(Peer& peer, std::span<const std::uint8_t> data, const sockaddr_in& from,
                 in_addr local) {
  if (data.empty()) return;
  const std::uint8_t first = data[0];
  if (first <= 3) {
    on_stun(peer, data, from, local);
  } else if (first >= 20 && first <= 63) {
    // DTLS (and SCTP inside it) is accepted only from addresses that passed
    // a check; Chromium may start DTLS before it nominates.
    if (checked_index(peer, from)) on_dtls(peer, data);
  }
}

void read_datagrams(Peer& peer) {
  for (int i = 0; i < datagrams_per_wakeup && !peer.ended(); ++i) {
    sockaddr_in from{};
    iovec iov{scratch(), limits::max_datagram};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(peer.socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN, or an ICMP error reported on the socket: wait again
    }
    if (from.sin_family != AF_INET) continue;
    in_addr local{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        local = info.ipi_addr;
      }
    // The scratch buffer is reused by DTLS below; copy the datagram first.
    std::vector<std::uint8_t> datagram(scratch(), scratch() + n);
    on_datagram(peer, datagram, from, local);
  }
}

void wait_readable(std::shared_ptr<Peer> peer) {
  auto& sock = peer->socket;
  sock.async_wait(asio::ip::udp::socket::wait_read,
                  [peer = std::move(peer)](const boost::system::error_code& ec) mutable {
                    if (ec || peer->ended()) return;
                    read_datagrams(*peer);
                    if (!peer->ended()) wait_readable(std::move(peer));
                  });
}

}  // namespace

Peer::~Peer() {
  if (ssl) SSL_free(ssl);
}

Status open_socket(Peer& peer, const std::optional<server::PortRange>& range) {
  boost::system::error_code ec;
  peer.socket.open(asio::ip::udp::v4(), ec);
  if (ec) return Error{"UDP socket: " + os_error_text(ec)};
  const int on = 1;
  if (::setsockopt(peer.socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    return Error{"UDP socket: " + os_error_text(errno)};
  peer.socket.non_blocking(true, ec);
  peer.socket.set_option(asio::socket_base::receive_buffer_size(limits::udp_socket_buffer), ec);
  peer.socket.set_option(asio::socket_base::send_buffer_size(limits::udp_socket_buffer), ec);
  if (!range) {
    peer.socket.bind({asio::ip::address_v4::any(), 0}, ec);
    if (ec) return Error{"UDP bind: " + os_error_text(ec)};
    return ok_status();
  }
  // Start at a random port of the range so that concurrent peers rarely
  // collide, then walk the whole range once.
  const auto [lo, hi] = *range;
  const unsigned span = static_cast<unsigned>(hi - lo) + 1;
  static thread_local std::minstd_rand rng{std::random_device{}()};
  const unsigned start = static_cast<unsigned>(rng() % span);
  for (unsigned i = 0; i < span; ++i) {
    const auto port = static_cast<std::uint16_t>(lo + (start + i) % span);
    peer.socket.bind({asio::ip::address_v4::any(), port}, ec);
    if (!ec) return ok_status();
  }
  return Error{"no free UDP port in " + std::to_string(lo) + "-" + std::to_string(hi) + ": " +
               os_error_text(ec)};
}

void start_receiving(const std::shared_ptr<Peer>& peer) { wait_readable(peer); }

void send_datagram(Peer& peer, const std::uint8_t* data, std::size_t size) {
  // Still allowed while the peer ends: the SCTP ABORT and the DTLS
  // close_notify leave before the socket closes.
  if (!peer.selected || !peer.socket.is_open()) return;
  send_from(peer, peer.checked[*peer.selected], data, size);
}

void send_sctp_packet(Peer& peer, const std::uint8_t* data, std::size_t size) {
  if (!peer.dtls_done || !peer.ssl) return;
  if (SSL_write(peer.ssl, data, static_cast<int>(size)) <= 0) ERR_clear_error();
}

void handle_dtls_timeout(Peer& peer) {
  if (peer.dtls_done || !peer.ssl || peer.ended()) return;
  if (DTLSv1_handle_timeout(peer.ssl) < 0) {
    ERR_clear_error();
    end_peer(peer, PeerState::failed);
  }
}

void check_liveness(Peer& peer, Clock::time_point now) {
  if (peer.ended()) return;
  const auto& t = timers();
  if (!peer.dtls_done && now - peer.answered_at > t.connect) {
    end_peer(peer, PeerState::failed);  // never connected
  } else if (peer.last_check && now - *peer.last_check > t.consent) {
    end_peer(peer, PeerState::failed);
  } else if (peer.last_check && now - *peer.last_check > t.silence) {
    end_peer(peer, PeerState::disconnected);
  }
}

void end_peer(Peer& peer, PeerState state) {
  if (peer.ended()) return;
  peer.state = state;
  // Leave the table first, so that the entry is gone whatever happens below.
  {
    std::shared_ptr<Peer> dropped;  // released outside the lock
    std::lock_guard lock(peer.table->mutex);
    auto it = peer.table->peers.find(peer.id);
    if (it != peer.table->peers.end() && it->second.get() == &peer) {
      dropped = std::move(it->second);
      peer.table->peers.erase(it);
    }
  }
  // SCTP first: its ABORT still travels through DTLS.
  if (peer.sctp) {
    sctp::close(peer.sctp, peer.sctp_key());
    peer.sctp = nullptr;
  }
  if (peer.ssl && peer.dtls_done && state != PeerState::closed) {
    SSL_shutdown(peer.ssl);  // close_notify
    ERR_clear_error();
  }
  boost::system::error_code ignored;
  peer.socket.close(ignored);
  peer.channels.clear();
  peer.partial.clear();
  peer.outbox.clear();
  unregister_peer(peer.id);
}

}  // namespace lm::rtc
