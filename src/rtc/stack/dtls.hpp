#pragma once
// DTLS 1.2 over OpenSSL for the data-channel transport. The server is always
// the DTLS server (a=setup:passive). Records leave through a BIO that hands
// each write to a sink as one whole datagram; datagrams come in through a
// memory BIO, one at a time.

#include "common/error.hpp"
#include "rtc/stack/sdp.hpp"

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lm::rtc::dtls {

// The text of OpenSSL's error queue (emptied), or `fallback` when it is empty.
std::string openssl_error_text(const char* fallback = "unknown error");

// The process's DTLS identity: a self-signed ECDSA P-256 certificate and the
// context that uses it, created on first use.
struct Identity {
  SSL_CTX* ctx = nullptr;
  std::string fingerprint_sha256;  // "AB:CD:..." as SDP writes it
};
Expected<const Identity*> identity();

// Receives each datagram OpenSSL writes; `context` is what new_session got.
using Sink = void (*)(void* context, const std::uint8_t* data, std::size_t size);

// A server-side session whose output goes to sink(context, ...).
Expected<SSL*> new_session(const Identity& id, Sink sink, void* context);

// Feeds one received datagram to the session's input BIO.
void feed(SSL* ssl, const std::uint8_t* data, std::size_t size);

// Whether the peer's certificate hashes to one of the offered fingerprints.
bool fingerprint_matches(SSL* ssl, const std::vector<sdp::Fingerprint>& offered);

}  // namespace lm::rtc::dtls
