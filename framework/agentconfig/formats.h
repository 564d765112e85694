#pragma once
// Readers of the configuration file formats. Each returns the file's top level as a JSON object;
// nested tables, sections and blocks become nested objects. Errors are single-line texts.

#include <string_view>

#include "framework/agentconfig/options.h"
#include "framework/utils/error.h"

namespace agentconfig {

// `ext` is one of SupportedExtensions() (without the dot).
utils::Result<Value> ParseConfig(std::string_view ext, std::string_view content);

utils::Result<Value> ParseJSON(std::string_view content);
utils::Result<Value> ParseTOML(std::string_view content);
utils::Result<Value> ParseYAML(std::string_view content);
// Keys before the first [section] are top-level; each section becomes an object of its keys.
// A value wrapped in one pair of matching quotes loses them.
utils::Result<Value> ParseINI(std::string_view content);
// Java-style properties: key, then '=', ':' or blanks, then the value; '#' and '!' comment lines;
// backslash escapes and line continuations. Values are texts.
utils::Result<Value> ParseProperties(std::string_view content);
// KEY=value lines, optional "export", '#' comments, single quotes (literal) and double quotes
// (escapes, may span lines). Values are texts.
utils::Result<Value> ParseDotenv(std::string_view content);
// Attributes (key = value), blocks (name ["label"...] { ... }), lists, objects, strings with
// escapes, heredocs, numbers and booleans; comments '#', '//' and '/* */'.
utils::Result<Value> ParseHCL(std::string_view content);

// Deepest nesting of lists, maps and blocks the readers accept.
inline constexpr int kMaxNesting = 100;

}  // namespace agentconfig
