/*
 * Makes arbitrary bytes fit for one-line messages by replacing control characters and undecodable
 * bytes with backslash escapes. Escape does the work for all three public functions, walking the
 * text once and asking DecodeRune about each byte outside ASCII.
 */
#include "framework/agentconfig/quote.h"

#include <fmt/format.h>

namespace agentconfig {

namespace {

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
  // A sequence cut off by the end of the text is invalid too.
  if (n == 0 || i + n > s.size()) return 0;
  // The shift leaves just the payload bits of the lead byte. For the bytes C3 A9, n is 2 and the
  // mask 0x1F, giving 3; the next byte adds 0x29, so the result is 0xE9.
  char32_t c = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return n;
}

}  // namespace

namespace {

std::string Escape(std::string_view s, bool quoted) {
  std::string out;
  out.reserve(s.size() + 2);
  if (quoted) out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += quoted ? "\\\"" : "\""; break;
        case '\\': out += quoted ? "\\\\" : "\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one and a valid character
      // after a stray byte survives.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (cp < 0xA0 || cp == 0xAD || (cp >= 0x2028 && cp <= 0x2029) || cp == 0xFEFF) {
      // These are valid but invisible or line-breaking: the controls U+0080 to U+009F, soft
      // hyphen, line and paragraph separators, and the byte order mark.
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return Escape(s, true); }

// The limit counts input bytes, so the escaped result can be longer. A cut inside a multi-byte
// character leaves a fragment that is shown as \xNN.
std::string QuoteCut(std::string_view s, size_t max) {
  if (s.size() <= max) return Quote(s);
  return Quote(s.substr(0, max)) + "...";
}

// Backslashes stay single, so a real newline and a literal \n look alike in the result.
std::string EscapeUnprintable(std::string_view s) { return Escape(s, false); }

}  // namespace agentconfig
