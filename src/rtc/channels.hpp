#pragma once
// What the server does with its SCTP association: track the association's
// state, answer the data-channel open handshake, and echo every message back
// on its own channel.

#include "rtc/peer.hpp"
#include "rtc/stack/sctp.hpp"

namespace lm::rtc {

// Handles one event that usrsctp reported for `peer` (posted out of the
// usrsctp callback, so sending is allowed here).
// Echoes are queued in peer.outbox while a batch of events is handled.
void handle_sctp_event(Peer& peer, sctp::Event event);

// Sends the queued echoes, bundled: usrsctp holds all but the last one and
// sends them together when the last one goes out.
void flush_echoes(Peer& peer);

}  // namespace lm::rtc
