// The device page's renderings: what comes from a device shows as text in HTML and JSON, and the
// query is read or refused.

#include "framework/ops/devices.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace ops {
namespace {

using namespace std::string_literals;

// Each input is escaped alone through HtmlText, then rendered as a device's identifier and format
// and as the page's status line, so a place that skips the escaping shows up in the searches.
TEST(DevicePageText, TextFromDevicesIsEscaped) {
  struct Case {
    std::string in, html;
  };
  // Control bytes come out as a visible backslash, x and two hex digits: a tab, byte 9, becomes
  // \x09. UTF-8 letters pass unchanged. The s suffix keeps the text after the NUL, where a plain
  // literal would end at "nul".
  const Case cases[] = {
      {"sensor-1", "sensor-1"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a\"b'c&d", "a&quot;b&#39;c&amp;d"},
      {"nul\0byte"s, "nul\\x00byte"},
      {"tab\tbell\a\x7f", "tab\\x09bell\\x07\\x7f"},
      {"Grüße", "Grüße"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(HtmlText(c.in), c.html);

    DevicePage page;
    page.devices.push_back({.thingId = 4, .identifier = c.in, .format = c.in, .mode = "READY", .lastState = "online"});
    page.total = 1;
    const auto html = DevicesHtml(page, {}, c.in, 0);
    EXPECT_NE(html.find("<td class=\"id\">" + c.html + "</td>"), std::string::npos) << html;
    // The device's text and the status line: no markup of its own anywhere.
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // The suffix matters here too: a plain "\0" converts to an empty string, which is found at
    // position 0 in any page, and the check would fail every time.
    EXPECT_EQ(html.find("\0"s), std::string::npos);
    // Parsing undoes the JSON escapes, so the identifier must equal the raw input, not its HTML
    // form. Malformed output makes parse throw and fails the test.
    auto json = nlohmann::json::parse(DevicesJson(page, {}));
    EXPECT_EQ(json["devices"][0]["identifier"], c.in);
  }
}

TEST(DevicePageText, JsonNamesEveryFieldAndTheNextPage) {
  DevicePage page;
  // Times are milliseconds since the Unix epoch: 1767225600123 is 123 ms into 2026 in UTC.
  page.devices.push_back({.thingId = 7, .identifier = "s", .format = "protobuf", .mode = "READY",
                          .lastState = "offline", .lastStateAt = 1767225600000, .lastMessageAt = 1767225600123,
                          .messages = 3});
  page.devices.push_back({.thingId = 9, .identifier = "t", .mode = "INITIALIZE", .stored = 12});
  page.total = 40;
  page.next = 9;
  auto j = nlohmann::json::parse(DevicesJson(page, {.identifier = std::nullopt, .after = 0, .limit = 2}));
  EXPECT_EQ(j["total"], 40);
  EXPECT_EQ(j["limit"], 2);
  EXPECT_EQ(j["next_after"], 9);
  // Whole objects are compared, so key order is free but an extra key fails; this is what shows
  // that stored_messages is absent.
  EXPECT_EQ(j["devices"][0], nlohmann::json::parse(R"({"identifier":"s","thing_id":7,"format":"protobuf",
      "mode":"READY","last_state":"offline","last_state_at":"2026-01-01T00:00:00.000Z",
      "last_message_at":"2026-01-01T00:00:00.123Z","messages_received":3})"));
  // Without a store the field is absent; with one it is there.
  EXPECT_EQ(j["devices"][1]["stored_messages"], 12);
  EXPECT_TRUE(j["devices"][1]["last_state"].is_null());
  EXPECT_TRUE(j["devices"][1]["last_message_at"].is_null());
  // The stored column shows only with a store.
  EXPECT_NE(DevicesHtml(page, {}, "", 0).find("<th>Stored</th>"), std::string::npos);
  // Only the device with a stored count is removed, so the column must go with it.
  page.devices.pop_back();
  EXPECT_EQ(DevicesHtml(page, {}, "", 0).find("<th>Stored</th>"), std::string::npos);
}

TEST(DevicePageText, QueryIsReadOrRefused) {
  struct Case {
    const char* name;
    QueryValues in;
    std::optional<std::string> error;
    DeviceQuery out;
  };
  const Case cases[] = {
      {"nothing", {}, std::nullopt, {}},
      {"identifier", {.identifier = "a b"}, std::nullopt, {.identifier = "a b"}},
      {"page", {.after = "17", .limit = "20"}, std::nullopt, {.identifier = std::nullopt, .after = 17, .limit = 20}},
      {"after not a number", {.after = "x"}, "after: expected a thing id (a whole number)", {}},
      {"negative after", {.after = "-1"}, "after: expected a thing id (a whole number)", {}},
      {"limit 0", {.limit = "0"}, "limit: expected a whole number from 1 to 5000", {}},
      {"limit too large", {.limit = "5001"}, "limit: expected a whole number from 1 to 5000", {}},
      {"limit empty", {.limit = ""}, "limit: expected a whole number from 1 to 5000", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh query for each case: fields the input leaves out must still equal the defaults.
    DeviceQuery q;
    EXPECT_EQ(ParseQuery(c.in, q), c.error);
    // After a refusal the content of q is left unchecked.
    if (c.error) continue;
    EXPECT_EQ(q.identifier, c.out.identifier);
    EXPECT_EQ(q.after, c.out.after);
    EXPECT_EQ(q.limit, c.out.limit);
  }
}

}  // namespace
}  // namespace ops
