// ALPN on the server side: HTTP/2 when the client offers it.

#include "http/server.hpp"

#include <openssl/ssl.h>

namespace lm::http {

namespace {

// Our preference order, in the wire format of the ALPN extension.
constexpr unsigned char server_protocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int select_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  // SSL_select_next_proto walks the first list and returns the first entry
  // that the second list also holds: the server's order wins.
  int rc = SSL_select_next_proto(&chosen, outlen, server_protocols, sizeof server_protocols, in, inlen);
  if (rc != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void install_alpn(asio::ssl::context& tls) {
  SSL_CTX_set_alpn_select_cb(tls.native_handle(), select_protocol, nullptr);
}

}  // namespace lm::http
