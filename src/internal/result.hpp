// The error value that travels next to every result: the text the user reads, plus an optional
// attached cause (the "%w" form) and an optional error code the caller can test for.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace ravik {

class Error {
 public:
  Error() = default;
  Error(std::string msg, std::error_code code) : msg_(std::move(msg)), code_(code) {}
  // Boost's and Asio's codes (asio::error::timed_out and the like) as the std::error_code that
  // Is() compares.
  Error(std::string msg, boost::system::error_code code)
      : Error(std::move(msg), std::error_code(code)) {}

  // A plain error with this text. (No converting constructor from a text: Result<std::string>
  // must stay unambiguous.)
  static Error New(std::string msg) {
    Error e;
    e.msg_ = std::move(msg);
    return e;
  }

  // An error from a system or library code; its message is the code's own text.
  static Error FromCode(std::error_code code) { return Error(code.message(), code); }
  static Error FromCode(boost::system::error_code code) { return Error(code.message(), code); }
  // The "%w" form: msg is the whole composed text, cause stays attached for Is().
  static Error Wrap(std::string msg, Error cause) {
    Error e = New(std::move(msg));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return msg_; }
  std::error_code code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any attached cause carries the code.
  bool Is(std::error_code code) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ == code) return true;
    }
    return false;
  }
  bool Is(boost::system::error_code code) const { return Is(std::error_code(code)); }

 private:
  std::string msg_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = boost::system::result<T, Error>;

// Composes an error message in place: Errorf("failed to open config file: {}", cause.message()).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Result<T>::value() on an error needs to know how to throw; it is a programming error here.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace ravik

template <>
struct fmt::formatter<ravik::Error> : fmt::formatter<std::string_view> {
  auto format(const ravik::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
