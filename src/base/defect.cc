/*
 * Keeps the throw out of line, so SORVANE_ASSERT expands to a call.
 */
#include "base/defect.h"

namespace sorvane {

void raise_defect(std::string_view text) { throw Defect(text); }

}  // namespace sorvane
