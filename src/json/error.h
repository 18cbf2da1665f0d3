// The error of every JSON read: a message and, when the failure was met in JSON text,
// the line (from 1) and column (bytes of that line consumed) at which it was noticed.
#pragma once

#include <cstddef>
#include <string>

namespace sorvane::json {

struct Error {
  std::string message;
  std::size_t line = 0;  // 0: the failure has no position (read from a value)
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string to_string() const;
};

}  // namespace sorvane::json
