/*
 * Loads, saves and converts the JSON list of test records kept in one history file. Loading first
 * removes temporary files left by earlier processes. It then reads the file, parses it strictly
 * and validates each record field by field, stopping at the first error; a file that cannot be
 * read or parsed is renamed aside and an empty history is returned. Saving writes the full text to
 * a uniquely named temporary file in the same folder, syncs it and renames it over the target.
 * record_members fixes the key order shared by the compact and pretty writers.
 */
#include "server/history.hpp"

#include "common/json.hpp"
#include "common/local_time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace lm::server {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// These type names appear in the error texts built below.
const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// For example, field "id" holding a string gives "id: invalid type: string, expected u64".
Error wrong_type(std::string_view field, const Json& v, std::string_view expected) {
  return Error{std::string(field) + ": invalid type: " + kind_name(v) + ", expected " +
               std::string(expected)};
}
Error missing(std::string_view field) { return Error{"missing field `" + std::string(field) + "`"}; }

// Each reader fills one field from the object, or says why it cannot.
std::optional<Error> read_id(const Json& j, std::string_view name, std::uint64_t& out) {
  auto it = j.find(name);
  if (it == j.end()) return missing(name);
  // Negative integers and floating-point values fail here, since they are not stored as unsigned.
  if (!it->is_number_unsigned()) return wrong_type(name, *it, "u64");
  out = it->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<Error> read_text(const Json& j, std::string_view name, std::string& out) {
  auto it = j.find(name);
  if (it == j.end()) return missing(name);
  if (!it->is_string()) return wrong_type(name, *it, "a string");
  out = it->get<std::string>();
  return std::nullopt;
}

std::optional<Error> read_number(const Json& j, std::string_view name, double& out) {
  auto it = j.find(name);
  if (it == j.end()) return missing(name);
  // Integers are accepted too and converted to double.
  if (!it->is_number()) return wrong_type(name, *it, "f64");
  out = it->get<double>();
  return std::nullopt;
}

std::optional<Error> read_optional_number(const Json& j, std::string_view name,
                                          std::optional<double>& out) {
  auto it = j.find(name);
  // An absent field and an explicit null both leave the value empty, and neither is an error.
  if (it == j.end() || it->is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!it->is_number()) return wrong_type(name, *it, "f64");
  out = it->get<double>();
  return std::nullopt;
}

Json optional_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Absent optional values are written as null, so every key is present in the output.
JsonMembers record_members(const Record& r) {
  return {
      {"id", r.id},
      {"time", r.time},
      {"device", r.device},
      {"segment", r.segment},
      {"ip", r.ip},
      {"download_mbps", r.download_mbps},
      {"upload_mbps", r.upload_mbps},
      {"ping_ms", r.ping_ms},
      {"jitter_ms", r.jitter_ms},
      {"loss_pct", optional_json(r.loss_pct)},
      {"dl_loaded_ms", optional_json(r.dl_loaded_ms)},
      {"ul_loaded_ms", optional_json(r.ul_loaded_ms)},
      {"bufferbloat_ms", optional_json(r.bufferbloat_ms)},
      {"method", r.method},
      {"user_agent", r.user_agent},
      {"client", r.client},
  };
}

// Moves an unloadable file out of the way so that the next save does not
// overwrite what it held, and tells the operator where it went.
void keep_aside(const fs::path& path, const std::string& reason) {
  const std::string stamp = local_time_text("%Y%m%d-%H%M%S");
  fs::path target = path;
  target += ".unreadable-" + stamp;
  std::error_code ec;
  // Tries suffixes "-2" to "-99" while a file or link already holds the name, for example one kept
  // aside earlier in the same second.
  for (int n = 2; fs::exists(fs::symlink_status(target, ec)) && n < 100; ++n) {
    target = path;
    target += ".unreadable-" + stamp + "-" + std::to_string(n);
  }
  std::string line;
  // On success the bad file keeps its bytes under the new name. Either way the message goes to
  // stderr and the caller starts empty.
  if (std::rename(path.c_str(), target.c_str()) == 0) {
    line = "(history file " + path.string() + " could not be loaded: " + reason + "; kept as " +
           target.string() + ", starting with an empty history)\n";
  } else {
    line = "(history file " + path.string() + " could not be loaded: " + reason +
           "; it could not be kept aside either: " + os_error_text(errno) +
           "; starting with an empty history)\n";
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The whole file, or the system's reason why it cannot be read.
Expected<std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{os_error_text(errno)};
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of failing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return Error{os_error_text(err)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Temporary files of a save sit next to the history file, named
// ".<file>.tmp-<pid>-<n>"; a process killed during a save leaves one behind.
std::string temp_prefix(const fs::path& path) {
  std::string prefix = ".";
  prefix += path.filename().string();
  prefix += ".tmp-";
  return prefix;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as a failure, so the loop cannot spin.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A bare file name refers to the current folder.
fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// Removes temporary files left by saves of processes that no longer run.
void remove_stale_temp_files(const fs::path& path) {
  const std::string prefix = temp_prefix(path);
  std::error_code ec;
  // A listing error stops the scan silently; the cleanup is best effort only.
  for (fs::directory_iterator it(folder_of(path), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    // strtol reads the digits up to the "-" that follows the pid.
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    // Signal 0 only tests whether the process exists. ESRCH means none does, so the file is
    // removed, while success or EPERM keeps it. A name without a readable positive pid is removed
    // too.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

bool write_history_file(const fs::path& path, std::string_view text) {
  // Combined with the pid, the counter gives every save in this process, on any thread, its own
  // temporary name.
  static std::atomic<unsigned> counter{0};
  const fs::path folder = folder_of(path);
  std::string name = temp_prefix(path);
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter.fetch_add(1));
  const fs::path temp = folder / name;
  // O_EXCL refuses to reuse a name that already exists.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // The bytes reach the disk before they take the old file's name.
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  // Close runs even when writing failed, so the descriptor is not leaked, and a failed close also
  // counts as a failed save.
  ok = ::close(fd) == 0 && ok;
  // The rename replaces the target in one step, so a reader sees either the old or the new
  // content. On any failure the temporary file is removed and the old file stays.
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself is durable only once the folder is synced.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the folder is attempted, but its failure does not change the result.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

Expected<Record> record_from_json(const Json& j) {
  // Fields are checked in a fixed order, so the error names the first bad one.
  if (!j.is_object()) return Error{std::string("invalid type: ") + kind_name(j) + ", expected struct Record"};
  Record r;
  std::optional<Error> e;
  if ((e = read_id(j, "id", r.id))) return *e;
  if ((e = read_text(j, "time", r.time))) return *e;
  if ((e = read_text(j, "device", r.device))) return *e;
  if ((e = read_text(j, "segment", r.segment))) return *e;
  if ((e = read_text(j, "ip", r.ip))) return *e;
  if ((e = read_number(j, "download_mbps", r.download_mbps))) return *e;
  if ((e = read_number(j, "upload_mbps", r.upload_mbps))) return *e;
  if ((e = read_number(j, "ping_ms", r.ping_ms))) return *e;
  if ((e = read_number(j, "jitter_ms", r.jitter_ms))) return *e;
  if ((e = read_optional_number(j, "loss_pct", r.loss_pct))) return *e;
  if ((e = read_optional_number(j, "dl_loaded_ms", r.dl_loaded_ms))) return *e;
  if ((e = read_optional_number(j, "ul_loaded_ms", r.ul_loaded_ms))) return *e;
  if ((e = read_optional_number(j, "bufferbloat_ms", r.bufferbloat_ms))) return *e;
  if ((e = read_text(j, "method", r.method))) return *e;
  if ((e = read_text(j, "user_agent", r.user_agent))) return *e;
  auto client = j.find("client");
  // client is kept as any JSON value; an absent client becomes null.
  r.client = client == j.end() ? Json(nullptr) : *client;
  return r;
}

Expected<std::vector<Record>> parse_history(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return Error{parsed.error()};
  if (!parsed->is_array())
    return Error{std::string("invalid type: ") + kind_name(*parsed) + ", expected a sequence"};
  std::vector<Record> out;
  out.reserve(parsed->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto r = record_from_json((*parsed)[i]);
    // Records are numbered from 1 in the message, for example "record 3: missing field `ip`".
    if (!r) return Error{"record " + std::to_string(i + 1) + ": " + r.error()};
    out.push_back(std::move(*r));
  }
  return out;
}

std::vector<Record> load_history(const fs::path& path) {
  // Runs before reading, even when the history file itself is missing.
  remove_stale_temp_files(path);
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A missing file gives an empty history without any message.
  if (status.type() == fs::file_type::not_found) return {};  // the usual first start
  if (status.type() != fs::file_type::regular) {
    // A folder or device under that name (or one we cannot even look at) is
    // not ours to move; saves will fail and the history lives in memory only.
    const std::string reason = ec ? os_error_text(ec) : "not a regular file";
    const std::string line = "(history file " + path.string() + " could not be loaded: " + reason +
                             "; starting with an empty history)\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return {};
  }
  auto text = read_whole_file(path);
  if (!text) {
    keep_aside(path, text.error());
    return {};
  }
  auto records = parse_history(*text);
  if (!records) {
    keep_aside(path, records.error());
    return {};
  }
  return std::move(*records);
}

std::string record_json_compact(const Record& r) {
  std::string out;
  append_json_members(out, record_members(r));
  return out;
}

std::string history_json_pretty(const std::vector<Record>& records) {
  // An empty list is written as "[]" on one line.
  if (records.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    out += "  ";
    append_json_members_pretty(out, record_members(records[i]), 1);
    // Only the last record has no trailing comma.
    out += i + 1 < records.size() ? ",\n" : "\n";
  }
  out += ']';
  return out;
}

}  // namespace lm::server
