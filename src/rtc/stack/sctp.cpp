/*
 * Connects usrsctp to the DTLS sessions in AF_CONN mode: init stores two process-wide callbacks
 * and sets usrsctp's global defaults, and open creates one socket per peer key, using the key as
 * both its address and its ulp_info. Outgoing SCTP packets leave through conn_output to the Output
 * callback; incoming packets enter through input, and usrsctp reports them to on_receive, which
 * turns data and notifications into Events for the Receiver. init must run before any open,
 * because the Receiver is called without a null check. handle_timers must be driven by the caller.
 */
#include "rtc/stack/sctp.hpp"

#include "rtc/limits.hpp"

#include <usrsctp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lm::rtc::sctp {
namespace {

// Both are set only by init and shared by every association.
Output g_output = nullptr;
Receiver g_receiver = nullptr;

// The key is carried as a pointer-sized value and is never dereferenced.
void* address_of(std::uintptr_t key) { return reinterpret_cast<void*>(key); }

// addr is the registered key, so the packet can be routed to that peer's DTLS session; the tos and
// set_df arguments are not used.
int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  if (g_output)
    g_output(reinterpret_cast<std::uintptr_t>(addr), static_cast<const std::uint8_t*>(buffer), length);
  return 0;
}

// The sizes are checked before each cast, and each claimed length must fit within size.
// Notifications and association states with no Event kind are dropped.
void notification(std::uintptr_t key, const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(sctp_notification::sctp_tlv)) return;
  const auto* n = reinterpret_cast<const sctp_notification*>(data);
  if (n->sn_header.sn_length > size) return;
  Event e;
  e.key = key;
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (size < sizeof(sctp_assoc_change)) return;
      switch (n->sn_assoc_change.sac_state) {
        case SCTP_COMM_UP: e.kind = Event::connected; break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP: e.kind = Event::closed; break;
        case SCTP_CANT_STR_ASSOC: e.kind = Event::failed; break;
        default: return;
      }
      break;
    case SCTP_SHUTDOWN_EVENT:
      e.kind = Event::closed;
      break;
    case SCTP_STREAM_RESET_EVENT: {
      if (size < sizeof(sctp_stream_reset_event)) return;
      const auto& r = n->sn_strreset_event;
      if (r.strreset_length > size) return;
      // Only a successful reset of the peer's outgoing (our incoming) streams is reported.
      if (!(r.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) ||
          (r.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)))
        return;
      // The stream list follows the fixed header: a strreset_length of the header size plus 6
      // gives 3 streams.
      const std::size_t count = (r.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
      e.kind = Event::stream_reset;
      e.streams.assign(r.strreset_stream_list, r.strreset_stream_list + count);
      break;
    }
    default:
      return;
  }
  g_receiver(std::move(e));
}

// usrsctp passes ownership of data here; the Event copies the payload, so data is freed once the
// receiver returns.
int on_receive(struct socket*, union sctp_sockstore, void* data, std::size_t size,
               struct sctp_rcvinfo info, int flags, void* ulp_info) {
  const auto key = reinterpret_cast<std::uintptr_t>(ulp_info);
  if (!data) {  // the association is gone (the socket reads end-of-file)
    Event e;
    e.kind = Event::closed;
    e.key = key;
    g_receiver(std::move(e));
    return 1;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Notifications arrive as data with this flag set and are routed to notification instead of
  // becoming messages.
  if (flags & MSG_NOTIFICATION) {
    notification(key, bytes, size);
  } else {
    Event e;
    e.kind = Event::message;
    e.key = key;
    e.stream = info.rcv_sid;
    e.ppid = ntohl(info.rcv_ppid);
    // A message that arrives in pieces has complete set to false on every piece except the last.
    e.complete = (flags & MSG_EOR) != 0;
    e.data.assign(bytes, bytes + size);
    g_receiver(std::move(e));
  }
  std::free(data);
  return 1;
}

// Reports whether usrsctp accepted the option.
template <class T>
bool set(struct socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, sizeof value) == 0;
}

// The port is converted to network byte order and the key becomes the connection address.
sockaddr_conn conn_address(std::uintptr_t key, std::uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = address_of(key);
  return a;
}

}  // namespace

// Port 0 turns off UDP encapsulation, so packets leave only through conn_output.
void init(Output output, Receiver receiver) {
  g_output = output;
  g_receiver = receiver;
  usrsctp_init_nothreads(0, conn_output, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  // Acknowledge every packet at once, so that a sender detects a lost probe
  // (and abandons it) quickly instead of stalling the burst.
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  usrsctp_sysctl_set_sctp_sack_freq_default(1);
  // The timeout and initial window values all come from rtc/limits.
  usrsctp_sysctl_set_sctp_rto_initial_default(limits::sctp_rto_initial_ms);
  usrsctp_sysctl_set_sctp_rto_min_default(limits::sctp_rto_min_ms);
  usrsctp_sysctl_set_sctp_rto_max_default(limits::sctp_rto_max_ms);
  usrsctp_sysctl_set_sctp_initial_cwnd(limits::sctp_initial_cwnd_mtus);
}

// The address is registered before the socket is created. After creation, every failure goes
// through fail, which closes the socket and deregisters the key, so nothing is left behind for
// that key.
Expected<struct socket*> open(std::uintptr_t key, std::uint16_t remote_port) {
  usrsctp_register_address(address_of(key));
  struct socket* sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, on_receive, nullptr, 0,
                                       address_of(key));
  if (!sock) {
    usrsctp_deregister_address(address_of(key));
    return Error{"SCTP socket: " + os_error_text(errno)};
  }
  const auto fail = [&](const char* what) -> Expected<struct socket*> {
    // errno is saved first because closing the socket may overwrite it.
    const int err = errno;
    usrsctp_close(sock);
    usrsctp_deregister_address(address_of(key));
    return Error{std::string("SCTP ") + what + ": " + os_error_text(err)};
  };
  if (usrsctp_set_non_blocking(sock, 1) != 0) return fail("non-blocking");
  // Closing sends an ABORT instead of a graceful SHUTDOWN.
  if (!set(sock, SOL_SOCKET, SO_LINGER, linger{1, 0})) return fail("linger");
  // Without this option, reset_outgoing requests would not be permitted.
  if (!set(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET,
           sctp_assoc_value{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ}))
    return fail("stream reset");
  // This option fills info.rcv_sid and rcv_ppid in on_receive.
  if (!set(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, 1)) return fail("rcvinfo");
  if (!set(sock, IPPROTO_SCTP, SCTP_NODELAY, 1)) return fail("nodelay");
  // These are the three notification types that notification() turns into Events.
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_RESET_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (!set(sock, IPPROTO_SCTP, SCTP_EVENT, ev)) return fail("events");
  }
  sctp_initmsg init{};
  // The same count is used in both directions.
  init.sinit_num_ostreams = limits::sctp_streams;
  init.sinit_max_instreams = limits::sctp_streams;
  if (!set(sock, IPPROTO_SCTP, SCTP_INITMSG, init)) return fail("init parameters");
  // The path MTU is fixed: discovery would probe with packets DTLS cannot carry.
  sctp_paddrparams params{};
  params.spp_assoc_id = SCTP_FUTURE_ASSOC;
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = limits::sctp_path_mtu;
  if (!set(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params)) return fail("path MTU");
  set(sock, SOL_SOCKET, SO_RCVBUF, limits::sctp_socket_buffer);
  set(sock, SOL_SOCKET, SO_SNDBUF, limits::sctp_socket_buffer);

  // Both ends use the key as the address and differ only in port.
  auto local = conn_address(key, limits::sctp_port);
  if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind");
  auto remote = conn_address(key, remote_port);
  // The socket is non-blocking, so EINPROGRESS is the usual result; the connected Event arrives
  // later from SCTP_COMM_UP.
  if (usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS)
    return fail("connect");
  return sock;
}

// A null socket is allowed, for instance when open failed; the key is deregistered in every case.
void close(struct socket* sock, std::uintptr_t key) {
  if (sock) usrsctp_close(sock);
  usrsctp_deregister_address(address_of(key));
}

// Callbacks to Output and to the Receiver may run inside this call.
void input(std::uintptr_t key, const std::uint8_t* data, std::size_t size) {
  usrsctp_conninput(address_of(key), data, size, 0);
}

// elapsed_ms is the time since the previous call.
void handle_timers(std::uint32_t elapsed_ms) { usrsctp_handle_timers(elapsed_ms); }

// The PPID goes out in network byte order. Partial reliability is attached only when the policy is
// not none. Any non-negative byte count from usrsctp counts as success.
bool send(struct socket* sock, std::uint16_t stream, std::uint32_t ppid,
          const dcep::Delivery& delivery, std::span<const std::uint8_t> data) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = delivery.unordered ? SCTP_UNORDERED : 0;
  if (delivery.pr_policy != SCTP_PR_SCTP_NONE) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = delivery.pr_policy;
    spa.sendv_prinfo.pr_value = delivery.pr_value;
  }
  return usrsctp_sendv(sock, data.data(), data.size(), nullptr, 0, &spa, sizeof spa,
                       SCTP_SENDV_SPA, 0) >= 0;
}

// A failure to set the option is not reported.
void set_nodelay(struct socket* sock, bool on) { set(sock, IPPROTO_SCTP, SCTP_NODELAY, on ? 1 : 0); }

// The option is a variable-length struct, a header plus the stream list: 3 streams take
// sizeof(sctp_reset_streams) + 6 bytes. An empty span sends nothing.
void reset_outgoing(struct socket* sock, std::span<const std::uint16_t> streams) {
  if (streams.empty()) return;
  std::vector<std::uint8_t> buf(sizeof(sctp_reset_streams) + streams.size() * sizeof(std::uint16_t));
  auto* r = reinterpret_cast<sctp_reset_streams*>(buf.data());
  r->srs_assoc_id = SCTP_ALL_ASSOC;
  r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  r->srs_number_streams = static_cast<std::uint16_t>(streams.size());
  std::memcpy(r->srs_stream_list, streams.data(), streams.size() * sizeof(std::uint16_t));
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                     static_cast<socklen_t>(buf.size()));
}

}  // namespace lm::rtc::sctp
