/*
 * Checks the logger from the text of a single line up to whole output from many threads, along
 * with the summary of repeated lines and the recognition of the journal's stream. Fixture tests
 * collect lines through a sink set on the shared Logger(), while the output test captures the real
 * stdout. Since that logger outlives each test, its sink and debug flag have to be put back
 * afterwards.
 */
#include "framework/logger/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/env/test_env.h"

namespace logger {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// 05.03.2024 07:08:09.045 in local time.
std::chrono::system_clock::time_point FixedTime() {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  // A negative value lets mktime work out whether daylight saving applies; a fixed one could shift
  // the hour in some time zones.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, so the expected text holds in any time zone. A tm has
  // no fraction of a second, so the 45 ms are added afterwards and print as .045.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + 45ms;
}

// The shape includes the closing tab, and its length is also used as the offset at which the level
// begins, so it must stay as long as a real stamp.
constexpr std::string_view kStamp = "##.##.#### ##:##:##.###\t";

TEST(LogFormat, LineShapeAndFieldKinds) {
  const auto at = FixedTime();
  const std::string t = "05.03.2024 07:08:09.045\t";
  const utils::Error err = utils::Error::New("dial \"gw\" failed");
  // {formatted, expected}
  const std::pair<std::string, std::string> cases[] = {
      {FormatLine(at, Level::Info, "Starting", {}), t + "info\tStarting\n"},
      {FormatLine(at, Level::Debug, "Debug mode", {}), t + "debug\tDebug mode\n"},
      {FormatLine(at, Level::Warn, "Restart", {{"backoff", 2s}, {"retry", 1}}),
       t + "warn\tRestart\t{\"backoff\": 2, \"retry\": 1}\n"},
      {FormatLine(at, Level::Error, "Failed", {{"error", err}}),
       t + "error\tFailed\t{\"error\": \"dial \\\"gw\\\" failed\"}\n"},
      {FormatLine(at, Level::Info, "Durations", {{"a", 500ms}, {"b", 60s}, {"c", 1min}, {"d", 1500us}}),
       t + "info\tDurations\t{\"a\": 0.5, \"b\": 60, \"c\": 60, \"d\": 0.0015}\n"},
      {FormatLine(at, Level::Info, "Numbers", {{"i", -7}, {"u", uint64_t{18446744073709551615u}}, {"f", 0.25}, {"ok", true}}),
       t + "info\tNumbers\t{\"i\": -7, \"u\": 18446744073709551615, \"f\": 0.25, \"ok\": true}\n"},
      {FormatLine(at, Level::Info, "Texts",
                  {{"thing-id", "a\"b\\c\nd\te"}, {"identifier", std::string("é")}, {"topic", std::string_view("/device/x")}}),
       t + "info\tTexts\t{\"thing-id\": \"a\\\"b\\\\c\\nd\\te\", \"identifier\": \"é\", \"topic\": \"/device/x\"}\n"},
      {FormatLine(at, Level::Info, "Odd values", {{"bad", std::string("\xff")}, {"nan", std::nan("")}, {"none", utils::Error()}}),
       t + "info\tOdd values\t{\"bad\": \"\xEF\xBF\xBD\", \"nan\": null, \"none\": null}\n"},
  };
  // Durations are written in seconds whatever their unit: 1500us gives 0.0015 and 1min gives 60.
  // JSON has no NaN, so that becomes null, as does an empty error, and an invalid UTF-8 byte turns
  // into the replacement character. Without fields, the line ends after the message with no
  // braces.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Collects in lines_ what the shared logger writes during one test. The sink captures this, so
// TearDown must remove it before the fixture goes away; resetting debug keeps one test from
// changing the next.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The sink receives only a view, so each line is copied into the vector.
    Logger().SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    Logger().SetSink({});
    Logger().SetDebug(false);
  }
  // Lines without their time stamp.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // The stamp comes from the running clock, so only its shape is checked before it is cut off.
      EXPECT_TRUE(support::MatchesShape(std::string_view(l).substr(0, kStamp.size()), kStamp)) << l;
      out.push_back(l.substr(kStamp.size()));
    }
    return out;
  }
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, DebugOnlyInDebugMode) {
  Logger().Debug("Hidden");
  Logger().Info("Shown");
  Logger().SetDebug(true);
  Logger().Debug("Now shown", {{"k", 1}});
  EXPECT_THAT(Logged(), ElementsAre("info\tShown\n", "debug\tNow shown\t{\"k\": 1}\n"));
}

TEST_F(LoggerTest, CreateLoggerWritesStartupEntries) {
  // Both credential values contain the word "secret", which lets the last loop notice either of
  // them in a written line.
  agentconfig::Config cfg{.Id = "id", .Type = "mqtt.generic", .Token = "secret-token", .Gateway = "127.0.0.1:9090",
                          .Debug = false, .ControllerId = "ctl", .ControllerSecret = "ctl-secret"};
  CreateLogger(cfg);
  Logger().Debug("Dropped");
  // CreateLogger applies the Debug flag of the configuration it gets: the first call leaves debug
  // lines dropped, the second lets them through and adds its own "Debug mode" entry.
  cfg.Debug = true;
  CreateLogger(cfg);
  Logger().Debug("Kept");
  EXPECT_THAT(Logged(), ElementsAre("info\tStarting\t{\"address\": \"127.0.0.1:9090\"}\n",
                                    "info\tStarting\t{\"address\": \"127.0.0.1:9090\"}\n", "debug\tDebug mode\n",
                                    "debug\tKept\n"));
  for (const auto& l : lines_) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

// A peer that stays unreachable: the first line, then one a minute with the count; every change
// (another error, the peer back) at once, after the count still owed.
TEST_F(LoggerTest, RepeatsAreSummarisedUntilTheStateChanges) {
  // The clock is a variable captured by reference and moved by hand, so a minute passes without
  // waiting.
  auto now = std::chrono::steady_clock::time_point{};
  Repeats r(1min, [&now] { return now; });
  const utils::Error refused = utils::Error::New("connection refused");
  // One round logs two different messages, which are counted separately, and then moves the clock
  // on by half a second.
  auto fail = [&](const utils::Error& e) {
    r.Log(Level::Info, "Connecting", {{"address", "gw:1"}});
    r.Log(Level::Warn, "Connection failed", {{"error", e}});
    now += 500ms;
  };
  // The round at 0 s is written and the next 119 are only counted. The round at 60 s includes
  // itself in the count, hence 120 repeats.
  for (int i = 0; i < 120; ++i) fail(refused);  // the 120th comes at 59.5 s
  fail(refused);                                // 60 s: one line each, with the count
  // At 60.5 s both lines are held back again, so each now owes one.
  fail(refused);
  // At 61 s only the failure line has changed: its owed count of 1 goes out under the old error,
  // then the timeout is written. "Connecting" is unchanged and now owes two.
  fail(utils::Error::New("timeout"));  // another error: written at once
  fail(utils::Error::New("timeout"));
  // "Connecting" was held back at 60.5, 61 and 61.5 s and the timeout once, so Reset writes counts
  // of 3 and 1. It also forgets the earlier lines, so the next round is written without a count.
  r.Reset();  // connected: what is owed, then every next line at once
  fail(refused);
  EXPECT_THAT(Logged(),
              ElementsAre("info\tConnecting\t{\"address\": \"gw:1\"}\n",
                          "warn\tConnection failed\t{\"error\": \"connection refused\"}\n",
                          "info\tConnecting\t{\"address\": \"gw:1\", \"repeats\": 120}\n",
                          "warn\tConnection failed\t{\"error\": \"connection refused\", \"repeats\": 120}\n",
                          "warn\tConnection failed\t{\"error\": \"connection refused\", \"repeats\": 1}\n",
                          "warn\tConnection failed\t{\"error\": \"timeout\"}\n",
                          "info\tConnecting\t{\"address\": \"gw:1\", \"repeats\": 3}\n",
                          "warn\tConnection failed\t{\"error\": \"timeout\", \"repeats\": 1}\n",
                          "info\tConnecting\t{\"address\": \"gw:1\"}\n",
                          "warn\tConnection failed\t{\"error\": \"connection refused\"}\n"));
}

// Lines below the level in force are neither written nor counted.
TEST_F(LoggerTest, RepeatsOfHiddenLevelsAreNotCounted) {
  Repeats r(1min);
  r.Log(Level::Debug, "Hidden", {});
  r.Log(Level::Debug, "Hidden", {});
  // Reset writes out whatever is owed, so a hidden line that had been counted could surface here.
  r.Reset();
  EXPECT_TRUE(Logged().empty());
}

// JOURNAL_STREAM names the journal's stream as "<device>:<inode>"; only that stream is it.
TEST(Journal, RecognisesTheStreamByDeviceAndInode) {
  support::TempDir dir;
  // An ordinary file can play the journal, because the comparison uses only the device and inode
  // that fstat reports.
  const std::string path = dir.Write("stream", "");
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string match = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const char* saved = std::getenv("JOURNAL_STREAM");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards saved is
  // only tested for null, which tells a variable that was not set from an empty one.
  const std::string keep = saved ? saved : "";
  // The whole value has to match: the next inode, or one extra character after the right pair, is
  // already refused.
  const std::pair<std::string, bool> cases[] = {
      {match, true},
      {std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), false},
      {match + "x", false},
      {"", false},
      {"garbage", false},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    EXPECT_EQ(IsJournalStream(fd), want);
  }
  ::unsetenv("JOURNAL_STREAM");
  // With the variable unset, no descriptor counts as the journal.
  EXPECT_FALSE(IsJournalStream(fd));
  if (saved) ::setenv("JOURNAL_STREAM", keep.c_str(), 1);
  ::close(fd);
}

agentconfig::Config Config(std::string token, std::string gateway) {
  agentconfig::Config c;
  c.Id = "id";
  c.Type = "mqtt.generic";
  c.Token = std::move(token);
  c.Gateway = std::move(gateway);
  return c;
}

TEST(LoggerDeath, IncompleteConfigurationStops) {
  // This style runs the test binary anew for the child process instead of continuing from a fork,
  // which matters where threads may be running.
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  // Death tests match with a regular expression of their own.
  const std::string want = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} no agent configuration applied\n$";
  // Either an empty token or an empty gateway is enough to end the process with status 1. The
  // message has a date layout of its own, not the logger's stamp.
  EXPECT_EXIT(CreateLogger(Config("", "127.0.0.1:9090")), testing::ExitedWithCode(1), want);
  EXPECT_EXIT(CreateLogger(Config("t", "")), testing::ExitedWithCode(1), want);
}

TEST(LoggerOutput, WritesWholeLinesToStdoutFromManyThreads) {
  constexpr int kThreads = 8, kLines = 200;
  testing::internal::CaptureStdout();
  {
    // Leaving this block joins the threads, so all lines have been handed to the logger before the
    // flush.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Thread and index make each line unique, and the 300-character pad makes it long enough
        // for interleaved writes to show.
        for (int i = 0; i < kLines; ++i) Logger().Info("Tick", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
      });
    }
  }
  // Lines the logger may still hold must reach stdout before the capture is read.
  Logger().Flush();
  std::string out = testing::internal::GetCapturedStdout();
  // Threads finish in no fixed order, so the 8 * 200 = 1600 expected lines are kept as a set and
  // struck off when found. A torn or doubled line finds no match, and a lost one is left over.
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      want.insert("info\tTick\t{\"thread\": " + std::to_string(t) + ", \"i\": " + std::to_string(i) + ", \"pad\": \"" +
                  std::string(300, 'x') + "\"}");
    }
  }
  size_t start = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start)) {
    std::string_view line = std::string_view(out).substr(start, nl - start);
    ASSERT_TRUE(support::MatchesShape(line.substr(0, kStamp.size()), kStamp)) << line;
    auto it = want.find(std::string(line.substr(kStamp.size())));
    ASSERT_NE(it, want.end()) << line;
    want.erase(it);
  }
  // After the loop start lies just past the last newline, so equality means that no unfinished
  // line trails the output.
  EXPECT_EQ(start, out.size());
  EXPECT_TRUE(want.empty()) << want.size() << " lines missing";
}

}  // namespace
}  // namespace logger
