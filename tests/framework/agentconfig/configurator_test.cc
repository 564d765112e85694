/*
 * Tests how the agent's settings are resolved from command-line options, environment variables, a
 * config file and defaults, and which errors come back when that fails. The settings tests go
 * through Harness, which sets the prefix and defaults, then parses and binds the options and loads
 * a JSON file; the outcome is read with Decode() for one key or AgentConfig() for the validated
 * whole. The path tests judge the search by the values read or by the "Not Found" message.
 * Defaults go in before the file is loaded, because loading checks the file's type against the one
 * already in effect.
 */
#include "framework/agentconfig/configurator.h"

#include <filesystem>
#include <map>
#include <variant>

#include <gtest/gtest.h>

#include "framework/constants/errors.h"
#include "tests/support/env/test_env.h"

namespace agentconfig {
namespace {

// The configuration set up as the entry point does it, over a private environment and directory.
struct Harness {
  support::GenericEnv env;
  support::TempDir dir;
  Configurator configurator = NewConfigurator();
  // Held beside the configurator, so the options bound in Load() still exist when a test decodes
  // settings later.
  OptionSet options;

  // Passing false leaves the type without a default, so a test can reach the error for that or
  // supply the type through GENERIC_TYPE.
  explicit Harness(bool type_default = true) {
    BaseArguments(options);
    Loader& l = configurator.Settings();
    // With this prefix the key "gateway" is read from GENERIC_GATEWAY: the prefix is given in
    // lower case, the variables are set in upper case.
    l.SetEnvPrefix("generic");
    l.AutomaticEnv();
    if (type_default) l.SetDefault("type", "mqtt.generic");
    l.SetDefault("gateway", "127.0.0.1:9090");
  }

  // Parses `args`, binds the options and, when `json` is not empty, loads it as agent.json.
  utils::Error Load(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars = {},
                    const std::string& json = "") {
    // The variables must be in place before the file is loaded, since GENERIC_TYPE can decide
    // which type the file may name.
    for (const auto& [k, v] : vars) env.Set(k, v);
    // An Error tests true when it holds a failure, which is why callers wrap a Load() that should
    // succeed in ASSERT_FALSE.
    if (auto e = options.Parse(args)) return e;
    configurator.Settings().BindOptions(options);
    if (json.empty()) return {};
    return configurator.LoadConfigFile(dir.Write("agent.json", json));
  }
};

// Rows set one key in several sources and expect the strongest to win. In the first "option over
// env" row, opt:1 beats env:1, which in turn would beat file:1.
TEST(ConfigPrecedence, OptionThenEnvThenFileThenDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string file;
    const char* key;
    // The alternative held here also picks the type the key is decoded as, text or boolean.
    std::variant<std::string, bool> want;
  };
  // Empty values differ by source. "--gateway=" was given, so it wins with an empty text over
  // env:1, while GENERIC_TOKEN set to "" counts as unset and lets file-tok through. The same holds
  // between spellings: an empty GENERIC_GATEWAY-CA falls back to GENERIC_GATEWAY_CA.
  const Case cases[] = {
      {"loader default", {}, {}, "", "gateway", std::string("127.0.0.1:9090")},
      {"file over default", {}, {}, R"({"gateway": "file:1"})", "gateway", std::string("file:1")},
      {"env over file", {}, {{"GENERIC_GATEWAY", "env:1"}}, R"({"gateway": "file:1"})", "gateway", std::string("env:1")},
      {"option over env", {"--gateway", "opt:1"}, {{"GENERIC_GATEWAY", "env:1"}}, R"({"gateway": "file:1"})", "gateway",
       std::string("opt:1")},
      {"option given empty still wins", {"--gateway="}, {{"GENERIC_GATEWAY", "env:1"}}, "", "gateway", std::string()},
      {"env used when option not given", {}, {{"GENERIC_TOKEN", "env-tok"}}, "", "token", std::string("env-tok")},
      {"option over env", {"--token=opt-tok"}, {{"GENERIC_TOKEN", "env-tok"}}, "", "token", std::string("opt-tok")},
      {"empty env counts as unset", {}, {{"GENERIC_TOKEN", ""}}, R"({"token": "file-tok"})", "token",
       std::string("file-tok")},
      {"option's own default last", {}, {}, "", "id", std::string()},
      {"file keys in any case", {}, {}, R"({"TOKEN": "upper"})", "token", std::string("upper")},
      // Not decoded at all: neither option, default nor file entry names the key.
      {"controller-id from env only is ignored", {}, {{"GENERIC_CONTROLLER-ID", "env-ctl"}}, "", "controller-id",
       std::string("untouched")},
      {"controller-id from file", {}, {}, R"({"controller-id": "file-ctl"})", "controller-id", std::string("file-ctl")},
      {"controller-id env wins once the file names it", {}, {{"GENERIC_CONTROLLER-ID", "env-ctl"}},
       R"({"controller-id": "file-ctl"})", "controller-id", std::string("env-ctl")},
      {"controller-secret key in mixed case", {}, {}, R"({"Controller-Secret": "s3"})", "controller-secret",
       std::string("s3")},
      // systemd's EnvironmentFile= refuses names with a hyphen: underscores stand for them.
      {"underscore spelling", {}, {{"GENERIC_GATEWAY_CA", "/u.pem"}}, "", "gateway-ca", std::string("/u.pem")},
      {"underscore spelling over file", {}, {{"GENERIC_CONTROLLER_SECRET", "env-u"}},
       R"({"controller-secret": ""})", "controller-secret", std::string("env-u")},
      {"hyphen spelling wins over underscore", {}, {{"GENERIC_GATEWAY-CA", "/h.pem"}, {"GENERIC_GATEWAY_CA", "/u.pem"}},
       "", "gateway-ca", std::string("/h.pem")},
      {"empty hyphen spelling counts as unset", {}, {{"GENERIC_GATEWAY-CA", ""}, {"GENERIC_GATEWAY_CA", "/u.pem"}},
       "", "gateway-ca", std::string("/u.pem")},
      {"option over underscore spelling", {"--gateway-ca=/o.pem"}, {{"GENERIC_GATEWAY_CA", "/u.pem"}}, "",
       "gateway-ca", std::string("/o.pem")},
      {"controller-id from underscore env only is ignored", {}, {{"GENERIC_CONTROLLER_ID", "env-ctl"}}, "",
       "controller-id", std::string("untouched")},
      {"boolean option without value", {"--debug"}, {}, "", "debug", true},
      {"boolean option false over env", {"--debug=false"}, {{"GENERIC_DEBUG", "true"}}, "", "debug", false},
      {"boolean from env text", {}, {{"GENERIC_DEBUG", "1"}}, "", "debug", true},
      {"boolean from file", {}, {}, R"({"debug": true})", "debug", true},
      {"boolean own default", {}, {}, "", "debug", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_FALSE(h.Load(c.args, c.env, c.file));
    if (auto* want = std::get_if<std::string>(&c.want)) {
      // A marker that tells a key Decode() skipped from one it decoded as empty; the controller-id
      // rows with nothing but a variable expect it to survive.
      std::string got = "untouched";
      ASSERT_FALSE(h.configurator.Settings().Decode({{c.key, &got}}));
      EXPECT_EQ(got, *want);
    } else {
      // Starting from the opposite of the wanted value makes the check fail if Decode() leaves the
      // variable alone.
      bool got = !std::get<bool>(c.want);
      ASSERT_FALSE(h.configurator.Settings().Decode({{c.key, &got}}));
      EXPECT_EQ(got, std::get<bool>(c.want));
    }
  }
}

// When several settings are missing, the first one checked is reported: with neither id nor token
// the error is ErrMissingId. The gateway and type have defaults here, so those rows blank them
// explicitly.
TEST(AgentConfig, ValidatesInOrderWithCatalogErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
    // An empty Error means that the configuration must be accepted.
    utils::Error want;
  };
  const Case cases[] = {
      {{}, "", constants::ErrMissingId},
      {{"--token", "t"}, "", constants::ErrMissingId},
      {{"--id", "a"}, "", constants::ErrMissingToken},
      {{"--id", "a", "--token", "t"}, R"({"type": ""})", constants::ErrMissingType},
      {{"--id", "a", "--token", "t", "--gateway="}, "", constants::ErrMissingGateway},
      {{"--id", "a", "--token", "t"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.file);
    Harness h;
    // Loading succeeds even for the row whose file sets an empty type; the gap is reported later,
    // by AgentConfig().
    ASSERT_FALSE(h.Load(c.args, {}, c.file));
    auto cfg = h.configurator.AgentConfig();
    if (c.want) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error(), c.want) << cfg.error().Message();
    } else {
      ASSERT_TRUE(cfg) << cfg.error().Message();
      EXPECT_EQ(cfg->Id, "a");
      EXPECT_EQ(cfg->Token, "t");
      // Type and gateway come from the harness defaults, as the accepted row gives just id and
      // token.
      EXPECT_EQ(cfg->Type, "mqtt.generic");
      EXPECT_EQ(cfg->Gateway, "127.0.0.1:9090");
      EXPECT_FALSE(cfg->Debug);
    }
  }
}

// The files are valid JSON, so loading passes and the wrong kind of value shows up in
// AgentConfig(). The rows about "debug" give no id, yet expect the decoding error and not
// ErrMissingId: decoding comes before validation.
TEST(AgentConfig, DecodingErrorsNameTheKey) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {{}, R"({"debug": "maybe"})", R"(cannot decode 'debug': "maybe" is not a boolean)"},
      {{{"GENERIC_DEBUG", "maybe"}}, "", R"(cannot decode 'debug': "maybe" is not a boolean)"},
      {{}, R"({"id": ["a", "b"]})", "cannot decode 'id': expected text, got a list"},
      {{}, R"({"token": {"a": 1}})", "cannot decode 'token': expected text, got a map"},
      {{}, R"({"debug": [true]})", "cannot decode 'debug': expected a boolean, got a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Harness h;
    ASSERT_FALSE(h.Load({}, c.env, c.file));
    auto cfg = h.configurator.AgentConfig();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
}

// Single values are converted rather than refused: the number 42 becomes the text "42", true
// becomes "true", and the number 1 counts as a true boolean. Lists and maps are errors, as the
// test above shows.
TEST(AgentConfig, ScalarsOfOtherKindsDecodeAsText) {
  Harness h;
  ASSERT_FALSE(h.Load({}, {}, R"({"id": 42, "token": 1.5, "controller-id": true, "debug": 1})"));
  auto cfg = h.configurator.AgentConfig();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Id, "42");
  EXPECT_EQ(cfg->Token, "1.5");
  EXPECT_EQ(cfg->ControllerId, "true");
  EXPECT_TRUE(cfg->Debug);
}

// One file per extension, each naming its own extension as the id.
const std::vector<std::pair<std::string, std::string>>& FilesByExtension() {
  // The order is significant: it is the search order that
  // ExtensionSearchOrderIgnoresTheGivenExtension expects, so a new format must be inserted at its
  // place in the search.
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"json", R"({"id": "json"})"},  {"toml", "id = \"toml\"\n"},      {"yaml", "id: yaml\n"},
      {"yml", "id: yml\n"},           {"properties", "id=properties\n"}, {"props", "id=props\n"},
      {"prop", "id=prop\n"},          {"hcl", "id = \"hcl\"\n"},         {"dotenv", "ID=dotenv\n"},
      {"env", "ID=env\n"},            {"ini", "id = ini\n"},
  };
  return files;
}

TEST(LoadConfigFile, ExtensionSearchOrderIgnoresTheGivenExtension) {
  Harness h;
  ASSERT_FALSE(h.Load({"--token", "t"}));
  for (const auto& [ext, content] : FilesByExtension()) h.dir.Write("agent." + ext, content);
  // This is the very file the path names, but its extension is not searched for; reading it would
  // give the id "txt".
  h.dir.Write("agent.txt", "id = txt\n");

  // The path under test is relative, so the working directory has to be the one holding the files.
  support::ScopedCwd cwd(h.dir.path());
  for (const auto& [ext, _] : FilesByExtension()) {
    SCOPED_TRACE(ext);
    // A new configurator for each pass, so that an id read from the previous file cannot satisfy
    // the check.
    Configurator c = NewConfigurator();
    c.Settings().SetDefault("type", "mqtt.generic");
    ASSERT_FALSE(c.LoadConfigFile("./agent.txt"));
    std::string id;
    ASSERT_FALSE(c.Settings().Decode({{"id", &id}}));
    EXPECT_EQ(id, ext);
    // Removing the file that just won lets the next extension win: json on the first pass, toml on
    // the second, and so on down to ini.
    std::filesystem::remove(h.dir.path() + "/agent." + ext);
  }
  Configurator c = NewConfigurator();
  c.Settings().SetDefault("type", "mqtt.generic");
  // Now agent.txt alone is left, and it still counts as not found.
  auto err = c.LoadConfigFile("./agent.txt");
  EXPECT_EQ(err.Message(), "Config File \"agent\" Not Found in [\"" + std::filesystem::current_path().string() + "\"]");
}

// The directory holds no config files, so each path ends in an error whose text reveals the name
// and location derived from it.
TEST(LoadConfigFile, NameAndLocationFromThePath) {
  support::GenericEnv env;
  support::TempDir dir;
  const std::string d = dir.path();
  env.Set("AGENTCFG_TEST_DIR", d);
  // Needed for the row with the unclosed "${": that text is not expanded, so it stays in the path
  // as a directory below the working directory.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string path;
    std::string want;
  };
  // A bare name gives no location at all, hence the empty brackets. A path without a usable name,
  // such as one ending in "/" or "/.env", falls back to "config", and "a.b.b" searches for "a",
  // not "a.b". Directories are normalised, so "/sub/.." disappears, and quotes and tabs are
  // escaped in the message.
  const Case cases[] = {
      {"agent.yaml", R"(Config File "agent" Not Found in [])"},
      {"agent", R"(Config File "agent" Not Found in [])"},
      {d + "/", "Config File \"config\" Not Found in [\"" + d + "\"]"},
      {d + "/agent.json", "Config File \"agent\" Not Found in [\"" + d + "\"]"},
      {d + "/a.b.b", "Config File \"a\" Not Found in [\"" + d + "\"]"},
      {d + "/.env", "Config File \"config\" Not Found in [\"" + d + "\"]"},
      {d + "/sub/../agent.json", "Config File \"agent\" Not Found in [\"" + d + "\"]"},
      {d + "/we\"ird\tname.json", "Config File \"we\\\"ird\\tname\" Not Found in [\"" + d + "\"]"},
      {"$AGENTCFG_TEST_DIR/agent.json", "Config File \"agent\" Not Found in [\"" + d + "\"]"},
      {"${AGENTCFG_TEST_DIR}/x/agent.json", "Config File \"agent\" Not Found in [\"" + d + "/x\"]"},
      // The variable's name is letters, digits and underscores only.
      {"$AGENTCFG_TEST_DIR.d/agent.json", "Config File \"agent\" Not Found in [\"" + d + ".d\"]"},
      {"${AGENTCFG_TEST_DIR}.d/agent.json", "Config File \"agent\" Not Found in [\"" + d + ".d\"]"},
      {"$AGENTCFG_TEST_DIR-2/agent.json", "Config File \"agent\" Not Found in [\"" + d + "-2\"]"},
      {"${AGENTCFG_TEST_DIR/agent.json", "Config File \"agent\" Not Found in [\"" + cwd + "/${AGENTCFG_TEST_DIR\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Configurator conf = NewConfigurator();
    conf.Settings().SetDefault("type", "mqtt.generic");
    EXPECT_EQ(conf.LoadConfigFile(c.path).Message(), c.want);
  }

  // Several locations: each quoted on its own.
  Loader loader;
  // The loader is used directly because the paths above yield one location at most; here two are
  // listed, separated by a space, with the inner quotes escaped.
  loader.SetConfigName("agent");
  loader.AddConfigPath(d + "/a");
  loader.AddConfigPath(d + "/b \"c\"");
  EXPECT_EQ(loader.ReadInConfig().Message(),
            "Config File \"agent\" Not Found in [\"" + d + "/a\" \"" + d + "/b \\\"c\\\"\"]");
}

TEST(LoadConfigFile, TrailingSlashReadsConfigAndDirectoriesAreSkipped) {
  support::TempDir dir;
  dir.Write("config.toml", "id = \"from-config\"\n");
  // A directory named config.json comes earlier in the search order than config.toml, so the id
  // below is read only if the search passes over it.
  std::filesystem::create_directory(dir.path() + "/config.json");
  Configurator c = NewConfigurator();
  c.Settings().SetDefault("type", "mqtt.generic");
  ASSERT_FALSE(c.LoadConfigFile(dir.path() + "/"));
  EXPECT_EQ(c.Settings().GetString("id"), "from-config");

  // With no other candidate, a directory of the right name must give the "Not Found" error, not a
  // read error.
  std::filesystem::create_directory(dir.path() + "/only.json");
  Configurator d = NewConfigurator();
  d.Settings().SetDefault("type", "mqtt.generic");
  EXPECT_EQ(d.LoadConfigFile(dir.path() + "/only.json").Message(),
            "Config File \"only\" Not Found in [\"" + dir.path() + "\"]");
}

// The type named in the file must equal the type in effect before loading. A file that names none
// is accepted, provided some type was already set.
TEST(LoadConfigFile, AgentTypeChecks) {
  {
    Harness h;
    EXPECT_EQ(h.Load({}, {}, R"({"type": "other.type"})").Message(),
              "other.type is the wrong agent type. The agent type must be: mqtt.generic");
  }
  {
    Harness h;
    EXPECT_FALSE(h.Load({}, {}, R"({"type": "mqtt.generic", "id": "a"})"));
    // The second load on this harness overwrites agent.json, this time without a type.
    EXPECT_FALSE(h.Load({}, {}, R"({"id": "a"})"));
  }
  {
    Harness h(/*type_default=*/false);
    // The file is not at fault here: with no default and no variable there is no type to compare
    // with, and loading fails.
    EXPECT_EQ(h.Load({}, {}, R"({"id": "a"})").Message(), "you must specify a default agent type");
  }
  {
    // The type in effect before the file may come from the environment.
    Harness h(/*type_default=*/false);
    EXPECT_FALSE(h.Load({}, {{"GENERIC_TYPE", "custom"}}, R"({"type": "custom"})"));
  }
}

}  // namespace
}  // namespace agentconfig
