/*
 * Checks several small utilities: string splitting, random tokens, timers, the millisecond clock
 * and the loading of TLS files. Timer callbacks run on a thread other than the test's, so they
 * record their runs under a mutex and signal a condition variable. The TLS cases use real keys and
 * certificates that a fixture creates with the openssl command in a temporary directory and
 * removes after each test.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "framework/constants/errors.h"
#include "framework/utils/parser.h"
#include "framework/utils/security.h"
#include "framework/utils/timer.h"

namespace utils {
namespace {

TEST(SplitString, DropsEmptyPieces) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"", {}},
      {"///", {}},
      {"/device/abc", {"device", "abc"}},
      {"a//b/", {"a", "b"}},
      {"abc", {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitString(c.in, '/'), c.want) << c.in;
}

TEST(RandToken, HexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = RandToken(8);
    // The argument counts bytes, and each byte becomes two hex digits, so 8 gives 16 characters.
    EXPECT_EQ(t.size(), 16u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  // The set drops duplicates, so a smaller size means a token came up twice; with 64 random bits
  // each, chance practically rules that out.
  EXPECT_EQ(seen.size(), 50u);
}

// Deadline order whatever the order of arming, never early, a cancelled one never, the
// pending ones dropped (not run) when the timers go.
TEST(Timers, RunInDeadlineOrderNeverEarlyAndCancelledOrDroppedNever) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, Timers::Clock::duration>> ran;
  auto start = Timers::Clock::now();
  auto record = [&](int n) {
    // n is copied because the parameter is gone when the callback runs; everything else is
    // captured by reference and has to outlive the timers.
    return [&, n] {
      std::lock_guard lock(mu);
      ran.emplace_back(n, Timers::Clock::now() - start);
      cv.notify_all();
    };
  };
  // Declared after mu, cv and ran, so if an assertion leaves the test early the timers are
  // destroyed before the objects their callbacks use.
  auto timers = std::make_unique<Timers>();
  timers->After(std::chrono::milliseconds(60), record(3));
  timers->After(std::chrono::milliseconds(20), record(1));
  auto cancelled = timers->After(std::chrono::milliseconds(30), record(99));
  timers->After(std::chrono::milliseconds(40), record(2));
  timers->After(std::chrono::hours(1), record(100));
  EXPECT_TRUE(timers->Cancel(cancelled));
  EXPECT_FALSE(timers->Cancel(cancelled));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran.size() >= 3; }));
  }
  // Five timers were armed, three ran and one was cancelled, which leaves the one-hour timer.
  EXPECT_EQ(timers->Pending(), 1u);
  timers.reset();  // returns at once with an hour still to go
  // ran is read without mu here, which relies on no callback running once the timers are
  // destroyed.
  ASSERT_EQ(ran.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ran[i].first, i + 1);
  // Only lower bounds are checked: start was taken before arming, so a correct timer cannot show
  // less than its delay, while a busy machine may make it later.
  EXPECT_GE(ran[0].second, std::chrono::milliseconds(20));
  EXPECT_GE(ran[2].second, std::chrono::milliseconds(60));
}

TEST(UnixMilli, IsMilliseconds) {
  auto ms = UnixMilli();
  // A count in seconds would be a thousand times smaller and one in microseconds a thousand times
  // larger; both fall outside these bounds.
  EXPECT_GT(ms, 1'600'000'000'000);
  EXPECT_LT(ms, 4'000'000'000'000);
}

class TlsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes running at the same time out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("tls-" + RandToken(4));
    std::filesystem::create_directories(dir_);
    // A failed ASSERT_EQ leaves only this lambda, so the remaining commands still run; GoogleTest
    // then skips the test body because SetUp had a fatal failure.
    auto run = [&](const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; };
    auto d = dir_.string();
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=ca -keyout " + d + "/ca.key -out " + d + "/ca.pem");
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=client -keyout " + d + "/cli.key -out " + d + "/cli.pem");
    run("openssl genrsa -out " + d + "/other.key 2048");
    // The same client key is encrypted in two PEM layouts. PKCS#8 shows the encryption in its
    // BEGIN line and the traditional form in header lines below it, so the loader has to recognise
    // both.
    run("openssl pkey -in " + d + "/cli.key -aes256 -passout pass:secret -out " + d + "/cli-pkcs8.key");
    run("openssl rsa -in " + d + "/cli.key -aes256 -passout pass:secret -traditional -out " + d + "/cli-trad.key");
    std::filesystem::create_directory(dir_ / "dir.pem");
    std::ofstream(dir_ / "nopem.txt") << "not a certificate\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string P(const char* f) { return (dir_ / f).string(); }
  std::filesystem::path dir_;
};

TEST_F(TlsFiles, LoadCases) {
  auto ok = LoadTLSFiles(P("ca.pem"), "", "");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ((*ok)->ca_certificates, 1);
  EXPECT_TRUE((*ok)->verify_peer);
  EXPECT_TRUE((*ok)->cert_file.empty());

  auto pair = LoadTLSFiles(P("ca.pem"), P("cli.pem"), P("cli.key"));
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ((*pair)->cert_file, P("cli.pem"));

  auto one = LoadTLSFiles(P("ca.pem"), P("cli.pem"), "");
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE((*one)->cert_file.empty()) << "a lone certificate is not used";

  EXPECT_EQ(LoadTLSFiles("", P("cli.pem"), P("cli.key")).error(), constants::ErrMissingCA);
  EXPECT_EQ(LoadTLSFiles(P("nopem.txt"), "", "").error(), constants::ErrAppendingCertificate);
  EXPECT_FALSE(LoadTLSFiles(P("missing.pem"), "", "").has_value());
  // other.key is a valid key made separately from cli.pem, so the failure comes from comparing the
  // pair and not from parsing.
  auto mismatch = LoadTLSFiles(P("ca.pem"), P("cli.pem"), P("other.key"));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(mismatch.error().Message().find("private key does not match"), std::string::npos);

  // Refused with the path named and without ever waiting for a pass phrase.
  struct Refusal {
    const char* name;
    std::string ca, cert, key;
    std::string want;
  };
  const std::string dir = P("dir.pem");
  // On Linux a directory can be opened for reading and fails only at the read, so these messages
  // start with "read", while a missing file already fails at "open".
  const Refusal refusals[] = {
      {"CA path is a directory", dir, "", "", "read " + dir + ": Is a directory"},
      {"certificate path is a directory", P("ca.pem"), dir, P("cli.key"), "read " + dir + ": Is a directory"},
      {"key path is a directory", P("ca.pem"), P("cli.pem"), dir, "read " + dir + ": Is a directory"},
      {"missing key", P("ca.pem"), P("cli.pem"), P("none.key"),
       "open " + P("none.key") + ": No such file or directory"},
      {"PKCS#8 key with a pass phrase", P("ca.pem"), P("cli.pem"), P("cli-pkcs8.key"),
       "tls: client key " + P("cli-pkcs8.key") +
           " is protected by a pass phrase, which is not supported: give a key without one"},
      {"traditional key with a pass phrase", P("ca.pem"), P("cli.pem"), P("cli-trad.key"),
       "tls: client key " + P("cli-trad.key") +
           " is protected by a pass phrase, which is not supported: give a key without one"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto got = LoadTLSFiles(r.ca, r.cert, r.key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), r.want);
  }
}

}  // namespace
}  // namespace utils
