// Whole-file downloads: the built-in page, the running executable and the
// local CA certificate.

#include "api/handlers.hpp"
#include "web/page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace lm::api {

namespace {

// The kernel's link to the file of the running program. Reading through it
// gives the bytes this process runs even when the file on disk has been
// replaced or removed since start.
constexpr const char* kSelfExe = "/proc/self/exe";

// Reads a whole file; the error is the system's text.
Expected<std::string> read_whole(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{os_error_text(errno)};
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return Error{os_error_text(err)};
    }
  }
  ::close(fd);
  return data;
}

}  // namespace

Response index() {
  Response r;
  r.headers.emplace_back("content-type", "text/html; charset=utf-8");
  r.body = std::string(web::page());
  return r;
}

Response download_exe() {
  std::error_code ec;
  [[maybe_unused]] const auto path = std::filesystem::read_symlink(kSelfExe, ec);
  if (ec) return Response::text(500, "no exe: " + os_error_text(ec));
  auto bytes = read_whole(kSelfExe);
  if (!bytes) return Response::text(500, "read failed: " + bytes.error());
  Response r;
  r.headers.emplace_back("content-type", "application/octet-stream");
  r.headers.emplace_back("content-disposition", "attachment; filename=\"lanmetrica.exe\"");
  r.headers.emplace_back("content-length", std::to_string(bytes->size()));
  r.body = std::move(*bytes);
  return r;
}

Response download_cert(const AppState& state) {
  if (!state.ca_pem) return Response::text(404, "HTTPS/сертификат не включён");
  Response r;
  r.headers.emplace_back("content-type", "application/x-x509-ca-cert");
  r.headers.emplace_back("content-disposition", "attachment; filename=\"lanmetrica-ca.crt\"");
  r.headers.emplace_back("cache-control", "no-store");
  r.body = *state.ca_pem;
  return r;
}

}  // namespace lm::api
