/*
 * Errors made here hold a message and an optional cause, forming chains that Unwrap steps down and
 * Is searches.
 */
#include "framework/utils/error.h"

namespace utils {
namespace {

class MessageError final : public ErrorImpl {
 public:
  MessageError(std::string msg, Error cause) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  // An empty cause is reported as null, which Unwrap turns into no error, and that ends the loop
  // in Is.
  const Error* Cause() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string msg_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<MessageError>(std::move(message), Error()));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<MessageError>(std::move(message), std::move(cause)));
}

Error Error::Unwrap() const {
  if (!impl_) return {};
  const Error* c = impl_->Cause();
  return c ? *c : Error();
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  // Compares handles, not text: two errors made with the same message do not match.
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace utils
