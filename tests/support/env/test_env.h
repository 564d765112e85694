#pragma once
// Test helpers: a private environment for GENERIC_* variables, a temporary directory, and a
// working-directory switch, each restoring what it changed.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace support {

// Removes every GENERIC_* variable for the test's lifetime and restores them afterwards; Set()
// adds variables that are removed again at the end.
class GenericEnv {
 public:
  GenericEnv() {
    for (char** e = environ; e && *e; ++e) {
      std::string entry = *e;
      if (!entry.starts_with("GENERIC_")) continue;
      auto eq = entry.find('=');
      saved_[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    for (const auto& [k, _] : saved_) ::unsetenv(k.c_str());
  }
  ~GenericEnv() {
    for (const auto& k : set_) ::unsetenv(k.c_str());
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  GenericEnv(const GenericEnv&) = delete;
  GenericEnv& operator=(const GenericEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }

 private:
  std::map<std::string, std::string> saved_;
  std::vector<std::string> set_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agentcfg-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }

 private:
  std::filesystem::path old_;
};


// True when `text` has the shape: '#' in `shape` stands for any digit, every other character for
// itself.
inline bool MatchesShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (shape[i] == '#' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
  }
  return true;
}

// The "yyyy/mm/dd hh:mm:ss " prefix of start-up failures.
inline constexpr std::string_view kStopStamp = "####/##/## ##:##:## ";

// `err` is one stamped line; returns the message after the stamp, or "<not stamped>".
inline std::string StampedMessage(const std::string& err) {
  if (err.size() < kStopStamp.size() || !MatchesShape(std::string_view(err).substr(0, kStopStamp.size()), kStopStamp)) {
    return "<not stamped>";
  }
  return err.substr(kStopStamp.size());
}

}  // namespace support
