// The three small readers for formats without a library here: properties, dotenv and HCL.
// Only what a flat configuration needs, but each follows its format's quoting and comment rules.

#include <algorithm>
#include <cctype>
#include <vector>
#include <optional>

#include <fmt/format.h>

#include "framework/agentconfig/formats.h"
#include "framework/agentconfig/quote.h"

namespace agentconfig {

namespace {

// Surrogates and values past the Unicode range turn into U+FFFD, so callers may pass whatever an
// escape spelled.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For 0x20AC the three bytes are E2, 82 and AC: the top 4 bits, the middle 6 and the low 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// An empty result marks a bad digit, as 0 is a legitimate value. Callers pass 4 or 8 digits, which
// fit into 32 bits; more would push the leading ones out.
std::optional<char32_t> Hex(std::string_view s) {
  char32_t v = 0;
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// Joins UTF-16 surrogate pairs written as two \u escapes.
struct Utf16Joiner {
  // A high surrogate waiting for its partner. Zero can mean "none" because high surrogates start
  // at 0xD800.
  char32_t high = 0;
  void Put(std::string& out, char32_t unit) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A second high surrogate in a row means the first one never got its partner, so that one is
      // written as U+FFFD.
      Flush(out);
      high = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF && high) {
      // Each half carries 10 bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      AppendUTF8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
      high = 0;
      return;
    }
    Flush(out);
    // A low surrogate without a high one also arrives here, and AppendUTF8 replaces it.
    AppendUTF8(out, unit);
  }
  // Must be called before any other text is appended and at the end of the input; otherwise an
  // unpaired half would be lost or come out in the wrong place.
  void Flush(std::string& out) {
    if (high) AppendUTF8(out, 0xFFFD);
    high = 0;
  }
};

// Accepts LF, CR and CRLF, counting CRLF once so that line numbers stay right. Blank lines are
// kept for the same reason, but a final line end adds no extra line. The views point into
// `content`.
std::vector<std::string_view> Lines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n' || content[i] == '\r') {
      lines.push_back(content.substr(start, i - start));
      if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < content.size()) lines.push_back(content.substr(start));
  return lines;
}

// ---- properties

bool PropBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

size_t SkipPropBlanks(std::string_view s, size_t i) {
  while (i < s.size() && PropBlank(s[i])) ++i;
  return i;
}

// Backslashes pair up from the left, so after an even number the last one is itself escaped: a
// line ending in two of them is complete, one ending in three continues.
bool EndsWithOddBackslashes(std::string_view s) {
  size_t n = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '\\'; --i) ++n;
  return n % 2 == 1;
}

// `line` serves only the error message. Callers have already joined continuation lines, and keys
// and values are unescaped separately, after the split, so an escaped separator cannot be mistaken
// for a real one.
utils::Result<std::string> PropUnescape(std::string_view s, size_t line) {
  std::string out;
  Utf16Joiner utf16;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      utf16.Flush(out);
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'u') {
      // i stands on the 'u', so the fourth digit is at i + 4 and has to exist.
      auto cp = i + 4 < s.size() ? Hex(s.substr(i + 1, 4)) : std::nullopt;
      if (!cp) {
        return utils::Fail(utils::Errorf("properties: malformed \\uxxxx escape on line {}", line));
      }
      utf16.Put(out, *cp);
      // Stops on the last digit; the loop's own increment steps past it.
      i += 4;
      continue;
    }
    utf16.Flush(out);
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      default: out += c;  // \\, \=, \:, \#, \! and "\ " stand for the character itself
    }
  }
  utf16.Flush(out);
  return out;
}

// ---- HCL

class HclParser {
 public:
  // A recursive descent parser over one view, which has to outlive it. pos_ only moves forward,
  // and depth travels as an argument, so returning from a nested value restores it by itself.
  explicit HclParser(std::string_view s) : s_(s) {}

  utils::Result<Value> ParseFile() {
    Value obj = Value::object();
    if (auto e = ParseBody(obj, /*in_braces=*/false, 0)) return utils::Fail(e);
    return obj;
  }

 private:
  // Uses the current line_, so whatever consumes a newline has to count it.
  utils::Error Fail(std::string_view what) const { return utils::Errorf("hcl: line {}: {}", line_, what); }

  // Skips blanks, newlines and the three comment styles.
  utils::Error Skip() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && Peek(1) == '*') {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Fail("unterminated comment");
        // Newlines inside the comment are counted, or every later error would name too low a line.
        for (size_t i = pos_; i < end; ++i) line_ += s_[i] == '\n';
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  // Returns NUL past the end, which lets callers compare characters without a bounds check. A NUL
  // in the input looks the same, so AtEnd is what decides whether the input is over.
  char Peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool AtEnd() const { return pos_ >= s_.size(); }

  static bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
  // The dot belongs to the name: `a.b = 1` sets one key "a.b" and creates no nested object.
  static bool IdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  }

  // Takes any run of name characters, even one starting with a digit, and may return an empty
  // text. Callers test IdentStart beforehand, except Heredoc, which checks for an empty marker.
  std::string Ident() {
    size_t start = pos_;
    while (pos_ < s_.size() && IdentChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // Expects pos_ on the opening quote and leaves it after the closing one. A raw newline ends the
  // string with an error, so a forgotten quote is reported on its own line. "${" has no special
  // meaning and is kept as text.
  utils::Result<std::string> String() {
    ++pos_;  // opening quote
    std::string out;
    Utf16Joiner utf16;
    while (true) {
      if (AtEnd() || s_[pos_] == '\n') return utils::Fail(Fail("unterminated string"));
      char c = s_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        utf16.Flush(out);
        out += c;
        continue;
      }
      if (AtEnd()) return utils::Fail(Fail("unterminated string"));
      char e = s_[pos_++];
      if (e == 'u' || e == 'U') {
        size_t n = e == 'u' ? 4 : 8;
        auto cp = pos_ + n <= s_.size() ? Hex(s_.substr(pos_, n)) : std::nullopt;
        if (!cp) return utils::Fail(Fail("malformed unicode escape"));
        utf16.Put(out, *cp);
        pos_ += n;
        continue;
      }
      utf16.Flush(out);
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        default: return utils::Fail(Fail(fmt::format("unknown escape {}", Quote(std::string{'\\', e}))));
      }
    }
    utf16.Flush(out);
    return out;
  }

  // <<EOF ... EOF, or <<-EOF whose lines (and closing marker) lose their common indentation.
  utils::Result<std::string> Heredoc() {
    // The caller has seen "<<" at pos_. The marker must be followed directly by the line end; even
    // a trailing blank makes the heredoc malformed.
    pos_ += 2;
    bool indented = Peek() == '-';
    if (indented) ++pos_;
    std::string marker = Ident();
    if (marker.empty() || (Peek() != '\n' && !(Peek() == '\r' && Peek(1) == '\n'))) {
      return utils::Fail(Fail("malformed heredoc"));
    }
    pos_ += Peek() == '\r' ? 2 : 1;
    ++line_;
    std::vector<std::string_view> lines;
    while (!AtEnd()) {
      size_t eol = s_.find('\n', pos_);
      std::string_view l = s_.substr(pos_, eol == std::string_view::npos ? std::string_view::npos : eol - pos_);
      std::string_view trimmed = l;
      while (indented && !trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
      // The marker is compared without the CR of a CRLF line end. This trimmed copy serves only
      // the comparison; the line itself is stored whole.
      if (!trimmed.empty() && trimmed.back() == '\r') trimmed.remove_suffix(1);
      if (trimmed == marker) {
        // Stops in front of the newline after the marker, which Skip then consumes and counts.
        pos_ += l.size();
        return Join(lines, indented);
      }
      lines.push_back(l);
      // The last line was not the marker and nothing follows, so the loop ends in the error below.
      if (eol == std::string_view::npos) break;
      pos_ = eol + 1;
      ++line_;
    }
    return utils::Fail(Fail("unterminated heredoc"));
  }

  // With `dedent`, the smallest indentation among the lines is cut from each: "    a" and "
  // b" become "a" and "  b". Lines of only spaces and tabs do not take part in finding it. Every
  // line gets a newline, the last one included.
  static std::string Join(const std::vector<std::string_view>& lines, bool dedent) {
    size_t indent = std::string_view::npos;
    if (dedent) {
      for (auto l : lines) {
        size_t n = l.find_first_not_of(" \t");
        if (n != std::string_view::npos) indent = std::min(indent, n);
      }
    }
    if (indent == std::string_view::npos) indent = 0;
    std::string out;
    for (auto l : lines) {
      // A blank line may be shorter than the common indentation, and substr throws when its start
      // lies past the end.
      out += l.substr(std::min(indent, l.size()));
      out += '\n';
    }
    return out;
  }

  // Gathers characters loosely and lets the conversion judge them: "1.2.3" is taken whole, but
  // stod uses only 3 of its 5 characters, so it is malformed. A dot or exponent makes the number a
  // float, so 1e3 is not stored as an integer.
  utils::Result<Value> Number() {
    size_t start = pos_;
    if (Peek() == '-' || Peek() == '+') ++pos_;
    bool is_float = false;
    while (!AtEnd()) {
      char c = s_[pos_];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E') {
        is_float = true;
        ++pos_;
        if ((c == 'e' || c == 'E') && (Peek() == '-' || Peek() == '+')) ++pos_;
      } else {
        break;
      }
    }
    std::string text(s_.substr(start, pos_ - start));
    try {
      size_t used = 0;
      Value v = is_float ? Value(std::stod(text, &used)) : Value(std::stoll(text, &used));
      // The digits are not shown: an unquoted numeric secret would end up in the message.
      if (used != text.size()) return utils::Fail(Fail("malformed number"));
      return v;
    } catch (const std::exception&) {
      // A lone sign and a number out of range both make the library throw, and both end as a
      // malformed number.
      return utils::Fail(Fail("malformed number"));
    }
  }

  // The first character selects the kind of value. `depth` is the level of the enclosing
  // container, so a nested list or map counts as depth + 1.
  utils::Result<Value> ParseValue(int depth) {
    if (auto e = Skip()) return utils::Fail(e);
    if (AtEnd()) return utils::Fail(Fail("value expected"));
    char c = Peek();
    if (c == '"') {
      auto s = String();
      if (!s) return utils::Fail(s.error());
      return Value(std::move(*s));
    }
    if (c == '<' && Peek(1) == '<') {
      auto s = Heredoc();
      if (!s) return utils::Fail(s.error());
      return Value(std::move(*s));
    }
    if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) return Number();
    if (c == '[') return List(depth + 1);
    if (c == '{') {
      // Tested before descending, which bounds the recursion and thus the stack for deeply nested
      // input.
      if (depth + 1 > kMaxNesting) return utils::Fail(Fail("nesting too deep"));
      ++pos_;
      Value obj = Value::object();
      // Maps are read by the same routine as block bodies, so both accept the same items.
      if (auto e = ParseBody(obj, /*in_braces=*/true, depth + 1)) return utils::Fail(e);
      return obj;
    }
    if (IdentStart(c)) {
      std::string id = Ident();
      // Ident takes the longest run, so "true.x" is one word and is refused, not read as true with
      // a rest.
      if (id == "true") return Value(true);
      if (id == "false") return Value(false);
      if (id == "null") return Value(nullptr);
      // The word itself is not shown: an unquoted secret would end up in the message.
      return utils::Fail(Fail("unexpected identifier (texts must be quoted)"));
    }
    return utils::Fail(Fail(fmt::format("unexpected character {}", Quote(std::string_view(&c, 1)))));
  }

  // Expects pos_ on the '['. Since the closing bracket is tested at the top of each round, a
  // trailing comma as in [1, 2,] is fine, while [,] fails in ParseValue.
  utils::Result<Value> List(int depth) {
    if (depth > kMaxNesting) return utils::Fail(Fail("nesting too deep"));
    ++pos_;  // [
    Value arr = Value::array();
    while (true) {
      if (auto e = Skip()) return utils::Fail(e);
      if (AtEnd()) return utils::Fail(Fail("unterminated list"));
      if (Peek() == ']') {
        ++pos_;
        return arr;
      }
      auto v = ParseValue(depth);
      if (!v) return v;
      arr.push_back(std::move(*v));
      if (auto e = Skip()) return utils::Fail(e);
      if (Peek() == ',') {
        ++pos_;
      } else if (Peek() != ']') {
        return utils::Fail(Fail("',' or ']' expected"));
      }
    }
  }

  // Lets repeated blocks add up: `a { x = 1 }` and `a { y = 2 }` give a with both x and y. Only
  // one level is merged, so members of the same name, nested objects included, are replaced by the
  // later ones. If either side is not an object, the new value replaces the old.
  static void Merge(Value& obj, const std::string& key, Value v) {
    if (obj.contains(key) && obj[key].is_object() && v.is_object()) {
      for (auto& [k, sub] : v.items()) obj[key][k] = std::move(sub);
    } else {
      obj[key] = std::move(v);
    }
  }

  // Items up to the end of input or the closing brace: "key = value", "key: value" (inside
  // braces) or a block "name [label ...] { ... }".
  utils::Error ParseBody(Value& obj, bool in_braces, int depth) {
    // The caller has already consumed the opening brace; the closing one is consumed here. At the
    // top level only the end of input finishes the body.
    while (true) {
      if (auto e = Skip()) return e;
      if (AtEnd()) return in_braces ? Fail("'}' expected") : utils::Error();
      if (in_braces && Peek() == '}') {
        ++pos_;
        return {};
      }
      // Names are collected first, because only the character after them tells an attribute from a
      // block.
      std::vector<std::string> keys;
      while (true) {
        char c = Peek();
        if (c == '"') {
          auto s = String();
          if (!s) return s.error();
          keys.push_back(std::move(*s));
        } else if (IdentStart(c)) {
          keys.push_back(Ident());
        } else {
          break;
        }
        if (auto e = Skip()) return e;
      }
      if (keys.empty()) {
        // A stray '}' at the top level is reported here, as is anything else that cannot start a
        // name.
        return Fail(AtEnd() ? "key expected" : fmt::format("unexpected character {}", Quote(std::string(1, Peek()))));
      }
      char c = Peek();
      if (c == '=' || (c == ':' && in_braces)) {
        // Labels belong to blocks only, so `a "b" = 1` is refused.
        if (keys.size() != 1) return Fail("'=' after more than one key");
        ++pos_;
        auto v = ParseValue(depth);
        if (!v) return v.error();
        Merge(obj, keys[0], std::move(*v));
      } else if (c == '{') {
        // The name and each label open one level, so a block with two labels counts as three.
        if (depth + static_cast<int>(keys.size()) > kMaxNesting) return Fail("nesting too deep");
        ++pos_;
        Value inner = Value::object();
        if (auto e = ParseBody(inner, /*in_braces=*/true, depth + static_cast<int>(keys.size()))) return e;
        // Wraps from the last label inward to the first, leaving keys[0] to Merge. For `service
        // "web" { port = 80 }`, inner is {port: 80}, then {web: {port: 80}}, and is stored under
        // "service".
        for (size_t i = keys.size(); i-- > 1;) inner = Value{{keys[i], std::move(inner)}};
        Merge(obj, keys[0], std::move(inner));
      } else {
        return Fail(fmt::format("'=' or '{{' expected after {}", QuoteCut(keys.back())));
      }
      if (auto e = Skip()) return e;
      // A comma between items is optional, so maps may be written with or without them.
      if (Peek() == ',') ++pos_;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

}  // namespace

// Works line by line: join continuations, find the end of the key, skip the separator, then
// unescape both parts. The object stays flat, so "a.b=1" gives a key "a.b", and a repeated key
// keeps its last value.
utils::Result<Value> ParseProperties(std::string_view content) {
  Value obj = Value::object();
  auto lines = Lines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Remembered because i moves on over continuation lines, and errors should name the line where
    // the entry starts.
    size_t first_line = i + 1;
    std::string_view natural = lines[i];
    size_t start = SkipPropBlanks(natural, 0);
    // Only the first line of an entry is tested, so a comment ending in a backslash does not
    // continue, and a continuation line starting with '#' is part of the value.
    if (start == natural.size() || natural[start] == '#' || natural[start] == '!') continue;
    // A logical line continues while it ends with an odd number of backslashes.
    std::string logical(natural.substr(start));
    // The backslash and the next line's leading blanks disappear: "a=1,\" followed by "   2" reads
    // as "a=1,2".
    while (EndsWithOddBackslashes(logical) && i + 1 < lines.size()) {
      logical.pop_back();
      std::string_view next = lines[++i];
      logical.append(next.substr(SkipPropBlanks(next, 0)));
    }
    // The input ended in a continuation with no line to follow, so its backslash is dropped.
    if (EndsWithOddBackslashes(logical)) logical.pop_back();

    size_t k = 0;
    while (k < logical.size()) {
      char c = logical[k];
      if (c == '\\') {
        k += 2;
        continue;
      }
      if (c == '=' || c == ':' || PropBlank(c)) break;
      ++k;
    }
    size_t key_end = std::min(k, logical.size());
    size_t v = SkipPropBlanks(logical, key_end);
    // At most one '=' or ':' is taken as separator, so "a==b" has the value "=b". A key standing
    // alone gets an empty value.
    if (v < logical.size() && (logical[v] == '=' || logical[v] == ':')) v = SkipPropBlanks(logical, v + 1);
    auto key = PropUnescape(std::string_view(logical).substr(0, key_end), first_line);
    if (!key) return utils::Fail(key.error());
    auto value = PropUnescape(std::string_view(logical).substr(std::min(v, logical.size())), first_line);
    if (!value) return utils::Fail(value.error());
    obj[*key] = std::move(*value);
  }
  return obj;
}

// Reads the text by position instead of by line, since a quoted value may span several lines. The
// fail helper sees `line` by reference, so the counter has to follow every newline consumed. A
// repeated key keeps its last value.
utils::Result<Value> ParseDotenv(std::string_view s) {
  Value obj = Value::object();
  size_t pos = 0, line = 1;
  auto fail = [&line](std::string_view what) { return utils::Fail(utils::Errorf("dotenv: line {}: {}", line, what)); };
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (pos < s.size()) {
    while (pos < s.size() && blank(s[pos])) ++pos;
    if (pos == s.size()) break;
    if (s[pos] == '\n') {
      ++pos;
      ++line;
      continue;
    }
    if (s[pos] == '#') {
      while (pos < s.size() && s[pos] != '\n') ++pos;
      continue;
    }
    // The word counts as a prefix only with a blank after it, so "exported=1" and "export=1" are
    // ordinary keys.
    if (s.substr(pos).starts_with("export") && pos + 6 < s.size() && (s[pos + 6] == ' ' || s[pos + 6] == '\t')) {
      pos += 6;
      while (pos < s.size() && blank(s[pos])) ++pos;
    }
    size_t key_start = pos;
    while (pos < s.size() && s[pos] != '=' && s[pos] != '\n' && !blank(s[pos]) && s[pos] != '#') ++pos;
    std::string key(s.substr(key_start, pos - key_start));
    while (pos < s.size() && blank(s[pos])) ++pos;
    // A name without '=' is an error, even after "export".
    if (key.empty() || pos == s.size() || s[pos] != '=') return fail("KEY=value expected");
    ++pos;
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;

    std::string value;
    if (pos < s.size() && (s[pos] == '\'' || s[pos] == '"')) {
      char q = s[pos++];
      // Kept so that a missing closing quote is reported where the value began, not at the end of
      // the input.
      size_t open_line = line;
      bool closed = false;
      while (pos < s.size()) {
        char c = s[pos++];
        if (c == q) {
          closed = true;
          break;
        }
        if (c == '\n') ++line;
        // Within single quotes a backslash is ordinary text, so such a value cannot contain a
        // single quote.
        if (q == '"' && c == '\\' && pos < s.size()) {
          char e = s[pos++];
          switch (e) {
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case '"': case '\\': case '$': value += e; break;
            default:
              // Other escapes keep their backslash: \d stays \d. A newline after a backslash was
              // taken as `e`, past the count above, and is counted here.
              value += '\\';
              value += e;
              if (e == '\n') ++line;
          }
          continue;
        }
        value += c;
      }
      if (!closed) {
        line = open_line;
        return fail("unterminated quoted value");
      }
      // After the closing quote only blanks and a comment may follow.
      while (pos < s.size() && blank(s[pos])) ++pos;
      if (pos < s.size() && s[pos] == '#') {
        while (pos < s.size() && s[pos] != '\n') ++pos;
      }
      if (pos < s.size() && s[pos] != '\n') return fail("unexpected text after the quoted value");
    } else {
      // A '#' inside a word is kept: "A=x#y # note" gives "x#y". Quotes that do not open the value
      // are ordinary characters as well.
      size_t start = pos;
      while (pos < s.size() && s[pos] != '\n') {
        // An unquoted value ends at a comment, which needs a blank before its '#'.
        if (s[pos] == '#' && pos > start && (s[pos - 1] == ' ' || s[pos - 1] == '\t')) break;
        ++pos;
      }
      // The blanks before a comment and the CR of a CRLF line end are still attached and are
      // trimmed off next.
      std::string_view raw = s.substr(start, pos - start);
      while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
      value = std::string(raw);
      while (pos < s.size() && s[pos] != '\n') ++pos;
    }
    obj[key] = std::move(value);
  }
  return obj;
}

// The parser only views `content`, but the returned value owns its texts and does not depend on
// it.
utils::Result<Value> ParseHCL(std::string_view content) { return HclParser(content).ParseFile(); }

}  // namespace agentconfig
