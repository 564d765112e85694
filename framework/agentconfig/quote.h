#pragma once
#include <string>
#include <string_view>

namespace agentconfig {

// `s` in double quotes with control characters, quotes, backslashes and invalid UTF-8 escaped
// (\n, \t, \", \\, \xNN, \uNNNN): the form in which messages quote names and paths.
std::string Quote(std::string_view s);

// Quote of at most the first `max` bytes, with "..." after the closing quote when cut: for
// file content in one-line messages.
std::string QuoteCut(std::string_view s, size_t max = 64);

// The same escapes without the surrounding quotes, and with quotes and backslashes left as they
// are: for library messages that echo raw input.
std::string EscapeUnprintable(std::string_view s);

}  // namespace agentconfig
