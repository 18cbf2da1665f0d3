// Invariants that no input can break. A failed one is a defect: it throws Defect,
// which only the Python binding catches (and turns into its panic exception).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace sorvane {

class Defect : public std::logic_error {
 public:
  explicit Defect(std::string_view text) : std::logic_error(std::string(text)) {}
};

[[noreturn]] void raise_defect(std::string_view text);

}  // namespace sorvane

#define SORVANE_ASSERT(cond, text)                 \
  do {                                             \
    if (!(cond)) ::sorvane::raise_defect(text);    \
  } while (0)
