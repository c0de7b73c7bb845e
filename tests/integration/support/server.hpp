#pragma once
// Test support: run the real lanmetrica binary on free ports in a temporary
// folder, and talk to it with libcurl (HTTP/1.1, h2c prior knowledge, h2 over TLS).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lmtest {

// A base port P such that P..P+count-1 are free for TCP and P is free for UDP.
std::uint16_t free_port_block(int count);

// Runs a program to completion; captures stdout and stderr.
struct Run {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};
Run run_binary(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
               int timeout_seconds = 60);

class Server {
 public:
  // Starts `lanmetrica --port P --https-port H <extra...>` in a fresh temporary
  // folder and waits until the banner has been printed.
  // `leading_args` come before the port options (to test mode dispatch);
  // `port` 0 picks a free block.
  explicit Server(std::vector<std::string> extra_args = {}, bool wait_ready = true,
                  std::vector<std::string> leading_args = {}, std::uint16_t port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t https_port() const { return https_port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string base() const;  // http://127.0.0.1:P
  std::string stdout_text() const;
  std::string stderr_text() const;
  bool running();
  int wait_exit(int timeout_seconds);  // exit status, -1 on time-out
  void kill_hard();                    // SIGKILL and reap

 private:
  std::uint16_t port_ = 0;
  std::uint16_t https_port_ = 0;
  std::filesystem::path dir_;
  int pid_ = -1;
  int status_ = -1;
};

enum class Proto { http1, h2c, h2_tls, http1_tls };

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-cased names, last value wins
  long http_version = 0;                       // CURL_HTTP_VERSION_* of the answer
  std::string error;                           // curl's error text when the request failed
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  Proto proto = Proto::http1;
  long timeout_ms = 30000;
};

Reply http(const Call& call);
inline Reply get(const std::string& url, Proto p = Proto::http1) {
  return http(Call{"GET", url, {}, {}, p});
}

std::string read_file(const std::filesystem::path& p);

// A TCP connection to 127.0.0.1:port with 5 s send/receive time-outs, or -1.
int connect_loopback(std::uint16_t port);

}  // namespace lmtest
