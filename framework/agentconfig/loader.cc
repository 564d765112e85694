/*
 * Keeps settings in separate layers keyed by lower-cased name and settles which one counts only
 * when a key is read. The setup calls fill the option, file and default layers, while the
 * environment is not stored but looked up on each read. ReadInConfig finds and parses one file and
 * passes the resulting object to SetConfig. GetString, GetBool and Decode go through Get and then
 * ToText or ToBool; the first two swallow a failed conversion, Decode reports it. BindOptions
 * copies the option values, so it has to run after OptionSet::Parse to see the command line.
 */
#include "framework/agentconfig/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "framework/agentconfig/formats.h"
#include "framework/agentconfig/quote.h"
#include "framework/utils/files.h"

namespace agentconfig {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale. Keys are stored in the
// maps in this form, and a lookup that skipped it would miss them.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces a leading $NAME or ${NAME} by the variable's value (empty when unset). A name is
// letters, digits and underscores: in "$HOME.d" it is HOME. A '$' that starts no name, or a
// "${" without its closing brace right after the name, is left as it is.
std::string ExpandLeadingVariable(std::string_view in) {
  if (in.empty() || in[0] != '$') return std::string(in);
  const bool braced = in.size() > 1 && in[1] == '{';
  size_t start = braced ? 2 : 1;
  size_t end = start;
  while (end < in.size() && IsNameChar(in[end])) ++end;
  // No name follows the '$', as in "$" or "$/x", so the text stays literal.
  if (end == start) return std::string(in);
  std::string name(in.substr(start, end - start));
  if (braced) {
    // "${HOME" and "${HOME-x}" both end up here and are returned whole, not half expanded.
    if (end >= in.size() || in[end] != '}') return std::string(in);
    ++end;
  }
  // An unset variable vanishes but the rest stays: with X unset, "$X/conf" becomes "/conf", which
  // is already absolute and is not joined to the working directory.
  const char* value = std::getenv(name.c_str());
  std::string out = value ? value : "";
  out += in.substr(end);
  return out;
}

// Expansion comes first because the variable usually decides whether the path is absolute. The
// cleanup works on the text alone and does not resolve symbolic links: in /work, "a/../b/" becomes
// "/work/b". An empty text yields the working directory itself.
std::string MakeAbsolute(std::string_view dir) {
  std::filesystem::path p(ExpandLeadingVariable(dir));
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // When the working directory cannot be determined, the path stays relative.
    if (!ec) p = cwd / p;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// stat follows symbolic links, so a link to a regular file counts. Any stat failure, a refused
// permission included, reads as "no such file".
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}


const char* KindName(const Value& v) {
  if (v.is_array()) return "a list";
  if (v.is_object()) return "a map";
  if (v.is_null()) return "nothing";
  return "a value of another kind";
}

}  // namespace

// The order is part of the behavior: with config.json and config.toml in the same directory, the
// JSON file is the one read.
const std::vector<std::string>& SupportedExtensions() {
  static const std::vector<std::string> exts = {"json", "toml", "yaml", "yml",    "properties", "props",
                                                "prop", "hcl",  "dotenv", "env", "ini"};
  return exts;
}

void Loader::SetDefault(std::string_view key, Value value) { defaults_[Lower(key)] = std::move(value); }

// A default stored as null is returned as a null Value here, whereas Get passes over it.
std::optional<Value> Loader::DefaultOf(std::string_view key) const {
  auto d = defaults_.find(Lower(key));
  if (d == defaults_.end()) return std::nullopt;
  return d->second;
}

void Loader::SetEnvPrefix(std::string_view prefix) { env_prefix_ = Upper(prefix); }

void Loader::AutomaticEnv() { automatic_env_ = true; }

void Loader::BindOptions(const OptionSet& options) {
  for (const auto& spec : options.Declared()) {
    // The option's own default is stored too, with given = false, so that Get can use it as its
    // last resort.
    options_[Lower(spec.name)] = BoundOption{options.Given(spec.name), options.ValueOf(spec.name)};
  }
}

void Loader::SetConfigName(std::string name) { config_name_ = std::move(name); }

void Loader::AddConfigPath(std::string_view dir) {
  std::string abs = MakeAbsolute(dir);
  for (const auto& p : config_paths_) {
    // The comparison is made on the normalized form, so "/etc/x/" after "/etc/x" adds nothing and
    // the earlier position in the search order stands.
    if (p == abs) return;
  }
  config_paths_.push_back(std::move(abs));
}

void Loader::SetConfig(const Value& object) {
  // Clearing comes before the type check: a value that is not an object leaves an empty layer, not
  // the old one.
  file_.clear();
  if (!object.is_object()) return;
  // Names inside nested objects keep their case. Members that differ only in case collapse into
  // one entry, and the one iterated last wins.
  for (const auto& [k, v] : object.items()) file_[Lower(k)] = v;
}

// Directories form the outer loop, so any supported file in an earlier directory beats every file
// in a later one. The first regular file found settles the result: if it cannot be read or parsed,
// the error is returned and the search does not go on.
utils::Error Loader::ReadInConfig() {
  for (const auto& dir : config_paths_) {
    for (const auto& ext : SupportedExtensions()) {
      std::string path = dir == "/" ? "/" : dir + "/";
      path += config_name_ + "." + ext;
      if (!IsRegularFile(path)) continue;
      auto data = utils::ReadFile(path, kMaxConfigFileSize);
      if (!data) return data.error();
      auto parsed = ParseConfig(ext, *data);
      if (!parsed) return utils::Errorf("{}: {}", path, parsed.error().Message());
      // Reached only after a successful parse, which is what keeps the previous layer intact on
      // failure.
      SetConfig(*parsed);
      config_file_used_ = path;
      return {};
    }
  }
  // The locations as a list: each quoted, blank-separated, in brackets.
  std::string locations = "[";
  for (size_t i = 0; i < config_paths_.size(); ++i) {
    if (i) locations += ' ';
    locations += Quote(config_paths_[i]);
  }
  locations += ']';
  return utils::Errorf("Config File {} Not Found in {}", Quote(config_name_), locations);
}

// Expects `key` in lower case or any other case, as it is upper-cased here. With prefix "APP",
// "log-level" is tried as "APP_LOG-LEVEL" and then as "APP_LOG_LEVEL". The result is text in any
// case; ToBool or ToText converts it later.
std::optional<Value> Loader::FromEnv(const std::string& key) const {
  if (!automatic_env_) return std::nullopt;
  std::string name = env_prefix_.empty() ? Upper(key) : env_prefix_ + "_" + Upper(key);
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) {
    // systemd's EnvironmentFile= and most shells refuse a hyphen in a variable name: the same
    // name with underscores counts too, after the hyphenated one.
    if (name.find('-') == std::string::npos) return std::nullopt;
    // This covers the whole name, so hyphens in the prefix turn into underscores as well.
    std::replace(name.begin(), name.end(), '-', '_');
    v = std::getenv(name.c_str());
  }
  if (!v || !*v) return std::nullopt;  // set but empty counts as unset
  return Value(std::string(v));
}

std::optional<Value> Loader::Get(std::string_view key_in) const {
  std::string key = Lower(key_in);
  auto opt = options_.find(key);
  // Only an option that was given wins at this point; its own default must wait until the end, or
  // it would hide every other source.
  if (opt != options_.end() && opt->second.given) return opt->second.value;
  if (auto env = FromEnv(key)) return env;
  // A null in the file counts as absent: with `port: null` in the file and a default of 80, the
  // result is 80.
  if (auto f = file_.find(key); f != file_.end() && !f->second.is_null()) return f->second;
  if (auto d = defaults_.find(key); d != defaults_.end() && !d->second.is_null()) return d->second;
  if (opt != options_.end()) return opt->second.value;
  return std::nullopt;
}

std::string Loader::GetString(std::string_view key) const {
  auto v = Get(key);
  if (!v) return {};
  auto s = ToText(key, *v);
  return s ? *s : std::string();
}

bool Loader::GetBool(std::string_view key) const {
  auto v = Get(key);
  if (!v) return false;
  auto b = ToBool(key, *v);
  return b && *b;
}

std::vector<std::string> Loader::UnknownFileKeys(std::span<const std::string> known) const {
  std::vector<std::string> unknown;
  for (const auto& [k, _] : file_) {
    if (options_.contains(k) || defaults_.contains(k)) continue;
    // An exact comparison against lower-cased file keys, so an entry of `known` with capitals
    // would not match.
    if (std::find(known.begin(), known.end(), k) != known.end()) continue;
    unknown.push_back(k);
  }
  return unknown;
}

// The set drops duplicates across the layers and yields sorted keys, which the binary search in
// Decode relies on. Environment variables are not listed, since a variable's name alone does not
// tell its key.
std::vector<std::string> Loader::AllKeys() const {
  std::set<std::string> keys;
  for (const auto& [k, _] : options_) keys.insert(k);
  for (const auto& [k, _] : defaults_) keys.insert(k);
  for (const auto& [k, _] : file_) keys.insert(k);
  return {keys.begin(), keys.end()};
}

utils::Error Loader::Decode(std::initializer_list<Target> targets) const {
  auto keys = AllKeys();
  for (const auto& t : targets) {
    std::string key = Lower(t.key);
    // A variable in the environment therefore fills a field only if its key also has an option, a
    // default or a file entry.
    if (!std::binary_search(keys.begin(), keys.end(), key)) continue;
    auto v = Get(key);
    if (!v || v->is_null()) continue;
    if (auto* s = std::get_if<std::string*>(&t.field)) {
      auto text = ToText(key, *v);
      // Targets are handled in order and written at once, so on an error the fields before the
      // failing one already hold new values.
      if (!text) return text.error();
      **s = std::move(*text);
    } else {
      auto b = ToBool(key, *v);
      if (!b) return b.error();
      *std::get<bool*>(t.field) = *b;
    }
  }
  return {};
}

// Lists, maps and null are refused, and the message names the kind, not the content.
utils::Result<std::string> ToText(std::string_view key, const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  return utils::Fail(utils::Errorf("cannot decode '{}': expected text, got {}", key, KindName(v)));
}

utils::Result<bool> ToBool(std::string_view key, const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0;
  // Any nonzero number is true, so 0.5 is true as well.
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) {
    static const std::set<std::string, std::less<>> yes = {"1", "t", "T", "true", "TRUE", "True"};
    static const std::set<std::string, std::less<>> no = {"", "0", "f", "F", "false", "FALSE", "False"};
    const auto& s = v.get_ref<const std::string&>();
    if (yes.contains(s)) return true;
    if (no.contains(s)) return false;
    // A long value is cut: the message is one log line.
    return utils::Fail(utils::Errorf("cannot decode '{}': {} is not a boolean", key, QuoteCut(s)));
  }
  return utils::Fail(utils::Errorf("cannot decode '{}': expected a boolean, got {}", key, KindName(v)));
}

}  // namespace agentconfig
