// Whole-file downloads against the real binary: the built-in page, the
// executable itself and the local CA certificate (or its absence).

#include "support/server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using namespace lmtest;
using nlohmann::json;

namespace {

// HTTPS URL on the IPv4 loopback for a port and a path.
std::string https_url(std::uint16_t port, const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(port) + path;
}

std::string header(const Reply& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

// Every listener kind of one server, with the transport to use on it.
std::vector<std::pair<std::string, Proto>> every_listener(const Server& s) {
  // The same server on five routes: HTTP/1.1 and h2c on the base port, HTTP/1.1 on port+2, h2 over
  // TLS on the HTTPS port and HTTP/1.1 over TLS on HTTPS port+3.
  return {{s.base(), Proto::http1},
          {s.base(), Proto::h2c},
          {"http://127.0.0.1:" + std::to_string(s.port() + 2), Proto::http1},
          {https_url(s.https_port(), ""), Proto::h2_tls},
          {https_url(s.https_port() + 3, ""), Proto::http1_tls}};
}

}  // namespace

TEST(Files, PageIsTheEmbeddedFileOnEveryListener) {
  Server s;
  // The reference copy is read from the source tree, whose location comes from the LM_SOURCE_DIR
  // macro.
  const std::string page = read_file(std::filesystem::path(LM_SOURCE_DIR) / "src/web/index.html");
  ASSERT_FALSE(page.empty());
  for (const auto& [base, proto] : every_listener(s)) {
    Reply r = get(base + "/", proto);
    EXPECT_EQ(r.status, 200) << base;
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch prints the two sizes instead of both whole
    // bodies.
    EXPECT_TRUE(r.body == page) << base << ": " << r.body.size() << " bytes, want " << page.size();
    EXPECT_EQ(header(r, "content-type"), "text/html; charset=utf-8") << base;
    EXPECT_EQ(header(r, "cache-control"), "<none>") << base;
    EXPECT_EQ(header(r, "content-disposition"), "<none>") << base;
  }
}

TEST(Files, ExecutableIsTheRunningBinary) {
  Server s;
  const std::string exe = read_file(LM_BINARY);
  // Makes sure a real executable was read before comparing every listener's body with it.
  ASSERT_GT(exe.size(), 100000u);
  for (const auto& [base, proto] : every_listener(s)) {
    Reply r = get(base + "/lanmetrica.exe", proto);
    EXPECT_EQ(r.status, 200) << base;
    EXPECT_TRUE(r.body == exe) << base << ": " << r.body.size() << " bytes, want " << exe.size();
    EXPECT_EQ(header(r, "content-length"), std::to_string(exe.size())) << base;
    EXPECT_EQ(header(r, "content-type"), "application/octet-stream") << base;
    EXPECT_EQ(header(r, "content-disposition"), "attachment; filename=\"lanmetrica.exe\"") << base;
    EXPECT_EQ(header(r, "cache-control"), "<none>") << base;
  }
}

TEST(Files, CaCertificateIsOnePemBlock) {
  Server s;
  Reply r = get(s.base() + "/lanmetrica-ca.crt");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "content-type"), "application/x-x509-ca-cert");
  EXPECT_EQ(header(r, "content-disposition"), "attachment; filename=\"lanmetrica-ca.crt\"");
  // Only the certificate carries no-store; the page and the executable send no cache-control.
  EXPECT_EQ(header(r, "cache-control"), "no-store");
  EXPECT_EQ(r.body.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  // Searching from offset 1 skips the BEGIN at the start, so any hit would be a second PEM block.
  EXPECT_EQ(r.body.find("-----BEGIN", 1), std::string::npos);
  // 26 is the length of "-----END CERTIFICATE-----\n"; the guard keeps substr below in range.
  ASSERT_GE(r.body.size(), 26u);
  EXPECT_EQ(r.body.substr(r.body.size() - 26), "-----END CERTIFICATE-----\n");
  // OpenSSL parses the PEM from a memory BIO; the int cast is what BIO_new_mem_buf takes.
  BIO* bio = BIO_new_mem_buf(r.body.data(), static_cast<int>(r.body.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_TRUE(ca);
  // The zeroed 64-byte buffer reads as an empty string if the subject has no common name.
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Lanmetrica Local CA");
  X509_free(ca);
  // Each listener must serve byte-for-byte the same certificate.
  for (const auto& [base, proto] : every_listener(s)) EXPECT_EQ(get(base + "/lanmetrica-ca.crt", proto).body, r.body);
}

// OpenSSL reads OPENSSL_CONF at start; a configuration that asks for FIPS
// algorithms, with no FIPS provider present, makes key generation fail, so
// the server starts with HTTPS off.
TEST(Files, CaCertificateAbsentWhenHttpsIsOff) {
  // The process id in the file name keeps parallel test runs from sharing one file.
  const auto conf = std::filesystem::temp_directory_path() /
                    ("lanmetrica-nofips-" + std::to_string(::getpid()) + ".cnf");
  {
    std::ofstream out(conf);
    out << "openssl_conf = openssl_init\n[openssl_init]\nalg_section = evp_properties\n"
           "[evp_properties]\ndefault_properties = fips=yes\n";
  }
  ::setenv("OPENSSL_CONF", conf.c_str(), 1);
  // OPENSSL_CONF is set before the Server spawns the binary, which inherits it; it is cleared and
  // the file removed on both paths, even when the constructor throws, so later servers start
  // without it.
  std::unique_ptr<Server> s;
  try {
    s = std::make_unique<Server>();
  } catch (...) {
    ::unsetenv("OPENSSL_CONF");
    std::filesystem::remove(conf);
    throw;
  }
  ::unsetenv("OPENSSL_CONF");
  std::filesystem::remove(conf);

  // Stderr must begin with the notice that HTTPS is off.
  EXPECT_EQ(s->stderr_text().rfind("(HTTPS disabled: ", 0), 0u) << s->stderr_text();
  const json i = json::parse(get(s->base() + "/api/info").body);
  EXPECT_TRUE(i.at("https_port").is_null());
  EXPECT_EQ(i.at("https_ports"), json::array());
  // The certificate is asked for on the base port and on the port after it; both must answer 404
  // with a plain-text body.
  for (auto base : {s->base(), "http://127.0.0.1:" + std::to_string(s->port() + 1)}) {
    Reply r = get(base + "/lanmetrica-ca.crt");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "HTTPS/сертификат не включён");
    EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(r, "content-disposition"), "<none>");
    EXPECT_EQ(header(r, "cache-control"), "<none>");
  }
  // Nothing listens where HTTPS would have been.
  EXPECT_NE(get(https_url(s->https_port(), "/ping"), Proto::h2_tls).error, "");
  // The rest of the server works as usual.
  EXPECT_EQ(get(s->base() + "/ping").body, "pong");
}
