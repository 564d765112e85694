#pragma once
// Whole-file reads with the system's own error text naming the path.

#include <cstddef>
#include <limits>
#include <string>

#include "framework/utils/error.h"

namespace utils {

// Reads `path` with plain reads, so that a directory or an unreadable file fails with its own
// error ("read <path>: Is a directory"), where a stream would read it as empty. A file longer
// than `max_size` fails with "<path>: file too large (more than N bytes)".
Result<std::string> ReadFile(const std::string& path, size_t max_size = std::numeric_limits<size_t>::max());

}  // namespace utils
