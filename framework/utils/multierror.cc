/*
 * Collects errors in a list behind a shared mutex: appends take it exclusively, readers share it.
 */
#include "framework/utils/multierror.h"

#include <algorithm>
#include <mutex>

namespace utils {

std::shared_ptr<MultiErrorImpl> MultiError() { return std::make_shared<MultiErrorImpl>(); }

void MultiErrorImpl::AppendAll(const std::vector<Error>& errs) {
  std::unique_lock lock(mtx_);
  for (const auto& e : errs) AppendLocked(e);
}

bool MultiErrorImpl::Empty() const {
  std::shared_lock lock(mtx_);
  return errors_.empty();
}

std::vector<Error> MultiErrorImpl::Errors() const {
  std::shared_lock lock(mtx_);
  return errors_;
}

Error MultiErrorImpl::Return() const {
  auto copy = std::make_shared<MultiErrorImpl>();
  {
    std::shared_lock lock(mtx_);
    if (errors_.empty()) return {};
    // The new object is not yet visible to other threads, so its own mutex need not be taken.
    // Later appends to the original do not reach this copy.
    copy->errors_ = errors_;
  }
  return Error(std::move(copy));
}

std::string MultiErrorImpl::Message() const {
  std::vector<std::string> texts;
  {
    std::shared_lock lock(mtx_);
    texts.reserve(errors_.size());
    for (const auto& e : errors_) texts.push_back(e.Message());
  }
  if (texts.empty()) return {};
  if (texts.size() == 1) return texts.front();
  std::sort(texts.begin(), texts.end());
  std::string out = fmt::format("{} Errors:", texts.size());
  // Texts \"b\" and \"a\" give \"2 Errors:\", then \" 1: a\" and \" 2: b\"; sorting makes the
  // result independent of append order.
  for (size_t i = 0; i < texts.size(); ++i) out += fmt::format("\n{:>2}: {}", i + 1, texts[i]);
  return out;
}

}  // namespace utils
