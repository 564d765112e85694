#pragma once
// An error that collects several errors; safe to append from several threads.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "framework/utils/error.h"

namespace utils {

class MultiErrorImpl final : public ErrorImpl, public std::enable_shared_from_this<MultiErrorImpl> {
 public:
  // Adds each non-empty error, in order.
  template <typename... Errs>
  void Append(const Errs&... errs) {
    std::unique_lock lock(mtx_);
    (AppendLocked(errs), ...);
  }
  void AppendAll(const std::vector<Error>& errs);
  bool Empty() const;
  // No error when empty; otherwise a new multi-error holding a copy of the list.
  Error Return() const;
  // "", the single text, or "<count> Errors:" followed by one line per error, sorted by text:
  // a newline, its number right-aligned in two characters, ": " and its text.
  std::string Message() const override;
  std::vector<Error> Errors() const;

 private:
  void AppendLocked(const Error& e) {
    if (e) errors_.push_back(e);
  }
  mutable std::shared_mutex mtx_;
  std::vector<Error> errors_;
};

std::shared_ptr<MultiErrorImpl> MultiError();

}  // namespace utils
