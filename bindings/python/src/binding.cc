#include "binding.h"

#include <bit>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fork_safe_mutex.h"
#include "base/no_destructor.h"
#include "base/text_buffer.h"
#include "base/utf8.h"

namespace sorvane::py {
namespace {

thread_local int t_gil_count = 0;

// Both live for the whole process and are never destroyed: runtime threads may still queue into
// them while static destructors run at exit. A runtime thread may be queueing when the process forks.
NoDestructor<ForkSafeMutex> g_pending_mutex;
NoDestructor<std::vector<PyObject*>> g_pending GUARDED_BY(*g_pending_mutex);
std::atomic<bool> g_any_pending{false};

PyObjectCell g_native_error;
PyObjectCell g_panic;

constexpr const char* kNativeErrorDoc =
    "Raised by the native layer with a wire-format JSON message; the Python wrapper translates it into typed "
    "exceptions.";

constexpr const char* kPanicDoc =
    "A defect in the native layer (an internal invariant failed). It derives from BaseException, not from "
    "Exception, so ordinary error handlers do not swallow it.";

PyObject* decode_lossy(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// One-parameter argument check over positional values and (name, value) keyword pairs.
template <class KeywordAt>
PyObject* one_argument(const char* call, const char* param, Py_ssize_t nargs, PyObject* const* positional,
                       Py_ssize_t nkw, KeywordAt&& keyword_at) {
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "%s takes 1 positional arguments but %zd %s given", call, nargs,
                 nargs == 1 ? "was" : "were");
    return nullptr;
  }
  PyObject* found = nargs == 1 ? positional[0] : nullptr;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    auto [name, value] = keyword_at(i);
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, param) == 0) {
      if (found) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", call, param);
        return nullptr;
      }
      found = value;
    } else {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", call, name);
      return nullptr;
    }
  }
  if (!found) {
    PyErr_Format(PyExc_TypeError, "%s missing 1 required positional argument: '%s'", call, param);
    return nullptr;
  }
  return found;
}

}  // namespace

// ---- interpreter lock bookkeeping ----

int& gil_count() { return t_gil_count; }

void release_later(PyObject* obj) {
  if (!obj) return;
  if (t_gil_count > 0) {
    Py_DECREF(obj);
    return;
  }
  MutexLock lock(*g_pending_mutex);
  g_pending->push_back(obj);
  g_any_pending.store(true, std::memory_order_release);
}

void apply_pending_releases() {
  if (!g_any_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> drop;
  {
    MutexLock lock(*g_pending_mutex);
    drop.swap(*g_pending);
    g_any_pending.store(false, std::memory_order_release);
  }
  for (PyObject* obj : drop) Py_DECREF(obj);
}

GilEntry::GilEntry() {
  ++t_gil_count;
  apply_pending_releases();
}

GilEntry::~GilEntry() { --t_gil_count; }

// ---- exceptions ----

PyObject* native_error_type() {
  PyObject* type = g_native_error.get_or_init([] {
    return PyErr_NewExceptionWithDoc("_sorvane.SorvaneNativeError", kNativeErrorDoc, PyExc_Exception, nullptr);
  });
  if (!type) {
    PyErr_Clear();
    raise_defect("Failed to initialize new exception type.");
  }
  return type;
}

PyObject* panic_type() {
  return g_panic.get_or_init([] {
    return PyErr_NewExceptionWithDoc("_sorvane.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
  });
}

bool native_error_arguments(PendingNativeError error, PyObject** type, PyObject** value) {
  PyObject* t = native_error_type();
  PyObject* v = decode_lossy(error.text);
  if (!v) return false;
  Py_INCREF(t);
  *type = t;
  *value = v;
  return true;
}

void raise_native_error(PendingNativeError error) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  if (!native_error_arguments(std::move(error), &type, &value)) return;
  PyErr_SetObject(type, value);
  Py_DECREF(type);
  Py_DECREF(value);
}

void raise_panic(std::string_view message) noexcept {
  PyObject* type = panic_type();
  if (!type) return;  // creating the type failed; its error is set
  PyObject* value = decode_lossy(message);
  if (!value) return;
  PyErr_SetObject(type, value);
  Py_DECREF(value);
}

// ---- arguments ----

PyObject* one_argument_fast(const char* call, const char* param, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  return one_argument(call, param, nargs, args, nkw, [&](Py_ssize_t i) {
    return std::pair<PyObject*, PyObject*>(PyTuple_GetItem(kwnames, i), args[nargs + i]);
  });
}

PyObject* one_argument_tuple(const char* call, const char* param, PyObject* args, PyObject* kwargs) {
  Py_ssize_t nargs = PyTuple_Size(args);
  if (nargs < 0) return nullptr;
  PyObject* first = nargs > 0 ? PyTuple_GetItem(args, 0) : nullptr;
  std::vector<std::pair<PyObject*, PyObject*>> keywords;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.emplace_back(key, value);
  }
  return one_argument(call, param, nargs, &first, static_cast<Py_ssize_t>(keywords.size()),
                      [&](Py_ssize_t i) { return keywords[static_cast<std::size_t>(i)]; });
}

bool str_argument(const char* param, PyObject* value, std::string_view* out) {
  if (!PyUnicode_Check(value)) {
    PyObject* name = PyType_GetName(Py_TYPE(value));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to 'str'", param, name);
    Py_DECREF(name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) {
    // A str holding a lone surrogate has no UTF-8 form.
    PyObject* type;
    PyObject* cause;
    PyObject* traceback;
    PyErr_Fetch(&type, &cause, &traceback);
    PyObject* text = cause ? PyObject_Str(cause) : nullptr;
    if (text) {
      PyErr_Format(PyExc_TypeError, "argument '%s': %U", param, text);
      Py_DECREF(text);
    } else {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument '%s': the str has no UTF-8 form", param);
    }
    Py_XDECREF(type);
    Py_XDECREF(cause);
    Py_XDECREF(traceback);
    return false;
  }
  *out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// ---- values ----

namespace {

// A long text beyond ASCII becomes its str in a block of its exact size. Python's UTF-8 decoder
// takes room for as many characters as the text has bytes, widens it at the first character
// beyond Latin-1 and shrinks it at the end: a block whose size the C allocator has not seen freed
// before, so it maps one afresh for every long reply and the kernel faults it in page by page.
// Its UTF-16 decoder takes room for as many characters as there are code units, which is exact
// but for surrogate pairs: the text goes to it as UTF-16, converted here (in this thread's
// buffer, kept while it is not large), which also costs less than the UTF-8 decoder on its own.
// None when the text is short, ASCII (Python's UTF-8 decoder sizes that exactly), not UTF-8
// (Python's UTF-8 decoder reports it), or so long that the buffer would outweigh what the UTF-8
// decoder takes too many.
PyObject* long_text_to_py(std::string_view text, bool& made) {
  constexpr std::size_t kLong = std::size_t{32} << 10;  // shorter: Python's blocks stay small
  constexpr std::size_t kLongest = std::size_t{1} << 20;
  constexpr std::size_t kKept = std::size_t{512} << 10;  // code units a thread keeps room for
  made = false;
  if (text.size() < kLong || text.size() > kLongest || ascii_prefix(text) == text.size()) return nullptr;
  thread_local std::unique_ptr<char16_t[]> room;
  thread_local std::size_t room_size = 0;
  if (room_size < text.size()) {
    room.reset();
    room = std::make_unique_for_overwrite<char16_t[]>(text.size());
    room_size = text.size();
  }
  const std::size_t n = utf8_to_utf16(text, room.get());
  PyObject* out = nullptr;
  if (n <= text.size()) {
    int order = std::endian::native == std::endian::little ? -1 : 1;
    out = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(room.get()), static_cast<Py_ssize_t>(n * 2), nullptr,
                                &order);
    made = true;
  }
  if (room_size > kKept) {
    room.reset();
    room_size = 0;
  }
  return out;
}

}  // namespace

PyObject* text_to_py(std::string text) {
  bool made;
  PyObject* out = long_text_to_py(text, made);
  if (!made) out = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  give_back_text_buffer(std::move(text));  // its room serves this thread's next long text
  return out;
}

PyObject* optional_text_to_py(std::optional<std::string> text) {
  if (!text) Py_RETURN_NONE;
  return text_to_py(std::move(*text));
}

PyObject* stream_to_py(std::shared_ptr<SharedStream> stream) { return chat_stream_into_py(std::move(stream)); }

// ---- module members ----

bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return false;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return false;
    }
  }
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    Py_DECREF(all);
    return false;
  }
  PyObject* text = PyUnicode_FromString(name);
  int appended = text ? PyList_Append(all, text) : -1;
  Py_XDECREF(text);
  Py_DECREF(all);
  if (appended < 0) return false;
  return PyObject_SetAttrString(module, name, value) == 0;
}

}  // namespace sorvane::py
