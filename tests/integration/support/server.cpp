/*
 * Supports the integration tests. It runs the built binary as a child with its output sent to
 * files in a temporary directory, picks random free port blocks and sends HTTP requests through
 * libcurl. Server owns one child for its lifetime: status_ caches the decoded exit status once the
 * child is reaped, and the destructor kills it and removes the directory. run_binary does the same
 * for a one-shot run and returns the captured output.
 */
#include "support/server.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lmtest {
namespace fs = std::filesystem;

namespace {

bool can_bind(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "lanmetrica-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

int spawn(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out,
          const fs::path& err) {
  pid_t pid = ::fork();
  // In the parent, fork's result is returned as is: the child's pid, or -1 when fork failed.
  if (pid != 0) return pid;
  // From here on this is the child; exit 126 marks a failed chdir and 127 a failed execv, and
  // decode_status reports both as plain exit codes.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard input comes from /dev/null so the child never reads the test's terminal.
  int n = ::open("/dev/null", O_RDONLY);
  ::dup2(n, 0);
  ::dup2(o, 1);
  ::dup2(e, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  _exit(127);
}

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // Death by a signal maps to 128 plus the signal number, so SIGKILL (9) gives 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Waits for pid up to timeout; returns decoded status or -1.
int wait_for(int pid, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop polls every 10 ms
    // until the deadline.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return decode_status(st);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

size_t on_body(char* p, size_t s, size_t n, void* ud) {
  // Returning the full size * nmemb count tells curl the data was taken.
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

size_t on_header(char* p, size_t s, size_t n, void* ud) {
  auto* h = static_cast<std::map<std::string, std::string>*>(ud);
  std::string line(p, s * n);
  // Each call carries one whole header line. Lines without a colon, such as the status line, are
  // skipped; names are lowercased and a repeated header keeps its last value.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*h)[name] = value;
  }
  return s * n;
}

}  // namespace

std::uint16_t free_port_block(int count) {
  // Seeded once per process from random_device mixed with the pid, so parallel test processes are
  // less likely to draw the same bases.
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> dist(20000, 59000);
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto base = static_cast<std::uint16_t>(dist(rng));
    // The base must also be free for UDP before count TCP ports are tried from it; count 4 at base
    // 30000 checks UDP 30000, then TCP 30000 to 30003.
    bool ok = can_bind(SOCK_DGRAM, base);
    for (int i = 0; ok && i < count; ++i) ok = can_bind(SOCK_STREAM, static_cast<std::uint16_t>(base + i));
    if (ok) return base;
  }
  throw std::runtime_error("no free port block");
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Five-second receive and send timeouts keep a stalled server from blocking the test forever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Run run_binary(const std::vector<std::string>& args, const fs::path& cwd, int timeout_seconds) {
  fs::path dir = make_temp_dir();
  std::vector<std::string> full{LM_BINARY};
  full.insert(full.end(), args.begin(), args.end());
  int pid = spawn(full, cwd.empty() ? dir : cwd, dir / "out", dir / "err");
  Run r;
  r.status = wait_for(pid, timeout_seconds * 1000);
  // On timeout the child is killed and reaped, and status stays -1.
  if (r.status == -1) {
    ::kill(pid, SIGKILL);
    wait_for(pid, 5000);
  }
  r.out = read_file(dir / "out");
  r.err = read_file(dir / "err");
  fs::remove_all(dir);
  return r;
}

Server::Server(std::vector<std::string> extra_args, bool wait_ready,
               std::vector<std::string> leading_args, std::uint16_t port) {
  // Port 0 picks a free block of four for the main port and the three data ports. The HTTPS port
  // gets a separate block of four, one port for each possible HTTPS listener.
  port_ = port ? port : free_port_block(4);
  https_port_ = free_port_block(4);
  dir_ = make_temp_dir();
  std::vector<std::string> args{LM_BINARY};
  args.insert(args.end(), leading_args.begin(), leading_args.end());
  // Leading arguments go before --port and --https-port and extra ones after. Since find_option
  // takes the first match, an extra --port does not override these.
  for (std::string a : {std::string("--port"), std::to_string(port_), std::string("--https-port"),
                        std::to_string(https_port_)})
    args.push_back(a);
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = spawn(args, dir_, dir_ / "stdout", dir_ / "stderr");
  if (!wait_ready) return;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    // Readiness also needs the last rule-plus-blank-line to start after the first run of sixty
    // equals signs, so a lone opening rule is not taken as the end.
    std::string out = stdout_text();
    // The banner ends with a line of equals signs and an empty line.
    if (out.find(std::string(60, '=') + "\n\n") != std::string::npos &&
        out.rfind(std::string(60, '=') + "\n\n") > out.find(std::string(60, '='))) return;
    // A child that exits before the banner fails the constructor; running() has already recorded
    // its status.
    if (!running()) throw std::runtime_error("server exited early: " + stderr_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("server did not print its banner: " + stdout_text() + stderr_text());
}

Server::~Server() {
  kill_hard();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Server::kill_hard() {
  // Only a started child that has not been reaped is killed, so a second call, or one after
  // wait_exit, does nothing.
  if (pid_ > 0 && status_ == -1) {
    ::kill(pid_, SIGKILL);
    status_ = wait_for(pid_, 10000);
  }
}

bool Server::running() {
  if (status_ != -1) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A reaped pid must not be waited on again, so the status is cached and later calls answer
    // from it.
    status_ = decode_status(st);
    return false;
  }
  return true;
}

int Server::wait_exit(int timeout_seconds) {
  if (status_ != -1) return status_;
  status_ = wait_for(pid_, timeout_seconds * 1000);
  return status_;
}

std::string Server::base() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Server::stdout_text() const { return read_file(dir_ / "stdout"); }
std::string Server::stderr_text() const { return read_file(dir_ / "stderr"); }

Reply http(const Call& call) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // POST always gets body fields, an empty body included. The explicit size sends bodies holding
  // NUL bytes whole, since curl would otherwise stop at the first NUL.
  if (!call.body.empty() || call.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_slist* hl = nullptr;
  for (auto& h : call.headers) hl = curl_slist_append(hl, h.c_str());
  if (hl) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  switch (call.proto) {
    case Proto::http1: curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1); break;
    case Proto::h2c: curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE); break;
    case Proto::h2_tls: curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS); break;
    case Proto::http1_tls: curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1); break;
  }
  // The server's CA is made fresh at every start; tests that check the chain do so explicitly.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(c);
  // A transport failure is kept as text in error, and the status and version are still read from
  // curl afterwards.
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.http_version);
  // The header list must outlive the transfer, so it is freed only after curl_easy_perform has
  // returned.
  if (hl) curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace lmtest
