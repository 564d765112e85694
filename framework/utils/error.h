#pragma once
// Errors are values: a small shared handle, null meaning "no error". Catalog errors are single
// instances compared by identity; wrapped errors keep their cause so Is() can find it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace utils {

class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Message() const = 0;
  virtual const class Error* Cause() const { return nullptr; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // A fresh error with a fixed message. Two calls give two distinct errors.
  static Error New(std::string message);
  // A fresh error with `message` that wraps `cause` (Is() looks through it).
  static Error Wrap(std::string message, Error cause);

  explicit operator bool() const { return impl_ != nullptr; }
  // The message; empty for no error.
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  Error Unwrap() const;

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }
  const std::shared_ptr<const ErrorImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// True when err is target or wraps it somewhere down its chain.
bool Is(const Error& err, const Error& target);

// Formats a message fmt-style ("{}") into a new error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Formats a message whose text includes the cause's message, keeping the cause wrapped.
// `f` receives the cause's message as its last argument.
template <typename... Args>
Error WrapErrorf(Error cause, fmt::format_string<Args..., std::string> f, Args&&... args) {
  auto msg = fmt::format(f, std::forward<Args>(args)..., cause.Message());
  return Error::Wrap(std::move(msg), std::move(cause));
}

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace utils

template <>
struct fmt::formatter<utils::Error> : fmt::formatter<std::string_view> {
  auto format(const utils::Error& e, fmt::format_context& ctx) const {
    auto m = e.Message();
    return fmt::formatter<std::string_view>::format(m, ctx);
  }
};
