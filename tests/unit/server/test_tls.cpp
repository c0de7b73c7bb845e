// The local CA, the TLS context and the HTTPS port choice, checked by parsing
// the certificates back with OpenSSL and by in-memory TLS handshakes.

#include "server/cert.hpp"
#include "server/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using lm::server::Certificates;

// Freer turns an OpenSSL free function into a unique_ptr deleter, so each alias below releases its
// object when the pointer goes out of scope, including on an early ASSERT return.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Returns null when the bytes do not parse as a certificate; d2i_X509 moves p forward, which is
// why a local copy of the data pointer is passed.
CertPtr from_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

CertPtr from_pem(const std::string& pem) {
  // The memory BIO reads pem's bytes in place, so pem must outlive the read; the first PEM
  // certificate block is parsed, or null is returned.
  std::unique_ptr<BIO, Freer<BIO, BIO_free_all>> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string der_of(X509* cert) {
  unsigned char* buf = nullptr;
  // With buf null, i2d_X509 allocates the output itself, so the bytes are copied into the string
  // and then freed with OPENSSL_free.
  const int len = i2d_X509(cert, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

// "CN=...,O=..." in the order the entries appear.
std::string name_text(const X509_NAME* name) {
  std::string out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    if (!out.empty()) out += ",";
    // Short names come from the object's NID, so the subject reads as "CN=Lanmetrica" rather than
    // as the long attribute name.
    out += OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    out += "=";
    out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
               static_cast<std::size_t>(ASN1_STRING_length(v)));
  }
  return out;
}

// "DNS:localhost", "IP:127.0.0.1", ... in certificate order.
std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  // The decoded extension is a new stack owned here and freed at the end; a missing extension
  // gives null and an empty list.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName))));
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = g->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      // A 4-byte address is IPv4, and any other length is handed to inet_ntop as IPv6.
      const int family = ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6;
      inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text);
      out.push_back(std::string("IP:") + text);
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}


// The serial rule: SHA-256 of the 65-byte uncompressed point, first 20 bytes,
// top bit cleared.
BnPtr expected_serial(EVP_PKEY* key) {
  // An uncompressed P-256 point is 65 bytes: the 0x04 prefix followed by two 32-byte coordinates,
  // which the checks below confirm.
  std::array<unsigned char, 65> raw{};
  std::size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, raw.data(),
                                            raw.size(), &len),
            1);
  EXPECT_EQ(len, 65u);
  EXPECT_EQ(raw[0], 0x04);
  std::array<unsigned char, 32> digest{};
  unsigned dlen = 0;
  EVP_Digest(raw.data(), len, digest.data(), &dlen, EVP_sha256(), nullptr);
  // Clearing the top bit keeps the big-endian serial non-negative as an ASN.1 INTEGER; only the
  // first 20 of the 32 digest bytes are used.
  digest[0] &= 0x7f;
  return BnPtr(BN_bin2bn(digest.data(), 20, nullptr));
}

BnPtr serial_of(X509* cert) {
  return BnPtr(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
}

// Criticality of an extension, or -1 when the certificate lacks it.
int criticality(X509* cert, int nid) {
  const int at = X509_get_ext_by_NID(cert, nid, -1);
  // Looks up the first extension with this NID and reports 1 or 0 for its critical flag.
  return at < 0 ? -1 : X509_EXTENSION_get_critical(X509_get_ext(cert, at));
}

// Time difference in seconds between an ASN.1 time and a time_t.
long seconds_from(const ASN1_TIME* t, std::time_t base) {
  ASN1_TIME* b = ASN1_TIME_set(nullptr, base);
  int days = 0, secs = 0;
  // ASN1_TIME_diff gives t minus base as days plus seconds, so a notBefore one day before start
  // comes out as -86400.
  ASN1_TIME_diff(&days, &secs, b, t);
  ASN1_TIME_free(b);
  return days * 86400L + secs;
}

struct VerifyName {
  const char* host;  // DNS name to check, or nullptr
  const char* ip;    // IP address to check, or nullptr
};

// X509_verify_cert of `leaf` (with `untrusted` as the chain) against `ca` at `when`.
int verify(X509* leaf, X509* ca, STACK_OF(X509)* untrusted, VerifyName name, std::time_t when) {
  StorePtr store(X509_STORE_new());
  // The CA is the only trusted certificate; untrusted may add intermediates and is null when the
  // CA signs the leaf directly.
  X509_STORE_add_cert(store.get(), ca);
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // A fixed check time lets the cases probe both edges of the validity window without waiting.
  X509_VERIFY_PARAM_set_time(param, when);
  // The server purpose also checks that the leaf may act as a TLS server.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (name.host) X509_VERIFY_PARAM_set1_host(param, name.host, 0);
  if (name.ip) X509_VERIFY_PARAM_set1_ip_asc(param, name.ip);
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  // On failure the specific X509_V_ERR code is returned, so cases can tell a name mismatch from an
  // expired certificate.
  return X509_STORE_CTX_get_error(ctx.get());
}

// Runs a coroutine to completion on a fresh io_context.
template <class T, class F>
T run(asio::io_context& io, F make) {
  std::optional<T> out;
  // out is set only when the coroutine finishes; the completion handler rethrows any exception, so
  // it escapes from io.run into the test.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  // restart lets the same io_context be run again by a later call.
  io.restart();
  return std::move(*out);
}

lm::server::TlsConfig make_config() {
  asio::io_context io;
  auto config = run<lm::Expected<lm::server::TlsConfig>>(io, [] { return lm::server::make_tls_config(); });
  if (!config) ADD_FAILURE() << config.error();
  return std::move(*config);
}

// A TCP port that is free now, with `count` free ports after it.
std::uint16_t free_port_block(int count) {
  // The generator is seeded once per process from random_device, so repeated calls and runs probe
  // different bases.
  static std::mt19937 rng(std::random_device{}());
  // The upper bound leaves room for base plus count to stay within the port range for the counts
  // used here.
  std::uniform_int_distribution<int> dist(20000, 59000);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto base = static_cast<std::uint16_t>(dist(rng));
    bool ok = true;
    // Each port is bound on all IPv4 addresses and released when the acceptor leaves scope, so the
    // block is known to be free only at the moment of the probe.
    for (int i = 0; ok && i < count; ++i) {
      asio::io_context io;
      asio::ip::tcp::acceptor a(io);
      boost::system::error_code ec;
      a.open(asio::ip::tcp::v4(), ec);
      a.bind({asio::ip::address_v4::any(), static_cast<std::uint16_t>(base + i)}, ec);
      ok = !ec;
    }
    if (ok) return base;
  }
  // After 500 failed draws, the search ends with an exception rather than returning a port that
  // may be in use.
  throw std::runtime_error("no free port block");
}

// Keeps a port busy the way another server would: bound and listening.
struct Busy {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  // The calls without an error_code throw on failure, so a port that cannot be taken stops the
  // test; the port stays busy for as long as the object lives.
  explicit Busy(std::uint16_t port) {
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind({asio::ip::address_v4::any(), port});
    acceptor.listen();
  }
};

}  // namespace

TEST(CertificateNames, LocalNamesFirstThenEachFurtherAddressOnce) {
  using lm::server::Interface;
  struct Case {
    std::vector<Interface> interfaces;
    std::vector<std::string> names;
  } cases[] = {
      {{}, {"localhost", "127.0.0.1"}},
      {{{"127.0.0.1", true, "lo"}, {"192.168.1.20", false, "eth0"}},
       {"localhost", "127.0.0.1", "192.168.1.20"}},
      {{{"10.0.0.2", false, "a"}, {"10.0.0.1", false, "b"}, {"10.0.0.2", false, "c"}, {"127.0.0.1", true, "lo"}},
       {"localhost", "127.0.0.1", "10.0.0.2", "10.0.0.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lm::server::certificate_names(c.interfaces), c.names);
}

// The table shows the order: h first, then p+364, then 8444, 9443, 4443 and 7443, then p+1363,
// then 0, dropping repeats and anything above 65535. For h=8443 and p=8080, both p+364=8444 and
// p+1363=9443 are repeats.
TEST(HttpsPortCandidates, OrderedAndDeduplicated) {
  struct Case {
    std::uint16_t h, p;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {8443, 8080, {8443, 8444, 9443, 4443, 7443, 0}},
      {9363, 9000, {9363, 9364, 8444, 9443, 4443, 7443, 10363, 0}},
      {4443, 1000, {4443, 1364, 8444, 9443, 7443, 2363, 0}},
      {8444, 65000, {8444, 65364, 9443, 4443, 7443, 0}},  // 66363 is past the port range
      {0, 65535, {0, 8444, 9443, 4443, 7443}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lm::server::https_port_candidates(c.h, c.p), c.want) << c.h << " " << c.p;
}

TEST(Certificates, EveryFieldAsSpecified) {
  // One start time feeds both certificates, so every validity bound is compared against it
  // exactly.
  const std::time_t start = std::time(nullptr);
  const std::vector<std::string> names{"localhost", "127.0.0.1", "192.168.1.20", "host.example"};
  auto certs = lm::server::make_certificates(start, names);
  ASSERT_TRUE(certs) << certs.error();
  // The chain holds the server certificate first and the CA second.
  ASSERT_EQ(certs->chain_der.size(), 2u);
  CertPtr server = from_der(certs->chain_der[0]);
  CertPtr ca = from_der(certs->chain_der[1]);
  CertPtr ca_pem = from_pem(certs->ca_pem);
  ASSERT_TRUE(server && ca && ca_pem);
  // The PEM form and the second chain entry are the same certificate, byte for byte.
  EXPECT_EQ(der_of(ca_pem.get()), certs->chain_der[1]);
  EXPECT_EQ(certs->ca_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  // 26 is the length of the END line with its newline, so the PEM ends with exactly one newline.
  EXPECT_EQ(certs->ca_pem.substr(certs->ca_pem.size() - 26), "-----END CERTIFICATE-----\n");

  // Names and issuers.
  EXPECT_EQ(name_text(X509_get_subject_name(ca.get())), "CN=Lanmetrica Local CA,O=Lanmetrica");
  EXPECT_EQ(name_text(X509_get_issuer_name(ca.get())), "CN=Lanmetrica Local CA,O=Lanmetrica");
  EXPECT_EQ(name_text(X509_get_subject_name(server.get())), "CN=Lanmetrica");
  EXPECT_EQ(name_text(X509_get_issuer_name(server.get())), "CN=Lanmetrica Local CA,O=Lanmetrica");

  // Validity windows from the one start time.
  EXPECT_EQ(seconds_from(X509_get0_notBefore(ca.get()), start), -86400);
  // 315360000 seconds is 3650 days after start, for the CA.
  EXPECT_EQ(seconds_from(X509_get0_notAfter(ca.get()), start), 315360000);
  EXPECT_EQ(seconds_from(X509_get0_notBefore(server.get()), start), -86400);
  // 34300800 seconds is 397 days after start, for the server certificate; both ends count from
  // start, not from notBefore.
  EXPECT_EQ(seconds_from(X509_get0_notAfter(server.get()), start), 34300800);

  for (X509* cert : {ca.get(), server.get()}) {
    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    EVP_PKEY* key = X509_get0_pubkey(cert);
    ASSERT_TRUE(key);
    EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
    char group[64] = {};
    EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");
    // Serial from the certificate's own raw public key.
    EXPECT_EQ(BN_cmp(serial_of(cert).get(), expected_serial(key).get()), 0);
    EXPECT_LE(BN_num_bytes(serial_of(cert).get()), 20);
    EXPECT_FALSE(BN_is_negative(serial_of(cert).get()));
    // Subject key identifier: present, not critical.
    EXPECT_EQ(criticality(cert, NID_subject_key_identifier), 0);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
    ASSERT_TRUE(ski);
    EXPECT_GT(ASN1_STRING_length(ski), 0);
  }

  // CA extensions: exactly basic constraints, key usage and SKI.
  EXPECT_EQ(X509_get_ext_count(ca.get()), 3);
  EXPECT_EQ(criticality(ca.get(), NID_basic_constraints), 1);
  {
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(ca.get(), NID_basic_constraints, nullptr, nullptr));
    ASSERT_TRUE(bc);
    EXPECT_TRUE(bc->ca);
    // A null pathlen means no path length limit is set.
    EXPECT_EQ(bc->pathlen, nullptr);
    BASIC_CONSTRAINTS_free(bc);
  }
  EXPECT_EQ(criticality(ca.get(), NID_key_usage), 1);
  // X509_get_key_usage returns the KU_ bit mask, so the exact set of three usages is compared.
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(criticality(ca.get(), NID_ext_key_usage), -1);
  EXPECT_EQ(criticality(ca.get(), NID_subject_alt_name), -1);

  // Server extensions: not a CA, two key usages, server auth only, the names, SKI.
  EXPECT_EQ(X509_get_ext_count(server.get()), 5);
  EXPECT_EQ(criticality(server.get(), NID_basic_constraints), 1);
  {
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(server.get(), NID_basic_constraints, nullptr, nullptr));
    ASSERT_TRUE(bc);
    EXPECT_FALSE(bc->ca);
    BASIC_CONSTRAINTS_free(bc);
  }
  EXPECT_EQ(criticality(server.get(), NID_key_usage), 1);
  EXPECT_EQ(X509_get_key_usage(server.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(criticality(server.get(), NID_ext_key_usage), 0);
  {
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(server.get(), NID_ext_key_usage, nullptr, nullptr));
    ASSERT_TRUE(eku);
    ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
    EXTENDED_KEY_USAGE_free(eku);
  }
  EXPECT_EQ(criticality(server.get(), NID_subject_alt_name), 0);
  // The alternative names follow the given order, with dotted addresses stored as IP entries and
  // other names as DNS entries.
  EXPECT_EQ(alt_names(server.get()),
            (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:192.168.1.20", "DNS:host.example"}));

  // Signatures: the CA signs itself and the server certificate.
  EXPECT_EQ(X509_verify(ca.get(), X509_get0_pubkey(ca.get())), 1);
  EXPECT_EQ(X509_verify(server.get(), X509_get0_pubkey(ca.get())), 1);
  EXPECT_NE(X509_verify(server.get(), X509_get0_pubkey(server.get())), 1);
  // The self-check fails because the server certificate is not self-signed, and that failure
  // leaves entries on the OpenSSL error queue; they are cleared here so later error text starts
  // empty.
  ERR_clear_error();

  // The key is PKCS#8 and belongs to the server certificate.
  const auto* p = reinterpret_cast<const unsigned char*>(certs->key_der.data());
  // The key bytes must parse as a PKCS#8 PrivateKeyInfo; the wrapper is freed once it has been
  // converted to an EVP_PKEY.
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(certs->key_der.size()));
  ASSERT_TRUE(p8);
  KeyPtr key(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  ASSERT_TRUE(key);
  // EVP_PKEY_eq compares the public parts, which shows the private key matches the server
  // certificate.
  EXPECT_EQ(EVP_PKEY_eq(key.get(), X509_get0_pubkey(server.get())), 1);
}

// The time cases sit 60 seconds inside and outside both ends of the server window, start-86400 and
// start+34300800; host and IP mismatches report different codes.
TEST(Certificates, ChainVerifiesForItsNamesOnly) {
  const std::time_t start = std::time(nullptr);
  auto certs = lm::server::make_certificates(start, {"localhost", "127.0.0.1", "192.168.1.20"});
  ASSERT_TRUE(certs) << certs.error();
  CertPtr server = from_der(certs->chain_der[0]);
  CertPtr ca = from_pem(certs->ca_pem);
  struct Case {
    VerifyName name;
    std::time_t when;
    int want;
  } cases[] = {
      {{"localhost", nullptr}, start, X509_V_OK},
      {{nullptr, "127.0.0.1"}, start, X509_V_OK},
      {{nullptr, "192.168.1.20"}, start, X509_V_OK},
      {{"example.com", nullptr}, start, X509_V_ERR_HOSTNAME_MISMATCH},
      {{nullptr, "10.9.9.9"}, start, X509_V_ERR_IP_ADDRESS_MISMATCH},
      {{"localhost", nullptr}, start - 86400 + 60, X509_V_OK},
      {{"localhost", nullptr}, start - 86400 - 60, X509_V_ERR_CERT_NOT_YET_VALID},
      {{"localhost", nullptr}, start + 34300800 - 60, X509_V_OK},
      {{"localhost", nullptr}, start + 34300800 + 60, X509_V_ERR_CERT_HAS_EXPIRED},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify(server.get(), ca.get(), nullptr, c.name, c.when), c.want)
        << (c.name.host ? c.name.host : c.name.ip) << " at " << c.when - start;

  // A CA of another run does not vouch for this server certificate.
  auto other = lm::server::make_certificates(start, {"localhost"});
  ASSERT_TRUE(other);
  CertPtr other_ca = from_pem(other->ca_pem);
  // The other CA has its own key, so the server signature does not check against it.
  EXPECT_NE(verify(server.get(), other_ca.get(), nullptr, {"localhost", nullptr}, start), X509_V_OK);
}

// Identical inputs still give fresh keys, and since serials come from the keys, they give fresh
// serials too.
TEST(Certificates, EveryRunHasNewKeysAndSerials) {
  const std::time_t start = std::time(nullptr);
  auto a = lm::server::make_certificates(start, {"localhost"});
  auto b = lm::server::make_certificates(start, {"localhost"});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ca_pem, b->ca_pem);
  EXPECT_NE(a->key_der, b->key_der);
  for (int i = 0; i < 2; ++i) {
    CertPtr x = from_der(a->chain_der[i]);
    CertPtr y = from_der(b->chain_der[i]);
    EXPECT_NE(BN_cmp(serial_of(x.get()).get(), serial_of(y.get()).get()), 0);
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(x.get()), X509_get0_pubkey(y.get())), 1);
  }
}

TEST(OpensslErrorText, DescribesAndEmptiesTheQueue) {
  const unsigned char junk[] = {0x30, 0x03, 0x01, 0x02, 0x03};
  const unsigned char* p = junk;
  // d2i_X509 rejects these bytes and leaves an entry on the OpenSSL error queue.
  EXPECT_EQ(d2i_X509(nullptr, &p, sizeof junk), nullptr);
  const std::string text = lm::server::openssl_error_text();
  EXPECT_NE(text, "unknown OpenSSL error");
  EXPECT_NE(text.find("error:"), std::string::npos) << text;
  // A second call finds the queue empty and returns the fallback text, which shows the first call
  // drained it.
  EXPECT_EQ(lm::server::openssl_error_text(), "unknown OpenSSL error");
}

TEST(TlsConfig, ContextServesTheChainOfItsCa) {
  auto config = make_config();
  ASSERT_TRUE(config.context);
  SSL_CTX* ctx = config.context->native_handle();
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  ASSERT_TRUE(leaf);
  STACK_OF(X509)* chain = nullptr;
  // The extra chain holds only the CA, so a client receives the leaf followed by its issuer.
  ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx, &chain), 1);
  ASSERT_EQ(sk_X509_num(chain), 1);
  CertPtr ca = from_pem(config.ca_pem);
  ASSERT_TRUE(ca);
  EXPECT_EQ(der_of(sk_X509_value(chain, 0)), der_of(ca.get()));
  EXPECT_EQ(name_text(X509_get_subject_name(leaf)), "CN=Lanmetrica");

  // The names come from this host's interfaces.
  std::vector<std::string> want;
  for (const auto& n : lm::server::certificate_names(lm::server::interfaces()))
    want.push_back("IP:" + n);
  // certificate_names puts localhost first and the addresses after it, so all entries are prefixed
  // with IP and the first is then replaced by its DNS form.
  want[0] = "DNS:localhost";
  EXPECT_EQ(alt_names(leaf), want);

  // Valid from one day before now.
  const long before = seconds_from(X509_get0_notBefore(leaf), std::time(nullptr));
  EXPECT_LE(before, -86400);
  EXPECT_GE(before, -86400 - 60);

  const std::time_t now = std::time(nullptr);
  // The context's chain is passed as untrusted input, as a client would receive it.
  EXPECT_EQ(verify(leaf, ca.get(), chain, {"localhost", nullptr}, now), X509_V_OK);
  EXPECT_EQ(verify(leaf, ca.get(), chain, {nullptr, "127.0.0.1"}, now), X509_V_OK);
}

TEST(TlsConfig, TwoCallsGiveDifferentAuthorities) {
  auto a = make_config();
  auto b = make_config();
  CertPtr ca_a = from_pem(a.ca_pem);
  CertPtr ca_b = from_pem(b.ca_pem);
  ASSERT_TRUE(ca_a && ca_b);
  EXPECT_NE(BN_cmp(serial_of(ca_a.get()).get(), serial_of(ca_b.get()).get()), 0);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(ca_a.get()), X509_get0_pubkey(ca_b.get())), 1);
  X509* leaf_a = SSL_CTX_get0_certificate(a.context->native_handle());
  EXPECT_NE(verify(leaf_a, ca_b.get(), nullptr, {"localhost", nullptr}, std::time(nullptr)), X509_V_OK);
}

// One TLS handshake between the server context and an OpenSSL client over a
// memory BIO pair.
struct Handshake {
  // True only when both the client and the server finished the handshake.
  bool ok = false;
  std::string alpn;
  int version = 0;
  long verify = -1;
};

Handshake handshake(SSL_CTX* server_ctx, const std::string& ca_pem, std::string alpn_offer, int max_version) {
  SslCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  // Security level 0 and the SECLEVEL=0 cipher string let the client offer TLS 1.0 and 1.1, so any
  // refusal of those versions comes from the server context.
  SSL_CTX_set_security_level(cctx.get(), 0);  // let the client offer old versions
  SSL_CTX_set_min_proto_version(cctx.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(cctx.get(), max_version);
  SSL_CTX_set_cipher_list(cctx.get(), "DEFAULT:@SECLEVEL=0");
  CertPtr ca = from_pem(ca_pem);
  // With the CA trusted and the host set, the client records a verify result without aborting,
  // because the verification mode is SSL_VERIFY_NONE.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx.get()), ca.get());
  SslPtr client(SSL_new(cctx.get()));
  SslPtr server(SSL_new(server_ctx));
  SSL_set1_host(client.get(), "localhost");
  SSL_set_verify(client.get(), SSL_VERIFY_NONE, nullptr);
  if (!alpn_offer.empty())
    SSL_set_alpn_protos(client.get(), reinterpret_cast<const unsigned char*>(alpn_offer.data()),
                        static_cast<unsigned>(alpn_offer.size()));
  BIO* a = nullptr;
  BIO* b = nullptr;
  // A zero size takes the default buffer; each side reads what the other wrote, and SSL_set_bio
  // hands each BIO to its SSL, which frees it.
  BIO_new_bio_pair(&a, 0, &b, 0);
  SSL_set_bio(client.get(), a, a);
  SSL_set_bio(server.get(), b, b);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  bool client_done = false, server_done = false, failed = false;
  // The client and the server each take one step per round; WANT_READ or WANT_WRITE only means
  // waiting for the peer, any other error ends the loop, and 50 rounds bound a stuck exchange.
  for (int round = 0; round < 50 && !(client_done && server_done) && !failed; ++round) {
    for (auto [ssl, done] : {std::pair{client.get(), &client_done}, std::pair{server.get(), &server_done}}) {
      if (*done) continue;
      const int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
      } else {
        const int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  // Failed handshakes leave errors on the thread's queue; clearing them keeps later cases and
  // tests unaffected.
  ERR_clear_error();
  Handshake h;
  h.ok = client_done && server_done;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(server.get(), &proto, &len);
  // When no protocol was selected, proto is null and len is 0, so alpn stays empty.
  h.alpn.assign(reinterpret_cast<const char*>(proto), len);
  h.version = SSL_version(server.get());
  h.verify = SSL_get_verify_result(client.get());
  return h;
}

TEST(TlsConfig, VersionsAndAlpn) {
  auto config = make_config();
  SSL_CTX* ctx = config.context->native_handle();
  // ALPN lists are length-prefixed; the explicit sizes match the two-byte h2 entry and the
  // eight-byte http/1.1 and spdy/3.1 entries.
  const std::string both("\x02h2\x08http/1.1", 12), h1("\x08http/1.1", 9), h2("\x02h2", 3),
      other("\x08spdy/3.1", 9);
  struct Case {
    std::string offer;
    int max_version;
    bool ok;
    std::string alpn;
    int version;
  } cases[] = {
      {both, TLS1_3_VERSION, true, "h2", TLS1_3_VERSION},
      {std::string("\x08http/1.1\x02h2", 12), TLS1_3_VERSION, true, "h2", TLS1_3_VERSION},
      {h1, TLS1_3_VERSION, true, "http/1.1", TLS1_3_VERSION},
      {h2, TLS1_2_VERSION, true, "h2", TLS1_2_VERSION},
      {h1, TLS1_2_VERSION, true, "http/1.1", TLS1_2_VERSION},
      {"", TLS1_3_VERSION, true, "", TLS1_3_VERSION},
      {other, TLS1_3_VERSION, true, "", TLS1_3_VERSION},
      {both, TLS1_1_VERSION, false, "", 0},
      {both, TLS1_VERSION, false, "", 0},
  };
  // The table shows that the server picks h2 whatever the client's order and falls back to
  // http/1.1. It completes without ALPN when nothing matches, and it refuses clients capped at TLS
  // 1.1 or 1.0.
  for (const auto& c : cases) {
    auto h = handshake(ctx, config.ca_pem, c.offer, c.max_version);
    EXPECT_EQ(h.ok, c.ok) << c.offer << " " << c.max_version;
    if (!c.ok) continue;
    EXPECT_EQ(h.alpn, c.alpn) << c.offer;
    EXPECT_EQ(h.version, c.version) << c.offer;
    EXPECT_EQ(h.verify, X509_V_OK) << X509_verify_cert_error_string(h.verify);
  }
}

TEST(HttpsListeners, FirstFreeCandidateAndItsMessage) {
  const std::uint16_t h = free_port_block(1);
  const std::uint16_t p = free_port_block(1);
  asio::io_context io;

  testing::internal::CaptureStderr();
  auto free_h = lm::server::bind_https_listener(io, h, p);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(free_h);
  EXPECT_EQ(free_h->port, h);
  EXPECT_EQ(free_h->acceptor.local_endpoint().port(), h);
  free_h.reset();

  Busy busy(h);
  testing::internal::CaptureStderr();
  auto moved = lm::server::bind_https_listener(io, h, p);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->port, h);
  EXPECT_EQ(moved->acceptor.local_endpoint().port(), moved->port);
  EXPECT_EQ(err, "(HTTPS: port " + std::to_string(h) + " unavailable, using " +
                     std::to_string(moved->port) + ")\n");
  // The first candidate that could be bound was taken.
  const auto candidates = lm::server::https_port_candidates(h, p);
  // Every candidate before the chosen one, other than the busy h, must still fail to bind; the
  // walk stops at the chosen port or at 0.
  for (auto c : candidates) {
    if (c == moved->port || c == 0) break;
    if (c == h) continue;
    asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(asio::ip::tcp::v4(), ec);
    probe.bind({asio::ip::address_v4::any(), c}, ec);
    EXPECT_TRUE(ec) << "candidate " << c << " was free but skipped";
  }
}

// free_port_block(14) keeps H to H+13 free. The last case, with H+1 to H+11 busy, takes only H+12
// even though H+13 is free, so the three extra listeners are searched within H+1 to H+12.
TEST(HttpsListeners, BlockOfFourAboveTheFirstPort) {
  struct Case {
    std::vector<int> busy_offsets;  // relative to H
    std::vector<int> want_offsets;
  } cases[] = {
      {{}, {0, 1, 2, 3}},
      {{1}, {0, 2, 3, 4}},
      {{1, 2, 4, 5, 6}, {0, 3, 7, 8}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0, 12}},
  };
  for (const auto& c : cases) {
    const std::uint16_t h = free_port_block(14);
    std::vector<std::unique_ptr<Busy>> busy;
    for (int off : c.busy_offsets) busy.push_back(std::make_unique<Busy>(static_cast<std::uint16_t>(h + off)));
    asio::io_context io;
    testing::internal::CaptureStderr();
    auto setup = run<lm::server::HttpsSetup>(io, [&] { return lm::server::setup_https(io, h, 8080); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::vector<int> got;
    for (auto& l : setup.listeners) got.push_back(l.port - h);
    EXPECT_EQ(got, c.want_offsets);
    ASSERT_TRUE(setup.context);
    ASSERT_TRUE(setup.ca_pem);
    EXPECT_TRUE(from_pem(*setup.ca_pem));
  }
}

// With H busy, the first listener moves to another candidate f, and the extra ports then lie above
// f, within f+12, in rising order.
TEST(HttpsListeners, BlockStartsAboveAMovedFirstPort) {
  const std::uint16_t p = free_port_block(1);
  const std::uint16_t h = free_port_block(1);
  Busy busy(h);
  asio::io_context io;
  testing::internal::CaptureStderr();
  auto setup = run<lm::server::HttpsSetup>(io, [&] { return lm::server::setup_https(io, h, p); });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(setup.listeners.empty());
  const std::uint16_t f = setup.listeners.front().port;
  EXPECT_NE(f, h);
  EXPECT_EQ(err, "(HTTPS: port " + std::to_string(h) + " unavailable, using " + std::to_string(f) + ")\n");
  for (std::size_t i = 1; i < setup.listeners.size(); ++i) {
    EXPECT_GT(setup.listeners[i].port, setup.listeners[i - 1].port);
    EXPECT_LE(setup.listeners[i].port, f + 12);
  }
}

TEST(HttpsListeners, NoPortsPastTheTopOfTheRange) {
  asio::io_context io;
  auto setup = run<lm::server::HttpsSetup>(io, [&] { return lm::server::setup_https(io, 65534, 8080); });
  for (auto& l : setup.listeners) EXPECT_GT(l.port, 0);
  // If 65534 itself was free, the block can add only 65535 above it, with no wrap to low ports.
  if (!setup.listeners.empty() && setup.listeners.front().port == 65534) {
    EXPECT_LE(setup.listeners.size(), 2u);
    for (auto& l : setup.listeners) EXPECT_GE(l.port, 65534);
  }
}
