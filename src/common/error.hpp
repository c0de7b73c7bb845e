#pragma once
// Errors as text: an operation that can fail returns Expected<T>, whose error
// is a human-readable message that travels up unchanged to the edge.

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace lm {

struct Error {
  std::string text;
};

template <class T>
class Expected {
 public:
  Expected(T value) : v_(std::move(value)) {}
  Expected(Error e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

// Success without a value.
struct Unit {};
using Status = Expected<Unit>;
inline Status ok_status() { return Unit{}; }

// "{description} (os error {number})", the form every system error takes.
std::string os_error_text(int err);
inline std::string os_error_text(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category()
             ? os_error_text(ec.value())
             : ec.message();
}

}  // namespace lm
