// HTTPS against the real binary: the certificate chain it serves, ALPN on
// every HTTPS port, the same answers as plain HTTP, the choice of ports, and
// clients that never complete a handshake.

#include "support/server.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace lmtest;
using nlohmann::json;

namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

std::string https_url(std::uint16_t port, const std::string& path, const char* host = "127.0.0.1") {
  return std::string("https://") + host + ":" + std::to_string(port) + path;
}

// The info is fetched over plain HTTP; json::parse throws on a body that is not JSON, which fails
// the calling test.
json info(const Server& s) { return json::parse(get(s.base() + "/api/info").body); }

std::vector<std::uint16_t> https_ports(const Server& s) {
  // at() throws when the key is absent, so a missing "https_ports" member fails the test rather
  // than giving an empty list.
  return info(s).at("https_ports").get<std::vector<std::uint16_t>>();
}

// Yields a null CertPtr when the text holds no PEM certificate, which is why callers ASSERT_TRUE
// the result.
CertPtr from_pem(const std::string& pem) {
  std::unique_ptr<BIO, Freer<BIO, BIO_free_all>> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// With a null buffer pointer, i2d_X509 allocates the DER buffer itself. Callers compare these
// strings byte for byte to tell whether two certificates are identical.
std::string der_of(X509* cert) {
  unsigned char* buf = nullptr;
  const int len = i2d_X509(cert, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

// X509_NAME_oneline gives the "/CN=.../O=..." form the tests compare against, cut to fit the
// 256-byte buffer.
std::string one_line_name(const X509_NAME* name) {
  char buf[256];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

// Waits until the server closes the connection (EOF or reset); false if it
// is still open after `seconds`. Whatever the server sends first (an alert)
// is read and dropped.
bool closed_by_server(int fd, int seconds) {
  // The deadline is absolute, so time spent reading and dropping alert bytes counts against
  // `seconds`.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 200 ms slices lets the loop check the deadline again even when nothing arrives.
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // recv returns 0 on EOF and a negative value on reset. Any positive count is data, which is
    // dropped before waiting again.
    if (n <= 0) return true;
  }
  return false;
}

// A TLS client over a plain socket, verifying against `ca`; reports the
// verification result, the chain the server sent and the ALPN choice.
struct Handshake {
  // True only when SSL_connect returned 1; every field below is filled only then.
  bool connected = false;
  // -1 marks "no handshake" and differs from X509_V_OK, which is 0.
  long verify = -1;
  // The DER of each certificate the peer sent, in its order, leaf first.
  std::vector<std::string> chain_der;
  // Empty when the server selected no protocol.
  std::string alpn;
};

Handshake tls_connect(std::uint16_t port, X509* ca, const char* host, const char* ip,
                      const std::string& alpn_offer) {
  Handshake h;
  // The store gets only `ca`, because default trust paths are not loaded, so verification succeeds
  // only through this CA.
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca);
  SslPtr ssl(SSL_new(ctx.get()));
  // With verification off, a bad chain or name does not abort the handshake, and the specific
  // error, such as a hostname mismatch, can still be read.
  SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);  // the result is read below
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (host) {
    // The same name serves both as the name to check against the certificate and as the SNI sent
    // in the ClientHello.
    SSL_set1_host(ssl.get(), host);
    SSL_set_tlsext_host_name(ssl.get(), host);
  }
  // An IP check replaces the name check for connections made by address; no SNI is sent then.
  if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, ip);
  // alpn_offer is in wire format, each name prefixed by its length byte. An empty offer sends no
  // ALPN extension at all.
  if (!alpn_offer.empty())
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(alpn_offer.data()),
                        static_cast<unsigned>(alpn_offer.size()));
  const int fd = connect_loopback(port);
  // A failed connect returns with connected false and verify -1.
  if (fd < 0) return h;
  SSL_set_fd(ssl.get(), fd);
  h.connected = SSL_connect(ssl.get()) == 1;
  if (h.connected) {
    h.verify = SSL_get_verify_result(ssl.get());
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
    // The chain pointer can be null, and the loop guards against that.
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) h.chain_der.push_back(der_of(sk_X509_value(chain, i)));
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl.get(), &proto, &len);
    // When nothing was selected, proto is null and len is 0, giving an empty string.
    h.alpn.assign(reinterpret_cast<const char*>(proto), len);
    // Sends close_notify without waiting for the server's reply.
    SSL_shutdown(ssl.get());
  }
  // Clears errors left by a failed handshake so they cannot surface in later OpenSSL calls on this
  // thread.
  ERR_clear_error();
  ::close(fd);
  return h;
}

// libcurl with full verification against the downloaded CA.
Reply verified_get(const std::string& url, const std::string& ca_pem) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // CURL_BLOB_COPY makes libcurl keep its own copy of the PEM, so the blob need not outlive this
  // call.
  curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // Level 2 requires the certificate to match the host in the URL, whether it is a DNS name or an
  // IP.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Asks for HTTP/2 through ALPN and allows a fall back to HTTP/1.1.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  // The unary plus turns the capture-less lambda into a plain function pointer, which the variadic
  // setopt needs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  const CURLcode rc = curl_easy_perform(c);
  // error stays empty on success; tests compare it with "".
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.http_version);
  curl_easy_cleanup(c);
  return r;
}

// This host's IPv4 addresses in enumeration order.
std::vector<std::string> host_ipv4() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // Skips entries without an address and all non-IPv4 families. Loopback is kept, and an address
    // can appear more than once.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    out.push_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

// Renders each subjectAltName entry in certificate order as "DNS:name" or "IP:a.b.c.d". Any other
// entry, including an IPv6 address, becomes "other". So an exact list comparison catches extra,
// missing or reordered names. Without the extension the list is empty.
std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName))));
    } else if (g->type == GEN_IPADD && ASN1_STRING_length(g->d.iPAddress) == 4) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, ASN1_STRING_get0_data(g->d.iPAddress), text, sizeof text);
      out.push_back(std::string("IP:") + text);
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// SHA-256 of the 65-byte public point, first 20 bytes, top bit cleared.
bool serial_follows_key(X509* cert) {
  unsigned char raw[65];
  std::size_t len = 0;
  // An uncompressed EC point is 1 + 32 + 32 = 65 bytes. len is checked at the end, so any other
  // key form fails.
  EVP_PKEY_get_octet_string_param(X509_get0_pubkey(cert), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, raw, sizeof raw, &len);
  unsigned char digest[32];
  EVP_Digest(raw, len, digest, nullptr, EVP_sha256(), nullptr);
  // Clearing the top bit keeps the value positive as a DER INTEGER.
  digest[0] &= 0x7f;
  // Only the first 20 digest bytes are used, the longest serial allowed.
  BnPtr want(BN_bin2bn(digest, 20, nullptr));
  BnPtr got(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  return len == 65 && BN_cmp(want.get(), got.get()) == 0;
}

// The difference runs from now (the null argument) to t, so past times are negative. For example,
// a time one day ago gives days = -1 and secs near 0, so about -86400.
long seconds_from_now(const ASN1_TIME* t) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, t);
  return days * 86400L + secs;
}

// The explicit lengths count the wire bytes: 1 + 2 + 1 + 8 = 12 here, and 1 + 8 = 9 below.
const std::string kBothProtocols("\x02h2\x08http/1.1", 12);
const std::string kHttp11Only("\x08http/1.1", 9);

}  // namespace

TEST(Https, ServedChainVerifiesAgainstTheDownloadedCa) {
  Server s;
  // The CA is downloaded over plain HTTP, before any TLS trust exists.
  const Reply ca_reply = get(s.base() + "/lanmetrica-ca.crt");
  ASSERT_EQ(ca_reply.status, 200);
  CertPtr ca = from_pem(ca_reply.body);
  ASSERT_TRUE(ca);

  // One connection by DNS name (with SNI) and one by IP address (without SNI), so both
  // subjectAltName kinds are verified.
  for (auto [host, ip] : {std::pair<const char*, const char*>{"localhost", nullptr}, {nullptr, "127.0.0.1"}}) {
    Handshake h = tls_connect(s.https_port(), ca.get(), host, ip, kBothProtocols);
    ASSERT_TRUE(h.connected);
    EXPECT_EQ(h.verify, X509_V_OK) << X509_verify_cert_error_string(h.verify);
    ASSERT_EQ(h.chain_der.size(), 2u);  // [server, CA]
    // The second element must be exactly the downloaded CA, not merely one that looks the same.
    EXPECT_EQ(h.chain_der[1], der_of(ca.get()));
  }
  // A name the certificate does not carry fails verification.
  Handshake wrong = tls_connect(s.https_port(), ca.get(), "example.com", nullptr, kBothProtocols);
  ASSERT_TRUE(wrong.connected);
  EXPECT_EQ(wrong.verify, X509_V_ERR_HOSTNAME_MISMATCH);

  // An ordinary client that trusts only this CA gets through by either name.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    // Here libcurl does the full check with its own hostname matching, by name and by IP address
    // in the URL.
    Reply r = verified_get(https_url(s.https_port(), "/ping", host), ca_reply.body);
    EXPECT_EQ(r.error, "") << host;
    EXPECT_EQ(r.body, "pong") << host;
  }
}

TEST(Https, ServedCertificatesCarryTheirFields) {
  Server s;
  CertPtr ca = from_pem(get(s.base() + "/lanmetrica-ca.crt").body);
  ASSERT_TRUE(ca);
  Handshake h = tls_connect(s.https_port(), ca.get(), "localhost", nullptr, kBothProtocols);
  ASSERT_EQ(h.chain_der.size(), 2u);
  // d2i_X509 moves p forward, so a copy of the data pointer is passed.
  const auto* p = reinterpret_cast<const unsigned char*>(h.chain_der[0].data());
  CertPtr leaf(d2i_X509(nullptr, &p, static_cast<long>(h.chain_der[0].size())));
  ASSERT_TRUE(leaf);

  // The CA's issuer equals its subject (self-issued), while the leaf names that CA as its issuer.
  EXPECT_EQ(one_line_name(X509_get_subject_name(ca.get())), "/CN=Lanmetrica Local CA/O=Lanmetrica");
  EXPECT_EQ(one_line_name(X509_get_issuer_name(ca.get())), "/CN=Lanmetrica Local CA/O=Lanmetrica");
  EXPECT_EQ(one_line_name(X509_get_subject_name(leaf.get())), "/CN=Lanmetrica");
  EXPECT_EQ(one_line_name(X509_get_issuer_name(leaf.get())), "/CN=Lanmetrica Local CA/O=Lanmetrica");

  std::vector<std::string> want{"DNS:localhost", "IP:127.0.0.1"};
  for (const auto& ip : host_ipv4())
    if (std::find(want.begin(), want.end(), "IP:" + ip) == want.end()) want.push_back("IP:" + ip);
  EXPECT_EQ(alt_names(leaf.get()), want);

  for (X509* cert : {ca.get(), leaf.get()}) {
    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    EXPECT_TRUE(serial_follows_key(cert));
    EXPECT_TRUE(X509_get0_subject_key_id(cert));
    // notBefore must lie about one day in the past, between -86520 and -86395 seconds, which
    // allows for clock steps and start-up time.
    const long before = seconds_from_now(X509_get0_notBefore(cert));
    EXPECT_LE(before, -86400 + 5);
    EXPECT_GE(before, -86400 - 120);
  }
  // 315360000 = 3650 × 86400 and 34300800 = 397 × 86400, each within 120 s.
  EXPECT_NEAR(seconds_from_now(X509_get0_notAfter(ca.get())), 315360000, 120);
  EXPECT_NEAR(seconds_from_now(X509_get0_notAfter(leaf.get())), 34300800, 120);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  // The key usage bits must be exactly these, with no extra bits.
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_key_usage(leaf.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
}

TEST(Https, EveryStartMakesANewCa) {
  std::string first;
  {
    Server s;
    first = get(s.base() + "/lanmetrica-ca.crt").body;
    // The same PEM for every request of one run, over HTTP and HTTPS.
    EXPECT_EQ(get(s.base() + "/lanmetrica-ca.crt").body, first);
    // Proto::h2_tls presumably skips verification, since no CA is passed here.
    EXPECT_EQ(get(https_url(s.https_port(), "/lanmetrica-ca.crt"), Proto::h2_tls).body, first);
  }
  Server s;
  const std::string second = get(s.base() + "/lanmetrica-ca.crt").body;
  CertPtr a = from_pem(first);
  CertPtr b = from_pem(second);
  ASSERT_TRUE(a && b);
  // EVP_PKEY_eq returns 1 only for equal keys, so any other result means the keys differ.
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(a.get()), X509_get0_pubkey(b.get())), 1);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
}

TEST(Https, AlpnChoosesTheProtocolOnEveryPort) {
  Server s;
  const auto ports = https_ports(s);
  // Four HTTPS ports, the first of which is the one Server reports.
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports.front(), s.https_port());
  for (std::uint16_t port : ports) {
    Reply h2 = get(https_url(port, "/ping"), Proto::h2_tls);
    EXPECT_EQ(h2.error, "") << port;
    EXPECT_EQ(h2.body, "pong") << port;
    EXPECT_EQ(h2.http_version, CURL_HTTP_VERSION_2_0) << port;
    Reply h1 = get(https_url(port, "/ping"), Proto::http1_tls);
    EXPECT_EQ(h1.body, "pong") << port;
    EXPECT_EQ(h1.http_version, CURL_HTTP_VERSION_1_1) << port;
  }
  // Without any ALPN offer the connection is HTTP/1.1.
  CertPtr ca = from_pem(get(s.base() + "/lanmetrica-ca.crt").body);
  // With no ALPN offer nothing is selected; the server still answers, which counts as HTTP/1.1.
  EXPECT_EQ(tls_connect(s.https_port(), ca.get(), "localhost", nullptr, "").alpn, "");
  EXPECT_EQ(tls_connect(s.https_port(), ca.get(), "localhost", nullptr, kHttp11Only).alpn, "http/1.1");
  // h2 is chosen when it is offered together with http/1.1.
  EXPECT_EQ(tls_connect(s.https_port(), ca.get(), "localhost", nullptr, kBothProtocols).alpn, "h2");
}

// Each request goes out three ways: plain HTTP/1.1 (the reference), HTTP/2 on the first HTTPS
// port, and HTTP/1.1 over TLS on the second HTTPS port.
TEST(Https, RoutesAnswerAsOverPlainHttp) {
  Server s;
  // 300 × 1024 = 307200 bytes of upload body.
  const std::string big(300 * 1024, 'u');
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"GET", "/ping", ""},
      {"GET", "/download?bytes=1000000", ""},
      {"GET", "/download?bytes=0", ""},
      {"GET", "/download?bytes=x", ""},
      {"POST", "/upload/reset", ""},
      {"POST", "/upload", big},
      {"GET", "/upload/stat", ""},
      {"GET", "/", ""},
      {"GET", "/lanmetrica.exe", ""},
      {"GET", "/lanmetrica-ca.crt", ""},
      {"GET", "/nowhere", ""},
      {"PUT", "/ping", ""},
  };
  // Only these headers are compared; any others may differ between transports.
  const char* kept[] = {"content-type", "cache-control", "access-control-allow-origin", "content-disposition"};
  for (const auto& c : cases) {
    std::vector<Reply> replies;
    for (auto [base, proto] : {std::pair{s.base(), Proto::http1},
                               std::pair{https_url(s.https_port(), ""), Proto::h2_tls},
                               std::pair{https_url(s.https_port() + 1, ""), Proto::http1_tls}}) {
      // The counter is reset over plain HTTP before each upload, so every transport starts from
      // zero and "/upload/stat" should read 307200 each time.
      if (c.path == "/upload") http(Call{"POST", s.base() + "/upload/reset", {}, {}, Proto::http1});
      replies.push_back(http(Call{c.method, base + c.path, c.body, {}, proto}));
    }
    for (std::size_t i = 1; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].error, "") << c.path;
      EXPECT_EQ(replies[i].status, replies[0].status) << c.path << " #" << i;
      // EXPECT_TRUE on == keeps gtest from printing bodies up to 1 MB when they differ.
      EXPECT_TRUE(replies[i].body == replies[0].body) << c.path << " #" << i;
      for (const char* name : kept) {
        auto a = replies[0].headers.find(name), b = replies[i].headers.find(name);
        // A missing header counts as "", so it is absent on one transport only if it is also
        // absent on the others.
        EXPECT_EQ(a == replies[0].headers.end() ? "" : a->second, b == replies[i].headers.end() ? "" : b->second)
            << c.path << " " << name << " #" << i;
      }
    }
  }
  // The uploaded bytes were counted the same over each transport.
  EXPECT_EQ(json::parse(get(https_url(s.https_port(), "/upload/stat"), Proto::h2_tls).body).at("bytes"), big.size());
}

TEST(Https, BusyPreferredPortMovesTheBlock) {
  const std::uint16_t h = free_port_block(1);
  // Held closes the socket at the end of the test, so port H stays taken for the server's whole
  // life.
  struct Held {
    int fd;
    ~Held() { ::close(fd); }
  } held{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(h);
  // Binding to INADDR_ANY stops the server from binding H on any address.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(held.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held.fd, 4), 0);

  // The first occurrence of an option counts, so this H wins over the helper's.
  Server s({}, true, {"--https-port", std::to_string(h)});
  const json i = info(s);
  ASSERT_TRUE(i.at("https_port").is_number());
  const auto f = i.at("https_port").get<std::uint16_t>();
  EXPECT_NE(f, h);
  // The stderr line names both the busy port and the port actually used.
  EXPECT_NE(s.stderr_text().find("(HTTPS: port " + std::to_string(h) + " unavailable, using " +
                                 std::to_string(f) + ")\n"),
            std::string::npos)
      << s.stderr_text();
  const auto ports = i.at("https_ports").get<std::vector<std::uint16_t>>();
  ASSERT_FALSE(ports.empty());
  EXPECT_EQ(ports.front(), f);
  // The other HTTPS ports must rise strictly and stay within f + 12.
  for (std::size_t k = 1; k < ports.size(); ++k) {
    EXPECT_GT(ports[k], ports[k - 1]);
    EXPECT_LE(ports[k], f + 12);
  }
  EXPECT_EQ(get(https_url(f, "/ping"), Proto::h2_tls).body, "pong");
  // The candidate after H is P + 364; when it was free it is the one taken.
  const auto p364 = static_cast<std::uint16_t>(s.port() + 364);
  // When f is not P + 364, that port must have been busy, and a probe bind onto it is expected to
  // fail.
  if (f != p364) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(p364);
    b.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b), 0) << "P+364 was free but not used";
    ::close(fd);
  }
}

TEST(Https, BadHandshakesDisturbNoOneElse) {
  Server s;
  const std::uint16_t port = s.https_port();

  // Plain HTTP where a ClientHello belongs.
  int garbage = connect_loopback(port);
  ASSERT_GE(garbage, 0);
  // A plain HTTP request sent where the server expects a TLS ClientHello.
  const std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(garbage, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Random bytes.
  int noise = connect_loopback(port);
  ASSERT_GE(noise, 0);
  std::string junk(2000, '\0');
  // Fixed bytes from (k × 131 + 7) mod 256; for example k = 0 gives 7 and k = 1 gives 138, so
  // every run sends the same noise.
  for (std::size_t k = 0; k < junk.size(); ++k) junk[k] = static_cast<char>((k * 131 + 7) & 0xff);
  ::send(noise, junk.data(), junk.size(), MSG_NOSIGNAL);
  // A stalled handshake: the start of a TLS record header, then silence; and
  // a connection that sends nothing at all.
  int stalled = connect_loopback(port);
  ASSERT_GE(stalled, 0);
  // The header gives content type 0x16 (handshake) and version 0x0301, then only the first byte of
  // the two-byte length, so the record never completes.
  const unsigned char partial[] = {0x16, 0x03, 0x01, 0x02};
  ::send(stalled, partial, sizeof partial, MSG_NOSIGNAL);
  int silent = connect_loopback(port);
  ASSERT_GE(silent, 0);

  // Others are served meanwhile, on the same port and on the others.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(get(https_url(port, "/ping"), Proto::h2_tls).body, "pong");
    EXPECT_EQ(get(https_url(port, "/ping"), Proto::http1_tls).body, "pong");
  }
  EXPECT_EQ(get(s.base() + "/ping").body, "pong");

  // Invalid data should be rejected quickly, well before the handshake limit.
  EXPECT_TRUE(closed_by_server(garbage, 5));
  EXPECT_TRUE(closed_by_server(noise, 5));
  // The handshake limit (10 s) ends the stalled ones.
  EXPECT_TRUE(closed_by_server(stalled, 20));
  // silent was opened together with stalled, so by now its handshake limit has also passed.
  EXPECT_TRUE(closed_by_server(silent, 5));
  for (int fd : {garbage, noise, stalled, silent}) ::close(fd);

  EXPECT_EQ(get(https_url(port, "/ping"), Proto::h2_tls).body, "pong");
  // The server process must still be alive after all four bad clients.
  EXPECT_TRUE(s.running());
}
