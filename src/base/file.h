// Reading a small file whole, from a blocking thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "base/result.h"

namespace sorvane {

// Why a file could not be read whole.
struct FileReadError {
  enum class Kind : std::uint8_t {
    Open,        // open() failed: `os_error`
    NotRegular,  // not a regular file (or fstat failed), with `FileReadLimits::regular_only`
    Read,        // read() failed: `os_error`
    TooLarge,    // more than `FileReadLimits::max_bytes`
  };
  Kind kind;
  int os_error = 0;
};

struct FileReadLimits {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // Opens without waiting on a FIFO or taking a terminal, and reads nothing but a regular file.
  bool regular_only = false;
};

// The bytes of the file at `path` (a name without NUL bytes). Blocking.
Result<std::string, FileReadError> read_whole_file(const std::string& path, const FileReadLimits& limits = {});

}  // namespace sorvane
