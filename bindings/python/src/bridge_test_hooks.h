// Test builds only: private probes that run made-up work through the same bridge as the request
// methods (bridge.h), so the tests can reach what real requests cannot (a defect inside awaitable
// work, work abandoned at an exact wait) without a provider.
#pragma once

#ifdef SORVANE_BINDING_TEST_HOOKS

#include "binding.h"

namespace sorvane::py {

// Adds the probes to the module (not to `__all__`): `_probe_block(outcome, delay, text)`,
// `_probe_async(outcome, delay, text)`, `_probe_counts()`, `_loop_bridge_fd(loop)` and
// `_probe_unheard(text)`. Interpreter lock held; returns false with a Python error set.
bool add_bridge_test_hooks(PyObject* module);

}  // namespace sorvane::py

#endif  // SORVANE_BINDING_TEST_HOOKS
