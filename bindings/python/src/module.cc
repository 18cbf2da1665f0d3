// The extension module `_sorvane`: multi-phase initialisation whose execution step adds `version`,
// `Client`, `ChatStream` and `SorvaneNativeError`, in that order, each also listed in `__all__`.
#include "binding.h"
#include "bridge_test_hooks.h"
#include "exit_gate.h"
#include "log_test_hooks.h"
#include "unlocked_wait.h"

namespace sorvane::py {
namespace {

#ifndef SORVANE_VERSION
#error "SORVANE_VERSION (the project's version) comes from CMakeLists.txt"
#endif

PyObject* version(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [] { return PyUnicode_FromString(SORVANE_VERSION); });
}

PyMethodDef kVersion = {"version", version, METH_NOARGS,
                        "version()\n--\n\n"};

constexpr const char* kModuleDoc = "";

#ifdef SORVANE_BINDING_TEST_HOOKS
// Test builds only: raises a defect with the given text, so tests can see how defects reach Python.
PyObject* raise_defect_for_test(PyObject*, PyObject* arg) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::string_view text;
    if (!str_argument("text", arg, &text)) return nullptr;
    // The lambda has no return after this call, so it relies on raise_defect not returning.
    raise_defect(text);
  });
}

PyMethodDef kRaiseDefect = {"_raise_defect", raise_defect_for_test, METH_O, "_raise_defect(text)\n--\n\n"};
#endif

// Returns 0, or -1 with a Python error set, stopping at the first step that fails.
int module_exec(PyObject* module) {
  return guarded<int>(-1, [&]() -> int {
    if (!PyModule_Check(module)) {
      PyObject* type_name = PyType_GetName(Py_TYPE(module));
      if (!type_name) return -1;
      // For an int this reads "'int' object cannot be converted to 'module'".
      PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'module'", type_name);
      Py_DECREF(type_name);
      return -1;
    }
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) return -1;
    // The module becomes the function's self and `name` its `__module__`; the function keeps its
    // own reference to the name, so ours can go at once.
    PyObject* fn = PyCFunction_NewEx(&kVersion, module, name);
    Py_DECREF(name);
    if (!fn) return -1;
    bool ok = add_to_module(module, "version", fn);
    Py_DECREF(fn);
    if (!ok) return -1;

    // Neither type is released here, unlike `fn` above: both are used as borrowed references.
    PyObject* client = client_type();
    if (!client || !add_to_module(module, "Client", client)) return -1;
    PyObject* stream = chat_stream_type();
    if (!stream || !add_to_module(module, "ChatStream", stream)) return -1;
    if (!add_to_module(module, "SorvaneNativeError", native_error_type())) return -1;
    // Either step failing fails the import, even though the public names are already on the module
    // by then.
    if (!install_exit_gate() || !remember_main_thread()) return -1;

#ifdef SORVANE_BINDING_TEST_HOOKS
    PyObject* hook = PyCFunction_NewEx(&kRaiseDefect, module, nullptr);
    if (!hook) return -1;
    // Set as a plain attribute rather than through add_to_module, which the public names use.
    int set = PyObject_SetAttrString(module, "_raise_defect", hook);
    Py_DECREF(hook);
    if (set < 0) return -1;
    if (!add_bridge_test_hooks(module)) return -1;
    if (!add_log_test_hooks(module)) return -1;
#endif
    return 0;
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The size of 0 means no per-module state, and multi-phase initialisation requires it not to be
// negative. The method table is null because module_exec adds `version` itself.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_sorvane", kModuleDoc, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace sorvane::py

// Returns the definition, not a module: the import system creates the module from it and then runs
// module_exec. The suffix after `PyInit_` must match the module name `_sorvane`.
PyMODINIT_FUNC PyInit__sorvane(void) { return PyModuleDef_Init(&sorvane::py::kModule); }
