/*
 * Reads a file in steps of up to 16 KiB until read() reports its end, so the size limit applies to
 * the bytes actually read, not to a size asked for beforehand.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sorvane {

Result<std::string, FileReadError> read_whole_file(const std::string& path, const FileReadLimits& limits) {
  using Kind = FileReadError::Kind;
  const int flags = O_RDONLY | O_CLOEXEC | (limits.regular_only ? O_NONBLOCK | O_NOCTTY : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return err(FileReadError{Kind::Open, errno});
  if (limits.regular_only) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return err(FileReadError{Kind::NotRegular});
    }
  }
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so it is saved first.
      const int code = errno;
      ::close(fd);
      return err(FileReadError{Kind::Read, code});
    }
    if (n == 0) break;
    // The subtraction cannot wrap, since text never exceeds max_bytes. With a limit of 10 and 8
    // bytes held, 2 more pass and 3 fail.
    if (static_cast<std::size_t>(n) > limits.max_bytes - text.size()) {
      ::close(fd);
      return err(FileReadError{Kind::TooLarge});
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace sorvane
