#pragma once
// usrsctp glue: SCTP associations in AF_CONN mode whose packets travel over
// our DTLS sessions. usrsctp runs without threads of its own; everything here
// (and every callback) runs on the one WebRTC thread.
//
// A peer is known to usrsctp only by an integer key (its AF_CONN address and
// the socket's ulp_info), never by a pointer: usrsctp can call back for a
// socket that is already closed, so the receiver looks the key up first.

#include "common/error.hpp"
#include "rtc/stack/dcep.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct socket;  // usrsctp's

namespace lm::rtc::sctp {

// What usrsctp reports for one association.
struct Event {
  enum Kind { message, connected, closed, failed, stream_reset } kind = message;
  std::uintptr_t key = 0;
  std::uint16_t stream = 0;        // message
  std::uint32_t ppid = 0;          // message, host byte order
  bool complete = true;            // message: the last piece of it (MSG_EOR)
  std::vector<std::uint8_t> data;  // message payload
  std::vector<std::uint16_t> streams;  // stream_reset: incoming streams the peer reset
};

// An SCTP packet to be sent through the peer's DTLS session.
using Output = void (*)(std::uintptr_t key, const std::uint8_t* data, std::size_t size);
// Called from inside usrsctp: must not call back into usrsctp (post instead).
using Receiver = void (*)(Event event);

// Once, on the WebRTC thread, before anything else here.
void init(Output output, Receiver receiver);

// Opens an association for `key`: registers the address, sets the options
// (streams, stream reset, fixed path MTU, linger 0) and starts the INIT
// towards the remote port. Call once DTLS is established.
Expected<struct socket*> open(std::uintptr_t key, std::uint16_t remote_port);

// Closes with an ABORT (linger 0) and deregisters the key.
void close(struct socket* sock, std::uintptr_t key);

// An SCTP packet that arrived through DTLS.
void input(std::uintptr_t key, const std::uint8_t* data, std::size_t size);

// Advances usrsctp's timers.
void handle_timers(std::uint32_t elapsed_ms);

// Sends one message on a stream; an empty `data` is not allowed (callers
// send one byte with an *_empty PPID). Returns false when usrsctp refused.
bool send(struct socket* sock, std::uint16_t stream, std::uint32_t ppid,
          const dcep::Delivery& delivery, std::span<const std::uint8_t> data);

// Nagle-style holding of small messages off (true) or on (false). Turning it
// off again before the last of several sends makes usrsctp bundle them.
void set_nodelay(struct socket* sock, bool on);

// Resets our outgoing side of the given streams.
void reset_outgoing(struct socket* sock, std::span<const std::uint16_t> streams);

}  // namespace lm::rtc::sctp
