/*
 * Parses configuration text into one common Value tree, so that callers see the same shape
 * whatever the file type. ParseConfig picks the parser by extension. JSON is parsed straight into
 * the tree, TOML and YAML go through their library's nodes and a recursive conversion, and INI
 * entries are collected by a callback. Nesting is limited for JSON, TOML and YAML, and parse
 * failures become one-line errors that start with the format's name.
 */
#include "framework/agentconfig/formats.h"

#include "framework/agentconfig/quote.h"

#include <ini.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

namespace agentconfig {

namespace {

// Library messages may quote the offending input: keep them on one line, printable and short.
std::string OneLine(std::string_view msg) {
  constexpr size_t kMax = 200;
  // Escaping comes before the length check because it can lengthen the text; the limit applies to
  // what is shown.
  std::string out = EscapeUnprintable(msg);
  if (out.size() > kMax) {
    // out[cut] is the first byte dropped. If a three-byte character fills bytes 199 to 201, byte
    // 200 is a continuation byte, so cut steps back to 199 and the character goes entirely.
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
    out.resize(cut);
    out += "...";
  }
  return out;
}

utils::Error ParseError(std::string_view format, std::string_view detail) {
  return utils::Errorf("{}: {}", format, OneLine(detail));
}

// ---- TOML

utils::Result<Value> FromToml(const toml::node& n, int depth) {
  // The root table has depth 0 and scalars count too, so a value lies one level deeper than the
  // table holding it.
  if (depth > kMaxNesting) return utils::Fail(ParseError("toml", "nesting too deep"));
  if (auto* t = n.as_table()) {
    Value obj = Value::object();
    for (const auto& [k, v] : *t) {
      auto sub = FromToml(v, depth + 1);
      // Returning sub passes the error up unchanged; the partly built object is discarded.
      if (!sub) return sub;
      obj[std::string(k.str())] = std::move(*sub);
    }
    return obj;
  }
  if (auto* a = n.as_array()) {
    Value arr = Value::array();
    for (const auto& v : *a) {
      auto sub = FromToml(v, depth + 1);
      if (!sub) return sub;
      arr.push_back(std::move(*sub));
    }
    return arr;
  }
  if (auto* s = n.as_string()) return Value(s->get());
  if (auto* i = n.as_integer()) return Value(i->get());
  if (auto* f = n.as_floating_point()) return Value(f->get());
  if (auto* b = n.as_boolean()) return Value(b->get());
  // Dates and times keep their TOML text.
  std::ostringstream os;
  n.visit([&os](const auto& v) { os << v; });
  return Value(os.str());
}

// ---- YAML

struct YamlBudget {
  // Aliases make a small document expand to a huge tree; cap the nodes converted.
  size_t nodes_left = 1'000'000;
};

utils::Result<Value> FromYaml(const YAML::Node& n, int depth, YamlBudget& budget) {
  if (depth > kMaxNesting) return utils::Fail(ParseError("yaml", "nesting too deep"));
  // The count is tested before it is lowered, so exactly 1,000,000 nodes pass. The budget is
  // shared by reference across all branches, and its wrap at zero is harmless because the error
  // ends the whole conversion.
  if (budget.nodes_left-- == 0) return utils::Fail(ParseError("yaml", "document too large"));
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      if (n.Tag() == "!") return Value(s);  // quoted: always text
      if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value(nullptr);
      if (s == "true" || s == "True" || s == "TRUE") return Value(true);
      if (s == "false" || s == "False" || s == "FALSE") return Value(false);
      // Numbers stay text: port: 8080 gives "8080" here, while TOML gives an integer. Words such
      // as yes and no stay text as well.
      return Value(s);
    }
    case YAML::NodeType::Sequence: {
      Value arr = Value::array();
      for (const auto& item : n) {
        auto sub = FromYaml(item, depth + 1, budget);
        if (!sub) return sub;
        arr.push_back(std::move(*sub));
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      Value obj = Value::object();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) return utils::Fail(ParseError("yaml", "map keys must be scalars"));
        auto sub = FromYaml(kv.second, depth + 1, budget);
        if (!sub) return sub;
        // The key is its raw text, without the null and boolean rules for values: a key true
        // becomes "true".
        obj[kv.first.Scalar()] = std::move(*sub);
      }
      return obj;
    }
  }
  return Value(nullptr);
}

// ---- INI

constexpr int kIniMaxLine = 64 * 1024;

struct IniState {
  Value obj = Value::object();
};

// Removes one pair of matching outer quotes and handles no escapes: 'a b' becomes a b, while a
// lone quote or a mismatched pair is returned as it is.
std::string Unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// Called by the INI library for each entry, with user pointing to the IniState. Entries before any
// section go to the top level; ca = x under [tls] gives {"tls": {"ca": "x"}}. Returning nonzero
// tells the library to go on.
int IniHandler(void* user, const char* section, const char* name, const char* value) {
  auto* st = static_cast<IniState*>(user);
  std::string sec = section ? section : "";
  Value* target = &st->obj;
  if (!sec.empty()) {
    Value& s = st->obj[sec];
    // A section seen for the first time is null here, and an earlier top-level entry may have the
    // same name. Either is replaced by an object, since indexing a string by key would throw.
    if (!s.is_object()) s = Value::object();
    target = &s;
  }
  (*target)[name ? name : ""] = Unquote(value ? value : "");
  return 1;
}

// Deepest nesting of brackets outside strings; the parser itself would accept any depth.
int JSONNesting(std::string_view s) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and expose later brackets
      // to the count.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // One level over the limit already decides the caller's test, so the rest need not be
      // scanned.
      if (deepest > kMaxNesting) break;
    } else if (c == ']' || c == '}') {
      // Unbalanced closers can take depth below zero; the parser rejects such text itself. For
      // {"a": [1, "]"]} the result is 2.
      --depth;
    }
  }
  return deepest;
}

}  // namespace

utils::Result<Value> ParseJSON(std::string_view content) {
  if (JSONNesting(content) > kMaxNesting) return utils::Fail(ParseError("json", "nesting too deep"));
  Value v;
  try {
    v = Value::parse(content.begin(), content.end());
  } catch (const Value::exception& e) {
    // Syntax errors, and numbers beyond range (which the library reports as another kind).
    std::string_view what = e.what();
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    // The library quotes the text it last read, which may be a secret from the file.
    if (auto p = what.find("; last read:"); p != std::string_view::npos) what = what.substr(0, p);
    // Covers messages that quote input without "last read", such as a number overflow, which names
    // the number in quotes.
    if (auto p = what.find(" '"); p != std::string_view::npos) what = what.substr(0, p);
    return utils::Fail(ParseError("json", what));
  }
  if (!v.is_object()) return utils::Fail(ParseError("json", "the top level must be an object"));
  return v;
}

utils::Result<Value> ParseTOML(std::string_view content) {
  try {
    toml::table t = toml::parse(content);
    return FromToml(t, 0);
  } catch (const toml::parse_error& e) {
    // These positions already count from 1, unlike the YAML marks below, which count from 0 and
    // need the + 1.
    const auto& b = e.source().begin;
    return utils::Fail(ParseError("toml", fmt::format("{} at line {}, column {}", e.description(), b.line, b.column)));
  }
}

utils::Result<Value> ParseYAML(std::string_view content) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    return utils::Fail(ParseError("yaml", fmt::format("{} at line {}, column {}", e.msg, e.mark.line + 1, e.mark.column + 1)));
  } catch (const std::exception& e) {
    return utils::Fail(ParseError("yaml", e.what()));
  }
  // An empty document, or one with only comments, is an empty configuration, not an error.
  if (root.IsNull() || !root.IsDefined()) return Value::object();
  if (!root.IsMap()) return utils::Fail(ParseError("yaml", "the top level must be a map"));
  YamlBudget budget;
  // Walking the nodes can throw too, so the conversion has its own handler.
  try {
    return FromYaml(root, 0, budget);
  } catch (const std::exception& e) {
    return utils::Fail(ParseError("yaml", e.what()));
  }
}

utils::Result<Value> ParseINI(std::string_view content) {
  // Long values (tokens) must not be split at the library's default 200-character line limit.
  // Continuation lines are off: the library would report them like a repeated key, and a repeated
  // key must replace the earlier value.
  static std::once_flag once;
  // These are process-wide library settings; call_once keeps simultaneous parses from writing them
  // at the same time. The line buffer is on the heap and may grow up to ini_max_line.
  std::call_once(once, [] {
    ini_allow_multiline = false;
    ini_use_stack = false;
    ini_allow_realloc = true;
    ini_max_line = kIniMaxLine;
  });
  size_t line = 1, line_start = 0;
  // Runs one step past the end so that a last line without a newline is measured too. A line of
  // 65533 characters passes, one of 65534 is refused before the library could split it.
  for (size_t i = 0; i <= content.size(); ++i) {
    if (i == content.size() || content[i] == '\n') {
      if (i - line_start > static_cast<size_t>(kIniMaxLine - 3)) {
        return utils::Fail(ParseError("ini", fmt::format("line {} is longer than {} characters", line, kIniMaxLine - 3)));
      }
      ++line;
      line_start = i + 1;
    } else if (content[i] == '\0') {
      // The library reads a C string and would stop at the NUL, silently ignoring the rest of the
      // file.
      return utils::Fail(ParseError("ini", fmt::format("NUL character on line {}", line)));
    }
  }
  IniState st;
  // A string_view need not end in a NUL, which the call below requires.
  std::string text(content);
  int rc = ini_parse_string(text.c_str(), IniHandler, &st);
  // A positive code is the line of the first error; whatever st has collected is dropped. With no
  // file to open, a negative code means a failed allocation.
  if (rc > 0) return utils::Fail(ParseError("ini", fmt::format("syntax error on line {}", rc)));
  if (rc < 0) return utils::Fail(ParseError("ini", "out of memory"));
  return st.obj;
}

// ext is compared exactly, in lower case and without the dot: "yml" is accepted, ".yml" and "YML"
// are unsupported.
utils::Result<Value> ParseConfig(std::string_view ext, std::string_view content) {
  if (ext == "json") return ParseJSON(content);
  if (ext == "toml") return ParseTOML(content);
  if (ext == "yaml" || ext == "yml") return ParseYAML(content);
  if (ext == "properties" || ext == "props" || ext == "prop") return ParseProperties(content);
  if (ext == "hcl") return ParseHCL(content);
  if (ext == "dotenv" || ext == "env") return ParseDotenv(content);
  if (ext == "ini") return ParseINI(content);
  return utils::Fail(utils::Errorf("unsupported configuration type {}", ext));
}

}  // namespace agentconfig
