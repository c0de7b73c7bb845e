/*
 * Creates the process's DTLS identity once (a P-256 key, a self-signed certificate, its SHA-256
 * fingerprint and a server context) and builds per-peer server sessions from it. Each session
 * reads from a memory BIO that feed fills and writes through a custom BIO that hands every OpenSSL
 * write to a sink callback together with its context. identity() caches the first result of
 * make_identity, including a failure, for the life of the process. Once the handshake is done,
 * fingerprint_matches compares the peer's certificate against the fingerprints taken from its SDP.
 */
#include "rtc/stack/dtls.hpp"

#include "rtc/limits.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace lm::rtc::dtls {
namespace {

// The sink and its context for one session; new_session heap-allocates it and the output BIO owns
// it until bio_destroy.
struct Output {
  Sink sink;
  void* context;
};

// Each write is one record batch and is passed on whole as one datagram; the full size is reported
// as written even when no Output is attached, so OpenSSL treats the write as complete.
int bio_write(BIO* bio, const char* data, int size) {
  auto* out = static_cast<Output*>(BIO_get_data(bio));
  if (out && size > 0) out->sink(out->context, reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
  return size;
}

// Only FLUSH reports success; pending-byte queries and every other control return 0 because this
// BIO buffers nothing.
long bio_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:  // never asked: SSL_OP_NO_QUERY_MTU
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
    default:
      return 0;
  }
}

// The Output is attached afterwards by new_session, so a fresh BIO starts with no data.
int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  BIO_set_data(bio, nullptr);
  return 1;
}

// Runs when SSL_free releases the BIOs given to SSL_set_bio, which frees the session's Output with
// it.
int bio_destroy(BIO* bio) {
  delete static_cast<Output*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// The method table is built on the first call and shared by every session.
BIO_METHOD* datagram_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lanmetrica datagram");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

// The peer's certificate is self-signed; what authenticates it is the
// fingerprint from its SDP, checked once the handshake is done.
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

// Writes upper-case hex pairs joined by colons, as SDP a=fingerprint does: bytes {0xAB, 0x0C} give
// "AB:0C".
std::string hex_fingerprint(const unsigned char* md, unsigned size) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    if (i) out += ':';
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

Expected<Identity> make_identity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return Error{"DTLS key: " + openssl_error_text()};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return Error{"DTLS certificate: " + openssl_error_text()};
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER encoding of the serial within 16 bytes, since a set top bit
  // would need an extra leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Version value 2 means an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  // The validity begins a day in the past, so a peer whose clock runs up to a day behind still
  // sees the certificate as valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400 * limits::cert_valid_days);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("lanmetrica"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  if (!X509_sign(cert.get(), key, EVP_sha256()))
    return Error{"DTLS certificate: " + openssl_error_text()};

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_size = 0;
  X509_digest(cert.get(), EVP_sha256(), md, &md_size);

  SSL_CTX* ctx = SSL_CTX_new(DTLS_server_method());
  if (!ctx) return Error{"DTLS context: " + openssl_error_text()};
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  // With NO_QUERY_MTU, OpenSSL uses the MTU set in new_session instead of asking the BIO.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(ctx, 1);
  // A client certificate is demanded, so the handshake fails without one, but any certificate
  // passes here.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    SSL_CTX_free(ctx);
    return Error{"DTLS context: " + openssl_error_text()};
  }
  return Identity{ctx, hex_fingerprint(md, md_size)};
}

}  // namespace

std::string openssl_error_text(const char* fallback) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? fallback : text;
}

// Every call after the first returns the same result; on success the pointer stays valid for the
// rest of the process.
Expected<const Identity*> identity() {
  static const Expected<Identity> made = make_identity();
  if (!made) return Error{made.error()};
  return &made.value();
}

Expected<SSL*> new_session(const Identity& id, Sink sink, void* context) {
  SSL* ssl = SSL_new(id.ctx);
  if (!ssl) return Error{"DTLS session: " + openssl_error_text()};
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(datagram_method());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl);
    return Error{"DTLS session: " + openssl_error_text()};
  }
  // With -1, an empty input BIO reads as "retry" rather than end-of-file, so the handshake or a
  // read waits for the next datagram instead of failing.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_data(out, new Output{sink, context});
  SSL_set_bio(ssl, in, out);
  SSL_set_mtu(ssl, limits::dtls_mtu);
  SSL_set_accept_state(ssl);
  return ssl;
}

void feed(SSL* ssl, const std::uint8_t* data, std::size_t size) {
  BIO_write(SSL_get_rbio(ssl), data, static_cast<int>(size));
}

// Algorithm names are normalised for OpenSSL ("sha-256" becomes "SHA256"); an unknown algorithm is
// skipped, and a match needs equal length and equal bytes. Without a peer certificate the result
// is false.
bool fingerprint_matches(SSL* ssl, const std::vector<sdp::Fingerprint>& offered) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return false;
  for (const auto& fp : offered) {
    std::string name;
    for (char c : fp.algorithm)
      if (c != '-') name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    if (!md) continue;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (X509_digest(cert, md, digest, &size) == 1 && size == fp.digest.size() &&
        std::equal(fp.digest.begin(), fp.digest.end(), digest))
      return true;
  }
  return false;
}

}  // namespace lm::rtc::dtls
