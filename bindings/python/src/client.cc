// The Python class `Client`: built from a JSON configuration text; holds the built client.
#include <new>

#include "binding.h"
#include "bridge.h"
#include "client/client.h"
#include "json_client.h"
#include "json_stream.h"

namespace sorvane::py {
namespace {

// Memory layout of a `Client` instance. Python allocates and frees it as raw memory, so no C++
// constructor or destructor runs by itself: `client_new` constructs the `client` member in place
// and `client_dealloc` destroys it. Requests copy the reference, so the client lives on while work
// that uses it is still running.
struct ClientObject {
  PyObject_HEAD
  std::shared_ptr<const Client> client;
};

ClientObject* as_client(PyObject* self) { return reinterpret_cast<ClientObject*>(self); }

// Everything that can fail comes before the allocation, or is the allocation itself. An instance
// released before its member is constructed would reach `client_dealloc`, which destroys the
// member unconditionally.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* arg = one_argument_tuple("Client.__new__()", "config_json", args, kwargs);
    if (!arg) return nullptr;
    std::string_view config_json;
    if (!str_argument("config_json", arg, &config_json)) return nullptr;

    Result<std::shared_ptr<const Client>> built = client_from_config_json(config_json);
    if (!built) {
      // A refused configuration reaches Python as the same exception as a failed request, with the
      // error record as JSON text.
      raise_native_error({serialize_openai_error(built.error())});
      return nullptr;
    }
    std::shared_ptr<const Client> client = std::move(built).value();

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;  // `client` is dropped on the way out
    ClientObject* obj = as_client(self);
    // Placement new, because `alloc` returns memory in which no `shared_ptr` exists yet; a plain
    // assignment would first release whatever the bytes seem to hold.
    new (&obj->client) std::shared_ptr<const Client>(std::move(client));
    return self;
  });
}

void client_dealloc(PyObject* self) {
  guarded_unraisable(self, [&] {
    ClientObject* obj = as_client(self);
    // The reference moves to a local so that the object is finished with before the lock is
    // released.
    std::shared_ptr<const Client> client = std::move(obj->client);
    // Ends the lifetime of the member, now empty; `free_fn` below only returns the memory.
    obj->client.~shared_ptr();
    // Closing the last reference closes the connection pools, which waits for the runtime threads
    // that drive them: never with the interpreter lock held.
    UnlockedWait unlocked;
    // Needed although `client` is a local: it is declared before `unlocked`, so it is destroyed
    // after it, when the interpreter lock is held again. Dropping it there would close the pools
    // under the lock.
    client.reset();
  });
  // Read before the free, since `self` is gone afterwards. An instance of a heap type owns a
  // reference to its type, which is given back last.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The request methods share their argument handling: one str, `request_json`.
template <class Body>
PyObject* request_method(const char* call, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, Body&& body) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* arg = one_argument_fast(call, "request_json", args, nargs, kwnames);
    if (!arg) return nullptr;
    std::string_view request_json;
    if (!str_argument("request_json", arg, &request_json)) return nullptr;
    // The view does not own the text, so a body whose work can outlast this call has to copy it.
    return body(*as_client(self), request_json);
  });
}

// The work owns a clone of the client reference and a copy of the request text.
PyObject* chat_completions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return request_method("Client.chat_completions()", self, args, nargs, kwnames,
                        [](ClientObject& obj, std::string_view request) {
                          return block_on_work(chat_completions_json(obj.client, std::string(request)),
                                               runtime::here(), ValueHandoff{text_to_py});
                        });
}

PyObject* async_chat_completions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return request_method("Client.async_chat_completions()", self, args, nargs, kwnames,
                        [](ClientObject& obj, std::string_view request) {
                          // `loop_for_task()` counts only when the work goes to a runtime loop.
                          // With a recent peak of 2 pending calls, this one included, and watch
                          // room free, the work starts on this thread's placement instead; with a
                          // peak of 3 it is spawned on the given loop.
                          return start_awaitable(Start::kHereWhileFew,
                                                 chat_completions_json(obj.client, std::string(request)),
                                                 runtime::loop_for_task(), ValueHandoff{text_to_py});
                        });
}

PyObject* chat_completions_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return request_method("Client.chat_completions_stream()", self, args, nargs, kwnames,
                        [](ClientObject& obj, std::string_view request) {
                          return block_on_work(chat_completions_stream_json(obj.client, std::string(request)),
                                               runtime::here(), ValueHandoff{stream_to_py});
                        });
}

PyObject* async_chat_completions_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  // An opening that ends without waiting, with an error for instance, returns a done future. One
  // that has to wait when the caller's loop has no watch room left is handed over to the runtime.
  return request_method("Client.async_chat_completions_stream()", self, args, nargs, kwnames,
                        [](ClientObject& obj, std::string_view request) {
                          // Opening starts here (reading the request, rendering and sending it take no
                          // wait), and the caller's loop watches for the provider's answer.
                          return start_awaitable(Start::kHereWatched,
                                                 chat_completions_stream_json(obj.client, std::string(request)),
                                                 runtime::here(), ValueHandoff{stream_to_py});
                        });
}

// The table stores every function as a `PyCFunction`, and Python casts it back according to the
// flags, so these functions need exactly `METH_FASTCALL | METH_KEYWORDS`. The step through `void
// (*)()` keeps compilers from warning about mismatched function types.
template <class F>
PyCFunction fast_call(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Python keeps pointers into this table, so it must outlive the type. The part of each text before
// `--` becomes the method's signature for `inspect`.
PyMethodDef kMethods[] = {
    {"chat_completions", fast_call(chat_completions), METH_FASTCALL | METH_KEYWORDS,
     "chat_completions($self, request_json)\n--\n\n"
     "Sends one chat-completions request and returns the reply as JSON text. Blocks on the\n"
     "shared runtime with the GIL released, with no `asyncio.run` involved, so it works inside\n"
     "notebooks and scripts alike and reuses pooled connections across calls."},
    {"async_chat_completions", fast_call(async_chat_completions), METH_FASTCALL | METH_KEYWORDS,
     "async_chat_completions($self, request_json)\n--\n\n"},
    {"chat_completions_stream", fast_call(chat_completions_stream), METH_FASTCALL | METH_KEYWORDS,
     "chat_completions_stream($self, request_json)\n--\n\n"
     "Opens a stream, blocking \xe2\x80\x94 the sync client's half, mirroring\n[`Client::chat_completions`]."},
    {"async_chat_completions_stream", fast_call(async_chat_completions_stream), METH_FASTCALL | METH_KEYWORDS,
     "async_chat_completions_stream($self, request_json)\n--\n\n"
     "...and the async client's, which needs its own opener rather than awaiting the blocking\n"
     "one. Opening a stream is short but not instant: it is a POST whose response headers the\n"
     "provider may hold back for a while. A blocking wait inside a coroutine holds the thread for\n"
     "that whole time, and the event loop is that thread, so every other task, timer and\n"
     "callback stops until the response line arrives. Releasing the GIL does not help: it is\n"
     "the loop that is blocked, not the interpreter."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kDoc = "Client(config_json)\n--\n\n";

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// Without `Py_TPFLAGS_BASETYPE`, Python code cannot subclass `Client`. The garbage collector does
// not track instances, which fits as long as they hold no references to Python objects.
PyType_Spec kSpec = {
    "_sorvane.Client",
    sizeof(ClientObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

// The first call builds the type; the static cell keeps it for later calls.
PyObject* client_type() {
  static PyObjectCell cell;
  return cell.get_or_init([] { return PyType_FromSpec(&kSpec); });
}

}  // namespace sorvane::py
