/*
 * Reads a whole file in blocks through the system calls, turning each failure into an error that
 * names the path.
 */
#include "framework/utils/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace utils {

Result<std::string> ReadFile(const std::string& path, size_t max_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each block, so exactly max_size bytes pass and the excess held is at most one
    // buffer.
    if (data.size() > max_size) {
      ::close(fd);
      return Fail(Errorf("{}: file too large (more than {} bytes)", path, max_size));
    }
  }
  ::close(fd);
  return data;
}

}  // namespace utils
