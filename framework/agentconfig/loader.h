#pragma once
// The layered settings loader. For each key, highest first: an option actually given on the
// command line, an environment variable, the configuration file, the loader default, the
// option's own default. Keys are matched without regard to letter case.

#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/agentconfig/options.h"
#include "framework/utils/error.h"

namespace agentconfig {

// Configuration files beyond this size are refused rather than parsed.
inline constexpr size_t kMaxConfigFileSize = 1024 * 1024;

// File extensions in the order in which the configuration file is looked for.
const std::vector<std::string>& SupportedExtensions();

class Loader {
 public:
  Loader() = default;

  void SetDefault(std::string_view key, Value value);
  // The loader default of `key` alone, ignoring every other source.
  std::optional<Value> DefaultOf(std::string_view key) const;
  // Environment variables are named PREFIX_KEY, all upper case, the key otherwise unchanged; the
  // name with each hyphen turned into an underscore is read when that one is unset or empty.
  void SetEnvPrefix(std::string_view prefix);
  // Every read of a key also consults the environment.
  void AutomaticEnv();
  // Binds every declared option under its own name (a snapshot of the parsed values).
  void BindOptions(const OptionSet& options);

  // The file's base name without extension; "config" until changed.
  void SetConfigName(std::string name);
  const std::string& ConfigName() const { return config_name_; }
  // Adds a search location for the configuration file, made absolute against the working
  // directory; a leading $NAME or ${NAME} (letters, digits, underscores) is replaced by that
  // environment variable.
  void AddConfigPath(std::string_view dir);
  const std::vector<std::string>& ConfigPaths() const { return config_paths_; }
  // Looks for ConfigName() with each supported extension in each search location and reads the
  // first regular file found. The previous file layer is replaced only on success.
  utils::Error ReadInConfig();
  // Replaces the file layer with the top-level members of `object` (keys lower-cased).
  void SetConfig(const Value& object);
  // The path of the file ReadInConfig read; empty before.
  const std::string& ConfigFileUsed() const { return config_file_used_; }
  // Keys of the file layer (lower case, sorted) that are neither a bound option, nor a default,
  // nor among `known` (lower case).
  std::vector<std::string> UnknownFileKeys(std::span<const std::string> known) const;

  // The value in effect for `key`, or nothing when no source has it.
  std::optional<Value> Get(std::string_view key) const;
  // Lenient readers for single keys: a value of another kind reads as "" or false.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  // Keys that have an option, a default or a file entry (lower case, sorted).
  std::vector<std::string> AllKeys() const;

  // Decodes keys into record fields. Only keys among AllKeys() are decoded; a field whose key has
  // no value keeps what it held. Text fields take text, numbers and booleans; boolean fields take
  // booleans, numbers and the texts 1/t/true/0/f/false (any common case) or the empty text.
  // Anything else fails with an error naming the key.
  struct Target {
    std::string_view key;
    std::variant<std::string*, bool*> field;
  };
  utils::Error Decode(std::initializer_list<Target> targets) const;

 private:
  struct BoundOption {
    bool given = false;
    Value value;
  };
  std::optional<Value> FromEnv(const std::string& key) const;

  std::map<std::string, Value, std::less<>> defaults_;
  std::map<std::string, Value, std::less<>> file_;
  std::map<std::string, BoundOption, std::less<>> options_;
  std::string env_prefix_;
  bool automatic_env_ = false;
  std::string config_name_ = "config";
  std::vector<std::string> config_paths_;
  std::string config_file_used_;
};

// The conversions Decode applies; errors name the key.
utils::Result<std::string> ToText(std::string_view key, const Value& v);
utils::Result<bool> ToBool(std::string_view key, const Value& v);

}  // namespace agentconfig
