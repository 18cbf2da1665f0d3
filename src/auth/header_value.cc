/*
 * Refuses a value at its first unsendable byte; an empty value passes.
 */
#include "auth/header_value.h"

namespace sorvane::auth {

bool header_value_is_sendable(std::string_view value) {
  for (char ch : value) {
    // Plain char may be signed: uncast, bytes from 0x80 up would compare as negative and be
    // refused.
    auto b = static_cast<unsigned char>(ch);
    if ((b <= 0x08) || (b >= 0x0A && b <= 0x1F) || b == 0x7F) return false;
  }
  return true;
}

}  // namespace sorvane::auth
