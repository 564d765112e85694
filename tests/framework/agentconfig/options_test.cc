/*
 * Checks how command-line arguments turn into option values. Cases start from a fresh OptionSet
 * filled by BaseArguments, hand it a list of arguments and look at the returned error, the values
 * and the usage text. Parse returns an error that tests false on success, so ASSERT_FALSE means
 * the arguments were accepted. A new set per case keeps what one Parse stored out of the next.
 */
#include "framework/agentconfig/options.h"

#include <gtest/gtest.h>

#include "framework/agentconfig/configurator.h"

namespace agentconfig {
namespace {

OptionSet Base() {
  OptionSet o;
  BaseArguments(o);
  return o;
}

TEST(Options, ParsesLongOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string id;
    // Given is tracked apart from the value: --id= and an empty argument list both yield an empty
    // string, but only the first counts as given.
    bool id_given;
    bool debug;
    bool debug_given;
  };
  // The value starts after the first equals sign, so --id=a=b gives a=b. The last of several equal
  // options wins, stray words are skipped, and a bare -- ends the options, leaving the --id behind
  // it unread.
  const Case cases[] = {
      {{"--id", "a"}, "a", true, false, false},
      {{"--id=a"}, "a", true, false, false},
      {{"--id=a=b"}, "a=b", true, false, false},
      {{"--id="}, "", true, false, false},
      {{"--id", ""}, "", true, false, false},
      {{"--id", "a", "--id", "b"}, "b", true, false, false},
      {{"--debug"}, "", false, true, true},
      {{"--debug=true"}, "", false, true, true},
      {{"--debug=false"}, "", false, false, true},
      {{"--debug=1"}, "", false, true, true},
      {{"--debug=T"}, "", false, true, true},
      {{"--debug=True"}, "", false, true, true},
      {{"--debug=0"}, "", false, false, true},
      {{"--debug=f"}, "", false, false, true},
      {{"--debug=FALSE"}, "", false, false, true},
      {{"--debug", "--debug=false"}, "", false, false, true},
      {{"--debug", "false"}, "", false, true, true},  // a boolean takes no separate value
      {{"stray", "--id", "a", "more"}, "a", true, false, false},
      {{"--", "--id", "a"}, "", false, false, false},
      {{}, "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    OptionSet o = Base();
    ASSERT_FALSE(o.Parse(c.args));
    EXPECT_EQ(o.ValueOf("id"), Value(c.id));
    EXPECT_EQ(o.Given("id"), c.id_given);
    EXPECT_EQ(o.ValueOf("debug"), Value(c.debug));
    EXPECT_EQ(o.Given("debug"), c.debug_given);
  }
}

TEST(Options, RejectsMalformedAndUndeclared) {
  // Long names must match in full and in case, so neither --i nor --ID stands for --id, and --id
  // alone fails for want of a value.
  const std::vector<std::vector<std::string>> cases = {
      {"--nope"}, {"-i", "a"}, {"--ID", "a"}, {"--id"}, {"--debug=maybe"}, {"--i", "a"}, {"-id"},
      // Booleans take the spellings of the environment and the file, nothing else.
      {"--debug=yes"}, {"--debug=2"}, {"--debug="}, {"--debug=on"}, {"--debug= true"}, {"--version=no"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    OptionSet o = Base();
    auto err = o.Parse(args);
    ASSERT_TRUE(err);
    EXPECT_FALSE(utils::Is(err, ErrHelp()));
    EXPECT_FALSE(err.Message().empty());
  }
  for (const char* help : {"-h", "--help"}) {
    OptionSet o = Base();
    // A help request also comes back as an error, even after valid options, and callers tell it
    // from a failure by comparing with ErrHelp.
    EXPECT_EQ(o.Parse(std::vector<std::string>{"--id", "a", help}), ErrHelp());
  }
}

TEST(Options, UsageListsHelpTextsAndLoaderDefaults) {
  OptionSet o = Base();
  // The lookup supplies a default for gateway only; Usage appends it in quotes after that option's
  // help text.
  auto usage = o.Usage("mqtt-agent", [](std::string_view key) -> std::optional<std::string> {
    if (key == "gateway") return "127.0.0.1:9090";
    return std::nullopt;
  });
  EXPECT_TRUE(usage.starts_with("Usage of mqtt-agent:\n")) << usage;
  for (const auto& spec : o.Declared()) {
    EXPECT_NE(usage.find("--" + spec.name), std::string::npos) << spec.name;
    EXPECT_NE(usage.find(spec.help), std::string::npos) << spec.help;
  }
  EXPECT_NE(usage.find("gateway address and port (e.g. 127.0.0.1:9090) (default \"127.0.0.1:9090\")\n"),
            std::string::npos)
      << usage;
  EXPECT_NE(usage.find("--token string"), std::string::npos);
  EXPECT_EQ(usage.find("--debug string"), std::string::npos);
}

}  // namespace
}  // namespace agentconfig
