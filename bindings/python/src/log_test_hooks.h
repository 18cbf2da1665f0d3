// Test builds only: a private log sink the Python tests can read, so that they can check what the
// library's log events carry (the module installs no sink of its own otherwise).
#pragma once

#ifdef SORVANE_BINDING_TEST_HOOKS

#include "binding.h"

namespace sorvane::py {

// Adds `_log_capture(on)` (installs a sink that records every event from then on, dropping what
// was recorded, or removes it) and `_log_events()` (the recorded events, oldest first, as
// `(target, level, message, [(name, value), ...])` with level "INFO" or "WARN").
bool add_log_test_hooks(PyObject* module);

}  // namespace sorvane::py

#endif  // SORVANE_BINDING_TEST_HOOKS
