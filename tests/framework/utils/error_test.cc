/*
 * Checks error values, the catalog of shared errors and a collector that joins several errors into
 * one. Errors compare by identity, not text, and a wrapped error can still be found with Is. The
 * collector skips empty errors, keeps the rest in order of arrival and sorts only for printing. It
 * can be appended to and printed from several threads at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "framework/constants/errors.h"
#include "framework/utils/error.h"
#include "framework/utils/multierror.h"

namespace utils {
namespace {

TEST(Error, IdentityAndWrapping) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  Error a = Error::New("boom");
  Error b = Error::New("boom");
  EXPECT_NE(a, b) << "two errors with one text are still two errors";
  // Two placeholders but one argument: 7 fills the first, and the message of the wrapped error
  // fills the last.
  Error wrapped = WrapErrorf(constants::ErrNotFound, "lookup {}: {}", 7);
  EXPECT_EQ(wrapped.Message(), "lookup 7: not found");
  EXPECT_TRUE(Is(wrapped, constants::ErrNotFound));
  EXPECT_FALSE(Is(wrapped, constants::ErrTimedOut));
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(Error, CatalogMessages) {
  EXPECT_EQ(constants::ErrTimedOut.Message(), "took too long");
  EXPECT_EQ(constants::ErrIdNotFound.Message(), "identifier/s not found");
  EXPECT_EQ(constants::ErrAppendingCertificate.Message(), "impossible to append the provided certificate");
  EXPECT_EQ(constants::ErrMissingCommunicationStatus.Message(), "missing communication status");
}

TEST(MultiError, Layout) {
  struct Case {
    std::vector<std::string> texts;
    std::string want;
  };
  std::vector<std::string> twelve;
  std::string want12 = "12 Errors:";
  for (int i = 1; i <= 12; ++i) twelve.push_back(fmt::format("e{:02}", i));
  // Numbers are padded to two columns, so the lines read " 9: e09" and then "10: e10". The texts
  // are zero-padded because the output is sorted as text, where "e10" would come before "e2".
  for (int i = 1; i <= 12; ++i) want12 += fmt::format("\n{}: e{:02}", i < 10 ? " " + std::to_string(i) : std::to_string(i), i);
  std::vector<Case> cases = {
      {{}, ""},
      {{"only"}, "only"},
      {{"b", "a", "c"}, "3 Errors:\n 1: a\n 2: b\n 3: c"},
      {twelve, want12},
  };
  for (const auto& c : cases) {
    auto m = MultiError();
    for (const auto& t : c.texts) m->Append(Error::New(t));
    EXPECT_EQ(m->Message(), c.want);
    EXPECT_EQ(m->Empty(), c.texts.empty());
    // Return gives an empty error when nothing was collected, so its result can be tested like
    // that of a single operation.
    Error r = m->Return();
    EXPECT_EQ(static_cast<bool>(r), !c.texts.empty());
    EXPECT_EQ(r.Message(), c.want);
  }
}

TEST(MultiError, IgnoresEmptyAndStoresOrder) {
  auto m = MultiError();
  m->Append(Error(), Error());
  EXPECT_TRUE(m->Empty());
  EXPECT_FALSE(m->Return());
  m->Append(Error::New("z"), Error(), Error::New("a"));
  auto errs = m->Errors();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Message(), "z") << "printing sorts a copy, not the stored list";
  (void)m->Message();
  EXPECT_EQ(m->Errors()[0].Message(), "z");
}

TEST(MultiError, ConcurrentAppend) {
  auto m = MultiError();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // Printing competes with the appends of the other threads. What is printed midway depends
        // on timing, so only the final count is checked: 4 threads times 100 appends make 400.
        m->Append(Error::New("x"));
        (void)m->Message();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(m->Errors().size(), 400u);
}

}  // namespace
}  // namespace utils
