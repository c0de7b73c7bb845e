/*
 * Builds the TLS side of start-up. It loads OpenSSL's default provider, makes certificates for the
 * host's interface names and builds a server context from them on the blocking pool. It then binds
 * a first HTTPS port from a fixed candidate list, and up to three more in the ports just above it.
 * setup_https drives this order and returns an empty listener list, with one stderr line, when
 * either the configuration or the first bind fails.
 */
#include "server/tls.hpp"

#include "common/blocking.hpp"
#include "http/server.hpp"
#include "server/banner.hpp"
#include "server/cert.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>

namespace lm::server {

namespace {

namespace ssl = asio::ssl;
using asio::ip::tcp;

// Extra HTTPS ports are looked for in F+1 .. F+kHttpsSearchSpan.
constexpr unsigned kHttpsSearchSpan = 12;
// At most this many HTTPS listeners, the first one included.
constexpr std::size_t kMaxHttpsListeners = 4;

// One line on standard error, written and flushed at once.
void print_err(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The default provider stays loaded for the life of the process; if some
// other part of the program (or OpenSSL itself) has it in force already,
// that is just as good.
Status install_default_provider() {
  // The static makes the load run once per process; later calls reuse that result, even a null
  // one.
  static OSSL_PROVIDER* const provider = OSSL_PROVIDER_load(nullptr, "default");
  if (provider) return ok_status();
  // The failed load's entries are cleared from OpenSSL's error queue because the provider is
  // usable anyway.
  if (OSSL_PROVIDER_available(nullptr, "default") == 1) {
    ERR_clear_error();
    return ok_status();
  }
  return openssl_failure("loading the default OpenSSL provider");
}

Status use_certificate(SSL_CTX* ctx, const std::string& der, bool leaf) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 reads one DER certificate from p and advances p past it.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return openssl_failure("reading a certificate");
  // The first chain entry becomes the leaf; each later one is added as an extra chain certificate.
  // Both calls keep their own reference, so the local copy is freed either way.
  const int ok = leaf ? SSL_CTX_use_certificate(ctx, cert) : SSL_CTX_add1_chain_cert(ctx, cert);
  X509_free(cert);
  if (ok != 1) return openssl_failure("installing a certificate");
  return ok_status();
}

Status use_pkcs8_key(SSL_CTX* ctx, const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key) return openssl_failure("reading the server key");
  const int ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  // The key check compares against the leaf installed earlier, so the key must be installed after
  // the chain.
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) return openssl_failure("installing the server key");
  return ok_status();
}

// TLS 1.2 and 1.3 with OpenSSL's default cipher suites and groups, no client
// certificates, chain [server, CA], ALPN "h2" then "http/1.1".
Expected<std::shared_ptr<ssl::context>> build_context(const Certificates& certs) {
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Error{std::string("creating the TLS context: ") + e.what()};
  }
  SSL_CTX* native = ctx->native_handle();
  // A maximum of 0 means no upper bound, so the newest version OpenSSL supports is allowed.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, 0) != 1)
    return openssl_failure("setting the TLS versions");
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  for (std::size_t i = 0; i < certs.chain_der.size(); ++i)
    if (auto s = use_certificate(native, certs.chain_der[i], i == 0); !s) return Error{s.error()};
  if (auto s = use_pkcs8_key(native, certs.key_der); !s) return Error{s.error()};
  http::install_alpn(*ctx);  // "h2" when offered, else "http/1.1"
  return ctx;
}

std::optional<tcp::acceptor> bind_tcp(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) return std::nullopt;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) return std::nullopt;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return acceptor;
}

}  // namespace

asio::awaitable<Expected<TlsConfig>> make_tls_config() {
  if (auto s = install_default_provider(); !s) co_return Error{s.error()};
  const std::time_t start = std::time(nullptr);
  auto certs = make_certificates(start, certificate_names(interfaces()));
  if (!certs) co_return Error{certs.error()};
  // run_blocking needs a default-constructible result, hence the optional.
  auto ctx = co_await run_blocking(
      [&certs] { return std::optional<Expected<std::shared_ptr<ssl::context>>>(build_context(*certs)); });
  // The private key bytes are wiped once the build has finished, on success and failure alike.
  OPENSSL_cleanse(certs->key_der.data(), certs->key_der.size());
  if (!ctx->ok()) co_return Error{ctx->error()};
  co_return TlsConfig{std::move(ctx->value()), std::move(certs->ca_pem)};
}

std::vector<std::uint16_t> https_port_candidates(std::uint16_t https_port, std::uint16_t port) {
  std::vector<std::uint16_t> candidates;
  // Sums are unsigned, so values above 65535 are dropped rather than wrapped. With H 8443 and P
  // 8080 the list is 8443, 8444, 9443, 4443, 7443, 0: the second 8444 and the second 9443 are
  // skipped as repeats.
  for (unsigned c : {unsigned{https_port}, port + 364u, 8444u, 9443u, 4443u, 7443u, port + 1363u, 0u})
    if (c <= 65535 && std::find(candidates.begin(), candidates.end(), c) == candidates.end())
      candidates.push_back(static_cast<std::uint16_t>(c));
  return candidates;
}

std::optional<HttpsListener> bind_https_listener(asio::io_context& io, std::uint16_t https_port,
                                                 std::uint16_t port) {
  // A failed bind moves on to the next candidate without a word; port 0
  // (last) lets the system choose.
  for (std::uint16_t candidate : https_port_candidates(https_port, port)) {
    auto acceptor = bind_tcp(io, candidate);
    if (!acceptor) continue;
    boost::system::error_code ec;
    const auto local = acceptor->local_endpoint(ec);
    // For candidate 0 the port the system chose comes from local_endpoint; if that cannot be read,
    // the candidate itself is reported.
    const std::uint16_t got = ec ? candidate : local.port();
    if (got != https_port)
      print_err("(HTTPS: port " + std::to_string(https_port) + " unavailable, using " +
                std::to_string(got) + ")");
    return HttpsListener{std::move(*acceptor), got};
  }
  return std::nullopt;
}

asio::awaitable<HttpsSetup> setup_https(asio::io_context& io, std::uint16_t https_port,
                                        std::uint16_t port) {
  HttpsSetup setup;
  auto config = co_await make_tls_config();
  if (!config) {
    print_err("(HTTPS disabled: " + config.error() + ")");
    co_return setup;
  }
  auto first = bind_https_listener(io, https_port, port);
  if (!first) {
    print_err("(HTTPS disabled: no bindable HTTPS port found)");
    co_return setup;
  }
  // base is unsigned so base + k is checked against 65535 without 16-bit wrap. A first port of
  // 8443 tries 8444 through 8455 until four listeners are bound, skipping failed ports without a
  // message.
  const unsigned base = first->port;
  setup.listeners.push_back(std::move(*first));
  for (unsigned k = 1; k <= kHttpsSearchSpan && setup.listeners.size() < kMaxHttpsListeners; ++k) {
    if (base + k > 65535) break;
    const auto p = static_cast<std::uint16_t>(base + k);
    if (auto acceptor = bind_tcp(io, p)) setup.listeners.push_back(HttpsListener{std::move(*acceptor), p});
  }
  // The context and CA text are stored only once a listener has bound, so both stay null whenever
  // the listener list is empty.
  setup.context = std::move(config->context);
  setup.ca_pem = std::make_shared<const std::string>(std::move(config->ca_pem));
  co_return setup;
}

}  // namespace lm::server
