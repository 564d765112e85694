/*
 * Tests the readers for the config file formats, from well-formed files to broken, huge and deeply
 * nested ones. LoadFile() takes the whole route, from a file on disk through the configurator to a
 * validated Config, and so covers the error text with its path prefix. The last two tests call
 * ParseConfig() and ParseINI() directly and compare the parsed tree, where key case, nesting and
 * value kinds are still visible.
 */
#include "framework/agentconfig/formats.h"

#include <random>

#include <gtest/gtest.h>

#include "framework/agentconfig/configurator.h"
#include "framework/agentconfig/loader.h"
#include "tests/support/env/test_env.h"

namespace agentconfig {
namespace {

// Returns the first failure, be it from loading or from validation. Type and gateway have
// defaults, so content needs just an id and a token to be accepted. The type must be set before
// loading, which fails without one.
utils::Result<Config> LoadFile(const support::TempDir& dir, const std::string& ext, const std::string& content) {
  std::string path = dir.Write("agent." + ext, content);
  Configurator c = NewConfigurator();
  c.Settings().SetDefault("type", "mqtt.generic");
  c.Settings().SetDefault("gateway", "127.0.0.1:9090");
  if (auto e = c.LoadConfigFile(path)) return utils::Fail(e);
  return c.AgentConfig();
}

TEST(ConfigFormats, EveryFormatGivesTheSameSettings) {
  // The token holds '=' and '#' so that each reader's separator and comment rules are exercised.
  const std::pair<const char*, const char*> files[] = {
      {"json", R"({"id": "agent-7", "TOKEN": "t0k=en#1", "gateway": "10.0.0.1:9090", "debug": true,
                  "controller-id": "ctl-1", "type": "mqtt.generic"})"},
      {"toml", "# agent\nid = \"agent-7\"\nTOKEN = 't0k=en#1' # literal\ngateway = \"10.0.0.1:9090\"\n"
               "debug = true\ncontroller-id = \"ctl-1\"\n[extra]\nid = \"nested\"\n"},
      {"yaml", "# agent\nid: agent-7\nTOKEN: t0k=en#1 # comment\ngateway: 10.0.0.1:9090\ndebug: true\n"
               "controller-id: \"ctl-1\"\nextra:\n  id: nested\n"},
      {"yml", "id: 'agent-7'\ntoken: \"t0k=en#1\"\ngateway: \"10.0.0.1:9090\"\ndebug: True\ncontroller-id: ctl-1\n"},
      {"properties", "# agent\n! also a comment\nid=agent-7\nTOKEN : t0k=en#1\ngateway 10.0.0.1:9090\n"
                     "debug=true\ncontroller-id=ctl-\\\n    1\n"},
      {"props", "id=agent-7\ntoken=t0k\\=en\\#1\ngateway=10.0.0.1:9090\ndebug=1\ncontroller-id=ctl-1\n"},
      {"prop", "id=agent-7\r\ntoken=t0k=en#1\r\ngateway=10.0.0.1:9090\r\ndebug=true\r\ncontroller-id=\\u0063tl-1\r\n"},
      {"hcl", "# agent\n// agent\n/* agent */\nid = \"agent-7\"\nTOKEN = \"t0k=en#1\"\ngateway = \"10.0.0.1:9090\"\n"
              "debug = true\ncontroller-id = \"ctl-1\"\nextra \"label\" {\n  id = \"nested\"\n}\n"},
      {"dotenv", "# agent\nID=agent-7\nexport TOKEN=\"t0k=en#1\" # comment\nGATEWAY=10.0.0.1:9090\nDEBUG=true\n"
                 "CONTROLLER-ID='ctl-1'\n"},
      {"env", "id=agent-7\ntoken=t0k=en#1 # comment\ngateway = 10.0.0.1:9090\ndebug=true\ncontroller-id=ctl-1\n"},
      {"ini", "; agent\n# agent\nid = agent-7\nTOKEN = \"t0k=en#1\"\ngateway = 10.0.0.1:9090 ; comment\n"
              "debug = true\ncontroller-id = ctl-1\n[extra]\nid = nested\n"},
  };
  for (const auto& [ext, content] : files) {
    SCOPED_TRACE(ext);
    // A directory per format is required: the search ignores the extension it is given, so a
    // leftover agent.json would be read in place of the later formats.
    support::TempDir dir;
    auto cfg = LoadFile(dir, ext, content);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Id, "agent-7");
    EXPECT_EQ(cfg->Token, "t0k=en#1");
    EXPECT_EQ(cfg->Gateway, "10.0.0.1:9090");
    EXPECT_TRUE(cfg->Debug);
    EXPECT_EQ(cfg->ControllerId, "ctl-1");
    // The JSON file names this type itself; the others leave it to the default set in LoadFile().
    EXPECT_EQ(cfg->Type, "mqtt.generic");
  }
}

TEST(ConfigFormats, BrokenFilesFailWithOneLine) {
  // The YAML aliases multiply by ten per level: a holds 10 items, b 100, and so on up to g with
  // 10,000,000, all from a few hundred bytes, so the size must be limited during expansion. The
  // HCL row with a key of 100 letters expects the message to quote 64 of them followed by dots.
  const std::tuple<std::string, std::string, std::string> files[] = {
      {"json", R"({"id": "x",})", "json: "},
      {"json", R"(["id"])", "json: the top level must be an object"},
      {"toml", "id = \"x\n", "toml: "},
      {"toml", "id = 1\nid = 2\n", "toml: "},
      {"yaml", "id: [x\n", "yaml: "},
      {"yml", "just text\n", "yaml: the top level must be a map"},
      {"yaml", "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
               "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
               "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
               "g: [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n",
       "yaml: document too large"},
      {"properties", "id=\\u12G4\n", "properties: malformed \\uxxxx escape on line 1"},
      {"hcl", "id = \"x\n", "hcl: line 1: unterminated string"},
      {"hcl", "id = \"x\"\nblock {\n  a = 1\n", "hcl: line 4: '}' expected"},
      {"hcl", "id = x\n", "hcl: line 1: unexpected identifier (texts must be quoted)"},
      {"hcl", "id = 123456789012345678901234567890\n", "hcl: line 1: malformed number"},
      {"hcl", std::string(100, 'k') + " 1\n", "hcl: line 1: '=' or '{' expected after \"" + std::string(64, 'k') + "\"..."},
      {"json", R"({"id": 2e99999})", "json: number overflow parsing"},
      {"hcl", "/* open\n", "hcl: line 1: unterminated comment"},
      {"dotenv", "ID x\n", "dotenv: line 1: KEY=value expected"},
      {"env", "A=1\nB=\"open\nC=3\n", "dotenv: line 2: unterminated quoted value"},
      {"env", "A='x' y\n", "dotenv: line 1: unexpected text after the quoted value"},
      {"ini", "id = 1\n[section\n", "ini: syntax error on line 2"},
      {"ini", "id = 1\nno value here\n", "ini: syntax error on line 2"},
  };
  for (const auto& [ext, content, want] : files) {
    SCOPED_TRACE(std::string(ext) + ": " + content);
    support::TempDir dir;
    auto cfg = LoadFile(dir, ext, content);
    ASSERT_FALSE(cfg);
    const std::string msg = cfg.error().Message();
    // Holds even though some inputs contain line breaks near the error.
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    // Files ending in .env are reported under the reader name "dotenv", while the path keeps the
    // real extension.
    EXPECT_TRUE(msg.starts_with(dir.path() + "/agent." + ext + ": " + want)) << msg;
  }
}

// Junk and deep nesting end in an error (or, for properties, in whatever keys the lines spell)
// without crashing or hanging; files past the size limit are not parsed at all.
TEST(ConfigFormats, HostileInputFailsCleanly) {
  // Leaves 16 bytes for the text put around the filler, at most 8 here (long_line), so these
  // inputs stay within the size limit and reach the parser.
  constexpr size_t kSize = kMaxConfigFileSize - 16;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string junk(kSize, '\0');
  for (auto& c : junk) c = static_cast<char>(rng());
  const std::string brackets(kSize, '[');
  const std::string deep_json = "{\"a\": " + brackets;
  const std::string deep_toml = "a = " + brackets;
  const std::string deep_yaml = "a: " + brackets;
  std::string deep_hcl;
  while (deep_hcl.size() < kSize) deep_hcl += "b {";
  const std::string long_line = "id = \"" + std::string(kSize, 'x') + "\"\n";

  // The texts are about a megabyte each, so the rows point to them instead of copying. A null
  // third field means that either outcome is accepted.
  const std::tuple<const char*, const std::string*, const char*> cases[] = {
      {"json", &junk, "json: "},
      {"toml", &junk, "toml: "},
      {"yaml", &junk, "yaml: "},
      {"hcl", &junk, "hcl: "},
      {"dotenv", &junk, "dotenv: "},
      {"ini", &junk, "ini: "},
      {"properties", &junk, nullptr},
      {"json", &deep_json, "json: nesting too deep"},
      {"toml", &deep_toml, "toml: "},
      {"yaml", &deep_yaml, "yaml: "},
      {"hcl", &deep_hcl, "hcl: line 1: nesting too deep"},
      {"ini", &long_line, "ini: line 1 is longer than 65533 characters"},
  };
  for (const auto& [ext, content, want] : cases) {
    // Shows eight bytes at most, to keep the content out of the failure output.
    SCOPED_TRACE(std::string(ext) + " " + content->substr(0, 8));
    support::TempDir dir;
    auto cfg = LoadFile(dir, ext, *content);
    if (want) {
      ASSERT_FALSE(cfg);
    }
    // Also reached by the properties row if it fails: its message has no fixed start but must
    // still be short and on one line.
    if (!cfg) {
      const std::string msg = cfg.error().Message();
      const std::string path = dir.path() + "/agent." + ext + ": ";
      if (want) {
        EXPECT_TRUE(msg.starts_with(path + want)) << msg;
      }
      EXPECT_EQ(msg.find('\n'), std::string::npos);
      // Bounds how much of the input a message may echo.
      EXPECT_LT(msg.size(), path.size() + 300) << msg;
    }
  }

  support::TempDir dir;
  // This is well-formed JSON of a little over 10 MiB, so it is the size that must cause the
  // refusal.
  auto cfg = LoadFile(dir, "json", "{\"id\": \"" + std::string(10 * 1024 * 1024, 'x') + "\"}");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), dir.path() + "/agent.json: file too large (more than 1048576 bytes)");
}

// The expected tree is written as JSON. In properties a repeated key keeps its last value, and a
// backslash at the end of the input continues into nothing, leaving "last" empty. HCL blocks of
// the same name merge by label, so l1 and l3 end up in one object. The YAML value 0123 and the
// TOML date come out as text.
TEST(ConfigFormats, ReaderRules) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      // properties: separators, escapes, continuations, comments only at line start
      {"properties", "a b\nc:d\n e = f \\\n   g\nh=#not a comment\n# x=y\nk\\ 1=v\\tw\n\\u00e9=\\u00e9\nlast\\\n",
       R"({"a": "b", "c": "d", "e": "f g", "h": "#not a comment", "k 1": "v\tw", "é": "é", "last": ""})"},
      {"properties", "a=1\na=2\nempty=\n", R"({"a": "2", "empty": ""})"},
      // dotenv: quoting, escapes, export, comments
      {"dotenv",
       "export A=1\nB='x\\ny'\nC=\"x\\ny\"\nD=\"multi\nline\"\nE=a#b\nF=a #c\nG=\"#q\" # c\n  # indented comment\nH=\n",
       R"({"A": "1", "B": "x\\ny", "C": "x\ny", "D": "multi\nline", "E": "a#b", "F": "a", "G": "#q", "H": ""})"},
      // HCL: blocks with labels, lists, numbers, heredocs, object attributes
      {"hcl",
       "a = 1\nb = -2.5\nc = [1, \"two\", [true]]\nd = { x = 1, y: \"z\" }\n"
       "block \"l1\" \"l2\" {\n  k = \"v\"\n}\nblock \"l3\" { k = 2 }\n"
       "doc = <<EOF\nline 1\n  line 2\nEOF\nind = <<-EOT\n    text\n    EOT\n\"quoted key\" = \"\\u00e9\\n\"\n",
       R"({"a": 1, "b": -2.5, "c": [1, "two", [true]], "d": {"x": 1, "y": "z"},
           "block": {"l1": {"l2": {"k": "v"}}, "l3": {"k": 2}},
           "doc": "line 1\n  line 2\n", "ind": "text\n", "quoted key": "é\n"})"},
      // INI: keys before the first section are top-level; quotes and inline comments
      {"ini", "a = \"quoted\"\nb = 'single'\nc = x ; comment\nd: colon\n[Sec]\na = inner\n",
       R"({"a": "quoted", "b": "single", "c": "x", "d": "colon", "Sec": {"a": "inner"}})"},
      {"yaml", "a: 'true'\nb: true\nc: ~\nd: 0123\ne:\n  - x\n", R"({"a": "true", "b": true, "c": null, "d": "0123", "e": ["x"]})"},
      {"toml", "a = 1979-05-27\nb = 3\n[t]\nc = 1.5\n", R"({"a": "1979-05-27", "b": 3, "t": {"c": 1.5}})"},
  };
  for (const auto& [ext, content, want] : cases) {
    SCOPED_TRACE(std::string(ext) + ": " + content);
    auto got = ParseConfig(ext, content);
    ASSERT_TRUE(got) << got.error().Message();
    // Comparing values rather than texts ignores layout but not kinds: the text "0123" does not
    // equal the number 123.
    EXPECT_EQ(*got, Value::parse(want)) << got->dump();
  }
}

// A value of 5,002 characters must arrive whole, including the trailing "==", as the first equals
// sign alone separates key from value. The id on the next line shows that reading resumes at the
// right place.
TEST(ConfigFormats, LongIniValuesAreNotSplit) {
  const std::string token(5000, 't');
  auto got = ParseINI("token = " + token + "==\nid = a\n");
  ASSERT_TRUE(got) << got.error().Message();
  // The extra parentheses keep the macro from taking the commas inside the braces as argument
  // separators.
  EXPECT_EQ(*got, (Value{{"token", token + "=="}, {"id", "a"}}));
}

}  // namespace
}  // namespace agentconfig
