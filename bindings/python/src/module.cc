#include <Python.h>

namespace {

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString("0.6.0"); }

PyMethodDef kMethods[] = {{"version", version, METH_NOARGS, "version()\n--\n\n"}, {nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot kSlots[] = {{0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_sorvane", "", 0, kMethods, kSlots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__sorvane(void) { return PyModuleDef_Init(&kModule); }
