/*
 * Turns query values into a DeviceQuery and renders the DevicePage that answers it, as JSON or as
 * HTML. ParseQuery comes first; the page is then looked up elsewhere and handed to DevicesJson or
 * DevicesHtml together with the same query, which decides the paging fields, links and closing
 * text. The functions work only on their arguments and keep no state between calls. Time and
 * number formatting sits in the helpers of the unnamed namespace.
 */
#include "framework/ops/devices.h"

#include <charconv>
#include <ctime>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ops {

namespace {

// "2027-01-03T00:25:19.123Z"; empty for 0.
std::string IsoTime(int64_t unixMillis) {
  // Negative times also give an empty string, so the remainder below stays within 0 to 999.
  if (unixMillis <= 0) return {};
  std::time_t secs = static_cast<std::time_t>(unixMillis / 1000);
  // gmtime_r fills this local tm instead of a shared static one, so calls on several threads do
  // not overwrite each other. For 1798935919123 the seconds are 1798935919 and the remainder 123,
  // which gives 2027-01-03T00:25:19.123Z.
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, unixMillis % 1000);
}

// "00:25:19 UTC, 12 s ago" (the date too when it is not today's), the full time on hover; a dash
// for 0.
std::string WhenText(int64_t unixMillis, int64_t nowMillis) {
  if (unixMillis <= 0) return "&ndash;";
  const auto iso = IsoTime(unixMillis);
  // A time later than nowMillis counts as 0 s ago rather than a negative age.
  const int64_t ago = std::max<int64_t>(0, (nowMillis - unixMillis) / 1000);
  // Units change at two of the next one: 119 s stays "119 s ago", 120 s becomes "2 min ago", 7199
  // s is "119 min ago" and 7200 s is "2 h ago".
  const std::string age = ago < 120    ? fmt::format("{} s ago", ago)
                          : ago < 7200 ? fmt::format("{} min ago", ago / 60)
                                       : fmt::format("{} h ago", ago / 3600);
  // The first ten characters are the UTC date, so an entry from 23:59:50 viewed at 00:00:10
  // already carries its date. The early return above guarantees a full iso string, which the
  // substr calls rely on.
  const bool today = IsoTime(nowMillis).compare(0, 10, iso, 0, 10) == 0;
  return fmt::format("<span class=\"when\" title=\"{}\">{}{} UTC, {}</span>", iso, today ? "" : iso.substr(0, 10) + " ",
                     iso.substr(11, 8), age);
}

std::optional<uint64_t> Number(const std::string& text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits: "12x" stops early, "-1" and " 1" do not start with a digit, and
  // a value above 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::string PageLink(const DeviceQuery& query, uint64_t after) {
  // The limit travels along so the next page keeps its size, and the ampersand is an entity
  // because the result goes into an href.
  return fmt::format("?after={}&amp;limit={}", after, query.limit);
}

}  // namespace

// An empty result means success. Absent values leave their field as it was, and fields are written
// as they are read, so after an error the query may be partly filled.
std::optional<std::string> ParseQuery(const QueryValues& values, DeviceQuery& query) {
  if (values.identifier) query.identifier = *values.identifier;
  if (values.after) {
    auto n = Number(*values.after);
    if (!n) return "after: expected a thing id (a whole number)";
    query.after = *n;
  }
  if (values.limit) {
    auto n = Number(*values.limit);
    // Both bounds are allowed: 1 and 5000 pass, 0 and 5001 do not.
    if (!n || *n < 1 || *n > DeviceQuery::kMaxLimit) {
      return fmt::format("limit: expected a whole number from 1 to {}", DeviceQuery::kMaxLimit);
    }
    query.limit = static_cast<size_t>(*n);
  }
  return std::nullopt;
}

std::string DevicesJson(const DevicePage& page, const DeviceQuery& query) {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& d : page.devices) {
    nlohmann::json j{{"identifier", d.identifier},
                     {"thing_id", d.thingId},
                     {"format", d.format},
                     {"mode", d.mode},
                     {"last_state", d.lastState.empty() ? nlohmann::json() : nlohmann::json(d.lastState)},
                     {"last_state_at", d.lastStateAt ? nlohmann::json(IsoTime(d.lastStateAt)) : nlohmann::json()},
                     {"last_message_at", d.lastMessageAt ? nlohmann::json(IsoTime(d.lastMessageAt)) : nlohmann::json()},
                     {"messages_received", d.messages}};
    // Unlike the fields above, which become null when there is nothing to report, this key is left
    // out altogether.
    if (d.stored) j["stored_messages"] = *d.stored;
    devices.push_back(std::move(j));
  }
  nlohmann::json out{{"devices", std::move(devices)}, {"total", page.total}};
  // A lookup by identifier has no pages. Otherwise a null next_after tells the client to stop.
  if (!query.identifier) {
    out["limit"] = query.limit;
    out["next_after"] = page.next ? nlohmann::json(*page.next) : nlohmann::json();
  }
  // Identifiers are the devices' own text: bytes that are not UTF-8 are replaced, not refused.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string HtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters; as unsigned they go through unchanged. A newline becomes \x0a.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
        } else {
          out.push_back(c);
        }
      }
    }
  }
  return out;
}

std::string DevicesHtml(const DevicePage& page, const DeviceQuery& query, std::string_view status, int64_t nowMillis) {
  // One row with a stored count is enough to give the whole table the extra column, so the header
  // and every row test this same flag.
  bool withStore = false;
  for (const auto& d : page.devices) withStore = withStore || d.stored.has_value();
  std::string out;
  // Appends the parts from left to right. They are plain text, not a format string, so the braces
  // in the style sheet below need no doubling.
  auto add = [&out](auto&&... parts) { (out.append(parts), ...); };
  add("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"5\"><title>mqtt-agent: devices</title>\n<style>"
      "body{font:14px/1.4 sans-serif;margin:1.5em;color:#222;background:#fff}"
      "h1{font-size:1.3em;margin:0 0 .2em}p.status{margin:0 0 1em;color:#444}"
      "table{border-collapse:collapse}th,td{padding:.35em .9em;border-bottom:1px solid #ddd;text-align:left;"
      "vertical-align:top}th{background:#f2f2f2;white-space:nowrap}td.n{text-align:right}.when{white-space:nowrap}"
      "td.id{font-family:monospace;white-space:pre-wrap;word-break:break-all;max-width:32em}"
      ".online{color:#17803d}.offline{color:#777}.error,.warning{color:#b3261e}.none{color:#999}"
      "p.foot{color:#666;font-size:.9em}"
      "</style></head>\n<body><h1>mqtt-agent devices</h1><p class=\"status\">",
      HtmlText(status), "</p>\n");
  add("<table id=\"devices\"><thead><tr><th>Identifier</th><th>Thing id</th><th>Format</th><th>Mode</th>"
      "<th>Last state</th><th>Last message</th><th>Messages</th>",
      withStore ? "<th>Stored</th>" : "", "</tr></thead>\n<tbody>\n");
  for (const auto& d : page.devices) {
    add("<tr><td class=\"id\">",
        d.identifier.empty() ? std::string("<span class=\"none\">none</span>") : HtmlText(d.identifier),
        "</td><td class=\"n\">", std::to_string(d.thingId), "</td><td>", HtmlText(d.format), "</td><td>",
        HtmlText(d.mode), "</td>");
    if (d.lastState.empty()) {
      add("<td class=\"none\">none yet</td>");
    } else {
      // The state becomes a class name only when it is one of the four the style sheet knows;
      // other text appears solely as escaped cell content.
      const bool known = d.lastState == "online" || d.lastState == "offline" || d.lastState == "error" ||
                         d.lastState == "warning";
      add("<td", known ? " class=\"" + d.lastState + "\"" : std::string(), ">", HtmlText(d.lastState), "<br><small>",
          WhenText(d.lastStateAt, nowMillis), "</small></td>");
    }
    add("<td>", WhenText(d.lastMessageAt, nowMillis), "</td><td class=\"n\">", std::to_string(d.messages), "</td>");
    // A row without a count still gets an empty cell, which keeps the columns aligned.
    if (withStore) add("<td class=\"n\">", d.stored ? std::to_string(*d.stored) : std::string(), "</td>");
    add("</tr>\n");
  }
  add("</tbody></table>\n<p>");
  if (query.identifier) {
    add(page.devices.empty() ? "No cached device has this identifier. " : "", "<a href=\"/\">All devices</a>");
  } else if (page.devices.empty()) {
    add(query.after ? "No devices after this one. <a href=\"/\">First page</a>" : "No devices are known yet.");
  } else {
    // front and back need the non-empty page established by the branches above, and give the id
    // range because rows come in thing id order. A single device 7 out of 40 reads "1 device shown
    // (thing ids 7 to 7) of 40."
    add(fmt::format("{} device{} shown (thing ids {} to {}) of {}.", page.devices.size(),
                    page.devices.size() == 1 ? "" : "s", page.devices.front().thingId, page.devices.back().thingId,
                    page.total));
    if (query.after) add(" <a href=\"/\">First page</a>");
    if (page.next) add(" <a href=\"", PageLink(query, *page.next), "\">Next page</a>");
  }
  add("</p>\n<p class=\"foot\">Refreshes every 5 s. As JSON: <a href=\"/devices\">/devices</a>; the figures: "
      "<a href=\"/metrics\">/metrics</a>.</p>\n</body></html>\n");
  return out;
}

}  // namespace ops
