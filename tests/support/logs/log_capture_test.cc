// The log-line parser every capture uses: a misread line would make a test wait for a message
// or field that was in fact written.

#include <string>

#include <gtest/gtest.h>

#include "tests/support/logs/log_capture.h"

namespace support {
namespace {

TEST(ParseLogLine, SplitsLevelMessageAndFields) {
  struct Case {
    const char* name;
    std::string raw;
    std::string level, message;
    std::string field_key, field;  // Field(field_key) wants `field`
    bool has_fields;
  };
  const Case cases[] = {
      {"fields", "16.12.2026 01:00:00.000\twarn\tRestart\t{\"retry\": 2, \"error\": \"gone\"}\n", "warn", "Restart",
       "error", "gone", true},
      {"a number field", "t\tinfo\tRestart\t{\"retry\": 2}", "info", "Restart", "retry", "2", true},
      {"no fields", "t\tinfo\tConnected to the gateway\n", "info", "Connected to the gateway", "retry", "", false},
      {"a field it lacks", "t\tinfo\tA\t{\"x\": 1}\n", "info", "A", "y", "", true},
      {"fields that are not JSON", "t\terror\tA\t{oops\n", "error", "A", "oops", "", true},
      {"a tab inside the fields", "t\tinfo\tA\t{\"s\":\t\"ab\"}\n", "info", "A", "s", "ab", true},
      {"not a log line", "plain text\n", "", "", "x", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLine l = ParseLogLine(c.raw);
    EXPECT_EQ(l.level, c.level);
    EXPECT_EQ(l.message, c.message);
    EXPECT_EQ(!l.fields.is_null(), c.has_fields);
    EXPECT_EQ(l.Field(c.field_key), c.field);
  }
}

}  // namespace
}  // namespace support
