#include "device/codec.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <nlohmann/json.hpp>

#include "device/defaults.h"

namespace device::internal {
namespace {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;
using nlohmann::json;

// The library prefixes its messages with "[json.exception.<kind>.<id>] "; the rest reads well.
std::string LibraryMessage(const std::exception& ex) {
  std::string_view m = ex.what();
  if (m.starts_with("[json.exception.")) {
    if (auto p = m.find("] "); p != std::string_view::npos) m.remove_prefix(p + 2);
  }
  return std::string(m);
}

// Builds protobuf values straight from the parser's events, so that a message is parsed once
// and never held as a second tree. Nesting is counted and refused past kMaxJsonDepth.
class ValueSax {
 public:
  enum class Mode { kObject, kValue };

  // `overflows` maps the ordinal of a number token (0 for the first number in the text) to its
  // text, for numbers that were replaced by a placeholder because they overflow a double.
  explicit ValueSax(Mode mode, const std::vector<std::pair<size_t, std::string>>* overflows = nullptr)
      : mode_(mode), overflows_(overflows) {
    stack_.reserve(8);
  }

  // nlohmann SAX interface.
  bool null() {
    return Scalar([](Value* v) { v->set_null_value(google::protobuf::NULL_VALUE); }, /*is_null=*/true);
  }
  bool boolean(bool b) { return Scalar([b](Value* v) { v->set_bool_value(b); }); }
  bool number_integer(json::number_integer_t n) { return Number(static_cast<double>(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return Number(static_cast<double>(n)); }
  bool number_float(json::number_float_t d, const json::string_t&) { return Number(d); }
  bool string(json::string_t& s) { return Scalar([&s](Value* v) { v->set_string_value(std::move(s)); }); }
  bool binary(json::binary_t&) { return Fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (!Open(/*is_object=*/true)) return false;
    Value* v = Slot();
    stack_.push_back({v->mutable_struct_value(), nullptr, {}});
    return true;
  }
  bool key(json::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) {
    if (!Open(/*is_object=*/false)) return false;
    Value* v = Slot();
    stack_.push_back({nullptr, v->mutable_list_value(), {}});
    return true;
  }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // 406: a number beyond the double range. The text is still JSON; the caller may retry with
    // such numbers replaced, so that only the members holding them are lost.
    if (ex.id == 406 && error_.empty()) overflow_ = true;
    return Fail(LibraryMessage(ex));
  }

  bool Fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }

  const std::string& error() const { return error_; }
  bool overflow() const { return overflow_; }
  Value& root() { return root_; }
  std::map<std::string, std::string>& undecodable() { return undecodable_; }

 private:
  struct Frame {
    Struct* object;
    ListValue* list;
    std::string key;
  };

  // In object mode only an object, or the null that stands for an empty one, may stand at the
  // top; refusing early saves parsing a large array that would be refused anyway.
  bool TopLevelAllowed(bool allowed) {
    if (!stack_.empty() || mode_ == Mode::kValue || allowed) return true;
    return Fail("json value is not an object");
  }

  bool Open(bool is_object) {
    if (!TopLevelAllowed(is_object)) return false;
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) {
      return Fail("json nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return Done();
  }

  // Where the next value goes. A repeated member key reuses its slot, which is cleared first
  // so that the last occurrence wins whole.
  Value* Slot() {
    if (stack_.empty()) return &root_;
    Frame& f = stack_.back();
    if (f.list) return f.list->add_values();
    Value* v = &(*f.object->mutable_fields())[f.key];
    v->Clear();
    return v;
  }

  template <typename F>
  bool Scalar(F&& set, bool is_null = false) {
    if (!TopLevelAllowed(is_null)) return false;
    set(Slot());
    return Done();
  }

  bool Number(double d) {
    size_t ordinal = numbers_++;
    if (overflows_ && next_overflow_ < overflows_->size() && (*overflows_)[next_overflow_].first == ordinal) {
      if (poison_.empty()) poison_ = "number overflow parsing '" + (*overflows_)[next_overflow_].second + "'";
      ++next_overflow_;
    }
    return Scalar([d](Value* v) { v->set_number_value(d); });
  }

  // Called after each complete value: when it completes a member of the top object, that
  // member is either kept or, when something inside it could not be decoded, moved out.
  bool Done() {
    if (mode_ != Mode::kObject || stack_.size() != 1) return true;
    const std::string& k = stack_.front().key;
    if (!poison_.empty()) {
      stack_.front().object->mutable_fields()->erase(k);
      undecodable_.insert_or_assign(k, std::move(poison_));
      poison_.clear();
    } else if (!undecodable_.empty()) {
      undecodable_.erase(k);  // a later good occurrence of the member wins
    }
    return true;
  }

  Mode mode_;
  const std::vector<std::pair<size_t, std::string>>* overflows_;
  size_t numbers_ = 0;
  size_t next_overflow_ = 0;
  bool overflow_ = false;
  Value root_;
  std::vector<Frame> stack_;
  std::string error_;
  std::string poison_;
  std::map<std::string, std::string> undecodable_;
};

bool RunSax(std::string_view text, ValueSax& sax) {
  // The parser takes a NUL byte for the end of the input and would ignore what follows; in
  // JSON text a raw NUL is never valid.
  if (text.find('\0') != std::string_view::npos) return sax.Fail("json text contains a NUL byte");
  try {
    return json::sax_parse(text.data(), text.data() + text.size(), &sax);
  } catch (const std::exception& ex) {
    // The parser reports bad input through the handler; this is resource exhaustion.
    return sax.Fail(ex.what());
  }
}

// The shortest decimal digits that read back to |d|: |d| = d[0].d[1]d[2]... x 10^exp.
struct Digits {
  char d[32];
  int n = 0;
  int exp = 0;
};

Digits ShortestDigits(double a) {
  Digits r;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(a), std::chars_format::scientific);
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') r.d[r.n++] = *p;
  }
  if (p < res.ptr) {
    ++p;
    if (*p == '+') ++p;
    std::from_chars(p, res.ptr, r.exp);
  }
  return r;
}

void AppendPlain(std::string& out, const Digits& g) {
  int dp = g.exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out.append(g.d, static_cast<size_t>(g.n));
  } else if (dp >= g.n) {
    out.append(g.d, static_cast<size_t>(g.n));
    out.append(static_cast<size_t>(dp - g.n), '0');
  } else {
    out.append(g.d, static_cast<size_t>(dp));
    out += '.';
    out.append(g.d + dp, static_cast<size_t>(g.n - dp));
  }
}

// First digit, the others after a point, 'e', sign, at least `min_exp_digits` exponent digits.
void AppendExponent(std::string& out, const Digits& g, int min_exp_digits) {
  out += g.d[0];
  if (g.n > 1) {
    out += '.';
    out.append(g.d + 1, static_cast<size_t>(g.n - 1));
  }
  out += 'e';
  out += g.exp < 0 ? '-' : '+';
  std::string e = std::to_string(g.exp < 0 ? -g.exp : g.exp);
  if (static_cast<int>(e.size()) < min_exp_digits) out.append(static_cast<size_t>(min_exp_digits) - e.size(), '0');
  out += e;
}

void AppendText(std::string& out, const Value& v);

void AppendStructText(std::string& out, const Struct& s) {
  std::vector<const std::string*> keys;
  keys.reserve(s.fields_size());
  for (const auto& [k, _] : s.fields()) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  out += "map[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ' ';
    out += *keys[i];
    out += ':';
    AppendText(out, s.fields().at(*keys[i]));
  }
  out += ']';
}

void AppendText(std::string& out, const Value& v) {
  switch (v.kind_case()) {
    case Value::kStringValue:
      out += v.string_value();
      break;
    case Value::kNumberValue:
      out += NumberToText(v.number_value());
      break;
    case Value::kBoolValue:
      out += v.bool_value() ? "true" : "false";
      break;
    case Value::kStructValue:
      AppendStructText(out, v.struct_value());
      break;
    case Value::kListValue: {
      out += '[';
      const auto& vals = v.list_value().values();
      for (int i = 0; i < vals.size(); ++i) {
        if (i) out += ' ';
        AppendText(out, vals[i]);
      }
      out += ']';
      break;
    }
    case Value::kNullValue:
    case Value::KIND_NOT_SET:
      out += "<nil>";
      break;
  }
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not well formed.
size_t Utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

utils::Error AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Length(s, i);
      if (n == 0) return utils::Error::New("invalid UTF-8 in string");
      // U+2028 and U+2029 end lines in JavaScript; they are escaped like the HTML characters.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return {};
}

utils::Error AppendValueJson(std::string& out, const Value& v) {
  switch (v.kind_case()) {
    case Value::kNullValue:
      out += "null";
      return {};
    case Value::kNumberValue:
      AppendJsonNumber(out, v.number_value());
      return {};
    case Value::kStringValue:
      return AppendJsonString(out, v.string_value());
    case Value::kBoolValue:
      out += v.bool_value() ? "true" : "false";
      return {};
    case Value::kStructValue:
      return AppendStructJson(out, v.struct_value());
    case Value::kListValue: {
      out += '[';
      const auto& vals = v.list_value().values();
      for (int i = 0; i < vals.size(); ++i) {
        if (i) out += ',';
        if (auto err = AppendValueJson(out, vals[i])) return err;
      }
      out += ']';
      return {};
    }
    case Value::KIND_NOT_SET:
      break;
  }
  return utils::Error::New("nil Value");
}

size_t SkipWhitespace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Past the closing quote of the string that starts at s[i]; npos when unterminated.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Replaces every number token that overflows a double by "0" and blanks, in one pass over the
// text, and lists those tokens by their ordinal among all number tokens.
std::string ReplaceOverflows(std::string_view text, std::vector<std::pair<size_t, std::string>>& overflows) {
  std::string out(text);
  size_t ordinal = 0;
  for (size_t i = 0; i < out.size();) {
    char c = out[i];
    if (c == '"') {
      i = SkipString(out, i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < out.size() && (out[i] == '-' || out[i] == '+' || out[i] == '.' || out[i] == 'e' || out[i] == 'E' ||
                              (out[i] >= '0' && out[i] <= '9'))) {
      ++i;
    }
    std::string token = out.substr(start, i - start);
    if (std::isinf(std::strtod(token.c_str(), nullptr))) {
      overflows.emplace_back(ordinal, token);
      out.replace(start, token.size(), "0" + std::string(token.size() - 1, ' '));
    }
    ++ordinal;
  }
  return out;
}

}  // namespace

utils::Result<JsonObject> DecodeJsonObject(std::string_view text) {
  ValueSax sax(ValueSax::Mode::kObject);
  std::vector<std::pair<size_t, std::string>> overflows;
  std::optional<ValueSax> retry;
  ValueSax* done = &sax;
  if (!RunSax(text, sax)) {
    if (!sax.overflow()) return utils::Fail(utils::Error::New(sax.error()));
    // Rare: decode again with the overflowing numbers replaced, so that only their members
    // are lost; both passes and the replacement are linear in the text.
    std::string patched = ReplaceOverflows(text, overflows);
    retry.emplace(ValueSax::Mode::kObject, &overflows);
    if (!RunSax(patched, *retry)) return utils::Fail(utils::Error::New(retry->error()));
    done = &*retry;
  }
  ValueSax& sax_done = *done;
  JsonObject out;
  if (sax_done.root().kind_case() == Value::kStructValue) out.fields.Swap(sax_done.root().mutable_struct_value());
  out.undecodable = std::move(sax_done.undecodable());
  return out;
}

utils::Result<Value> DecodeJsonValue(std::string_view text) {
  ValueSax sax(ValueSax::Mode::kValue);
  if (!RunSax(text, sax)) return utils::Fail(utils::Error::New(sax.error()));
  return std::move(sax.root());
}

namespace {
// A member without a name can be neither a property nor metadata: it is dropped like a member
// that cannot be decoded.
void DropNamelessMember(Message& m) {
  m.fields.mutable_fields()->erase("");
  m.undecodable.erase("");
}
}  // namespace

utils::Result<Message> DecodeMessage(std::string_view data) {
  // Only a text whose first character opens an object or the null literal can be JSON; the
  // JSON attempt comes first for those since it is the common case.
  size_t first = SkipWhitespace(data, 0);
  if (first < data.size() && (data[first] == '{' || data[first] == 'n')) {
    if (auto obj = DecodeJsonObject(data)) {
      Message m{kFormatJson, {}, std::move(obj->undecodable)};
      m.fields.Swap(&obj->fields);
      DropNamelessMember(m);
      return m;
    }
  }
  Message m{kFormatProto, {}, {}};
  if (data.size() <= static_cast<size_t>(INT_MAX) && m.fields.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    DropNamelessMember(m);
    return m;
  }
  return utils::Fail(ErrInvalidFormat);
}

std::string NumberToText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(d)) out += '-';
  Digits g = ShortestDigits(d);
  if (g.exp < -4 || g.exp >= 6) {
    AppendExponent(out, g, 2);
  } else {
    AppendPlain(out, g);
  }
  return out;
}

std::string ValueToText(const Value& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

void AppendJsonNumber(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  if (std::signbit(d)) out += '-';
  Digits g = ShortestDigits(d);
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // One exponent digit where one suffices ("1e-7"), as JSON encoders usually write it.
    AppendExponent(out, g, 1);
  } else {
    AppendPlain(out, g);
  }
}

utils::Error AppendStructJson(std::string& out, const Struct& s) {
  std::vector<const std::string*> keys;
  keys.reserve(s.fields_size());
  for (const auto& [k, _] : s.fields()) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  out += '{';
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ',';
    if (auto err = AppendJsonString(out, *keys[i])) return err;
    out += ':';
    if (auto err = AppendValueJson(out, s.fields().at(*keys[i]))) return err;
  }
  out += '}';
  return {};
}

utils::Result<std::string> SerializeDeterministic(const google::protobuf::Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!m.SerializeToCodedStream(&coded)) return utils::Fail(utils::Errorf("cannot encode {}", m.GetTypeName()));
  }
  return out;
}

}  // namespace device::internal
