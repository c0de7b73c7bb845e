/*
 * Creates, entirely in memory, a fresh P-256 certificate authority and a server certificate signed
 * by it, and exports both for a TLS stack. make_certificates drives the helpers in a fixed order
 * for each certificate: a key, the basic fields, the extensions, then the signature, which must
 * come last because it covers everything added before it. OpenSSL objects are held in unique_ptr
 * with matching free functions, so every early return releases them. Each failure turns the
 * OpenSSL error queue into text through openssl_failure.
 */
#include "server/cert.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace lm::server {

namespace {

// Adapts an OpenSSL free function to a unique_ptr deleter, so each pointer type below is freed
// through its matching call.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// A P-256 point in uncompressed form: 0x04, X, Y.
constexpr std::size_t kRawP256KeyLength = 65;
// Serial numbers are at most 20 octets (RFC 5280, 4.1.2.2).
constexpr std::size_t kSerialLength = 20;

Expected<KeyPtr> new_p256_key() {
  // Null on failure, which the caller reports together with the drained error queue.
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return openssl_failure("generating a P-256 key");
  return key;
}

// The first 20 bytes of SHA-256 over the raw public key, top bit cleared so
// the serial is positive and fits the 20-octet limit.
Status set_serial_from_key(X509* cert, EVP_PKEY* key) {
  std::array<unsigned char, kRawP256KeyLength> raw{};
  std::size_t len = 0;
  // Writes the encoded public key into raw and its size into len; any result other than 1 is a
  // failure.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, raw.data(),
                                      raw.size(), &len) != 1)
    return openssl_failure("reading the public key");
  if (len != kRawP256KeyLength || raw[0] != 0x04)
    return Error{"reading the public key: not an uncompressed P-256 point"};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned digest_len = 0;
  if (EVP_Digest(raw.data(), len, digest.data(), &digest_len, EVP_sha256(), nullptr) != 1)
    return openssl_failure("hashing the public key");
  // Clearing the top bit of the first digest byte keeps the big-endian integer positive. Only the
  // first 20 of the 32 digest bytes are used, so the serial never exceeds 20 octets.
  digest[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(digest.data(), kSerialLength, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)))
    return openssl_failure("setting the serial number");
  return ok_status();
}

Status set_name(X509_NAME* name, std::string_view cn, std::string_view org) {
  auto add = [&](const char* field, std::string_view value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  // The organisation entry is added only when org is non-empty, as for the server certificate.
  if (!add("CN", cn) || (!org.empty() && !add("O", org))) return openssl_failure("setting a name");
  return ok_status();
}

// Version, serial, validity, subject, issuer and public key of a new certificate.
Expected<CertPtr> new_certificate(EVP_PKEY* key, std::time_t start, long lifetime,
                                  std::string_view cn, std::string_view org,
                                  const X509_NAME* issuer) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return openssl_failure("creating a certificate");
  if (auto s = set_serial_from_key(cert.get(), key); !s) return Error{s.error()};
  // notBefore is start minus kCertBackdateSeconds and notAfter is start plus lifetime. For the
  // server, that is one day before start to 397 days after it.
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -kCertBackdateSeconds, &start) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, lifetime, &start))
    return openssl_failure("setting the validity");
  if (auto s = set_name(X509_get_subject_name(cert.get()), cn, org); !s) return Error{s.error()};
  // A null issuer makes the certificate self-issued, with the issuer name copied from its own
  // subject.
  if (X509_set_issuer_name(cert.get(), issuer ? issuer : X509_get_subject_name(cert.get())) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1)
    return openssl_failure("setting issuer and key");
  return cert;
}

// Adds an extension from its OpenSSL configuration text ("critical,CA:TRUE").
Status add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context tells the extension builder which certificate is the subject and which is the
  // issuer; for the CA both are the CA itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return openssl_failure(std::string("building extension ") + OBJ_nid2sn(nid));
  const int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so the built extension is freed here whether or not adding
  // succeeded.
  X509_EXTENSION_free(ext);
  if (added != 1) return openssl_failure(std::string("adding extension ") + OBJ_nid2sn(nid));
  return ok_status();
}

Status add_subject_alt_names(X509* cert, const std::vector<std::string>& names) {
  NamesPtr list(sk_GENERAL_NAME_new_null());
  if (!list) return openssl_failure("subject alternative names");
  for (const auto& text : names) {
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (!entry) return openssl_failure("subject alternative names");
    // a2i_IPADDRESS accepts IPv4 and IPv6 text; anything else becomes a DNS name.
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(text.c_str())) {
      // set0 hands ownership of the value to the entry, so the value is not freed separately.
      GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
    } else {
      // The failed address parse may leave entries on the error queue; clearing them keeps them
      // out of any later openssl_failure text.
      ERR_clear_error();  // not an address: a DNS name
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (!dns || ASN1_STRING_set(dns, text.data(), static_cast<int>(text.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(entry);
        return openssl_failure("subject alternative names");
      }
      GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
    }
    // Until the push succeeds the list does not own the entry, so it is freed here. After that,
    // NamesPtr frees the list and its entries together.
    if (sk_GENERAL_NAME_push(list.get(), entry) <= 0) {
      GENERAL_NAME_free(entry);
      return openssl_failure("subject alternative names");
    }
  }
  // The list is encoded into a new extension, so the list itself is still freed on return.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return openssl_failure("adding subject alternative names");
  return ok_status();
}

Status sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return openssl_failure("signing a certificate");
  return ok_status();
}

Expected<std::string> to_der(X509* cert) {
  // Two passes: the first call only returns the length, and the second writes into the string and
  // advances p by that many bytes.
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return openssl_failure("encoding a certificate");
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &p) != len) return openssl_failure("encoding a certificate");
  return der;
}

Expected<std::string> to_pkcs8_der(EVP_PKEY* key) {
  P8Ptr p8(EVP_PKEY2PKCS8(key));
  if (!p8) return openssl_failure("encoding the server key");
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (len <= 0) return openssl_failure("encoding the server key");
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p) != len) return openssl_failure("encoding the server key");
  return der;
}

Expected<std::string> to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return openssl_failure("writing the CA as PEM");
  char* data = nullptr;
  // The pointer belongs to the BIO, so the bytes are copied into a string before bio is freed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

std::string openssl_error_text() {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  // Pops every queued error, oldest first, joins them with "; " and adds any attached data text in
  // parentheses.
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
    if ((flags & ERR_TXT_STRING) && data && *data) text += std::string(" (") + data + ")";
  }
  // An empty queue still yields a non-empty message.
  return text.empty() ? "unknown OpenSSL error" : text;
}

Error openssl_failure(std::string_view what) {
  return Error{std::string(what) + ": " + openssl_error_text()};
}

std::vector<std::string> certificate_names(const std::vector<Interface>& interfaces) {
  std::vector<std::string> names{"localhost", "127.0.0.1"};
  for (const auto& itf : interfaces)
    if (std::find(names.begin(), names.end(), itf.ip) == names.end()) names.push_back(itf.ip);
  return names;
}

Expected<Certificates> make_certificates(std::time_t start, const std::vector<std::string>& names) {
  // The CA: self-signed, allowed to sign certificates and CRLs.
  auto ca_key = new_p256_key();
  if (!ca_key) return Error{ca_key.error()};
  auto ca = new_certificate(ca_key->get(), start, kCaLifetimeSeconds, "Lanmetrica Local CA",
                            "Lanmetrica", nullptr);
  if (!ca) return Error{ca.error()};
  X509* ca_cert = ca->get();
  // The subject key identifier "hash" is derived from the certificate's own public key; the CA is
  // passed as both certificate and issuer.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                            std::pair{NID_subject_key_identifier, "hash"}})
    if (auto s = add_extension(ca_cert, ca_cert, nid, value); !s) return Error{s.error()};
  // Signing comes after all extensions, since the signature covers them.
  if (auto s = sign(ca_cert, ca_key->get()); !s) return Error{s.error()};

  // The server certificate, signed by the CA.
  auto key = new_p256_key();
  if (!key) return Error{key.error()};
  auto server = new_certificate(key->get(), start, kServerLifetimeSeconds, "Lanmetrica", "",
                                X509_get_subject_name(ca_cert));
  if (!server) return Error{server.error()};
  X509* server_cert = server->get();
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_subject_key_identifier, "hash"}})
    if (auto s = add_extension(server_cert, ca_cert, nid, value); !s) return Error{s.error()};
  if (auto s = add_subject_alt_names(server_cert, names); !s) return Error{s.error()};
  // Signed with the CA key, not the server key; the server key stays in key for export.
  if (auto s = sign(server_cert, ca_key->get()); !s) return Error{s.error()};
  ca_key->reset();  // the CA key signs nothing else

  Certificates out;
  // Server certificate first, then the CA, matching the order Certificates documents.
  for (X509* cert : {server_cert, ca_cert}) {
    auto der = to_der(cert);
    if (!der) return Error{der.error()};
    out.chain_der.push_back(std::move(*der));
  }
  auto key_der = to_pkcs8_der(key->get());
  if (!key_der) return Error{key_der.error()};
  out.key_der = std::move(*key_der);
  auto pem = to_pem(ca_cert);
  if (!pem) return Error{pem.error()};
  out.ca_pem = std::move(*pem);
  return out;
}

}  // namespace lm::server
