#pragma once
// The local certificate authority: a CA and a server certificate made in
// memory with OpenSSL, handed on as DER (chain and PKCS#8 key) and PEM (CA).

#include "common/error.hpp"
#include "server/banner.hpp"

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace lm::server {

// Validity windows, relative to the start time read once for both certificates.
inline constexpr long kCertBackdateSeconds = 86'400;         // one day before start
inline constexpr long kCaLifetimeSeconds = 315'360'000;      // 3,650 days
inline constexpr long kServerLifetimeSeconds = 34'300'800;   // 397 days

struct Certificates {
  std::vector<std::string> chain_der;  // [server, CA]
  std::string key_der;                 // the server key, PKCS#8
  std::string ca_pem;                  // the CA certificate, one PEM block
};

// The server certificate's names: "localhost", "127.0.0.1", then every further
// interface address in order, each text once.
std::vector<std::string> certificate_names(const std::vector<Interface>& interfaces);

// Makes a fresh CA key and certificate, and a server certificate for `names`
// (texts that parse as IP addresses become IP entries, others DNS names)
// signed by it. The CA key is freed before this returns.
Expected<Certificates> make_certificates(std::time_t start, const std::vector<std::string>& names);

// The OpenSSL error queue of this thread as text; the queue is emptied.
std::string openssl_error_text();

// "{what}: {openssl_error_text()}".
Error openssl_failure(std::string_view what);

}  // namespace lm::server
