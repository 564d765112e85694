#pragma once
// Command-line options: long options only ("--key value" or "--key=value"); a boolean option
// given without a value means true, and "--key=value" takes the spellings a boolean takes in
// the environment: 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False. Arguments that are not options are accepted and ignored.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/utils/error.h"

namespace agentconfig {

// A setting's value as read from any source: text, boolean, number, list or map.
using Value = nlohmann::json;

enum class OptionKind { Text, Bool };

struct OptionSpec {
  std::string name;
  OptionKind kind = OptionKind::Text;
  std::string help;
};

// Returned by OptionSet::Parse when -h or --help was given.
const utils::Error& ErrHelp();

class OptionSet {
 public:
  // Declares an option; its own default is the empty text or false.
  void Text(std::string name, std::string help);
  void Bool(std::string name, std::string help);

  // Parses the arguments after the program name. Fails with ErrHelp() on a help request, or with
  // the parser's message on a malformed or undeclared option. May be called once.
  utils::Error Parse(std::span<const std::string> args);

  const std::vector<OptionSpec>& Declared() const { return specs_; }
  // True when the option appeared on the command line (even with an empty value).
  bool Given(std::string_view name) const;
  // The value given, or the option's own default when it was not given. Null if undeclared.
  Value ValueOf(std::string_view name) const;

  // The option list with help texts; `defaultOf` supplies the loader default shown per option.
  std::string Usage(std::string_view program,
                    const std::function<std::optional<std::string>(std::string_view)>& defaultOf = {}) const;

 private:
  const OptionSpec* Find(std::string_view name, size_t* index) const;

  std::vector<OptionSpec> specs_;
  std::vector<bool> given_;
  std::vector<Value> values_;
};

}  // namespace agentconfig
