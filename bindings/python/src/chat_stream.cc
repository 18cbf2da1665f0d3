// The Python class `ChatStream`: a handle over one open streamed reply. Python cannot instantiate
// it; the stream openers make it around an open stream.
#include <new>

#include "binding.h"
#include "bridge.h"
#include "json_stream.h"
#include "stream_step.h"

namespace sorvane::py {
namespace {

struct ChatStreamObject {
  PyObject_HEAD
  std::shared_ptr<SharedStream> stream;
};

ChatStreamObject* as_stream(PyObject* self) { return reinterpret_cast<ChatStreamObject*>(self); }

void chat_stream_dealloc(PyObject* self) {
  guarded_unraisable(self, [&] {
    ChatStreamObject* obj = as_stream(self);
    obj->stream.~shared_ptr();  // the last reference drops the upstream stream
  });
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// A step's work holds its own reference to the stream for as long as it runs; its item is claimed
// for this call (stream_step.h).
PyObject* next(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const std::shared_ptr<SharedStream>& stream = as_stream(self)->stream;
    auto claim = std::make_shared<StepClaim>();
    return block_on_work(next_chunk_json(stream, claim), stream->placement(), ClaimHandoff(claim));
  });
}

PyObject* async_next(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const std::shared_ptr<SharedStream>& stream = as_stream(self)->stream;
    auto claim = std::make_shared<StepClaim>();
    return start_awaitable(Start::kHere, next_chunk_json(stream, claim), stream->placement(),
                           ClaimHandoff(claim));
  });
}

PyMethodDef kMethods[] = {
    {"next", next, METH_NOARGS,
     "next($self)\n--\n\n"
     "The next chunk as JSON, or `None` once the stream ends. Blocks on the\n"
     "shared runtime with the GIL released, exactly as `chat_completions` does."},
    {"async_next", async_next, METH_NOARGS,
     "async_next($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kDoc =
    "A handle over one streamed reply. The iteration protocol is Python's \xe2\x80\x94\n"
    "`_client` wraps this in `__next__` and `__anext__` \xe2\x80\x94 so the sync and\n"
    "async clients each get the idiom they already use for whole replies.";

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(chat_stream_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "_sorvane.ChatStream",
    sizeof(ChatStreamObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots,
};

}  // namespace

PyObject* chat_stream_type() {
  static PyObjectCell cell;
  return cell.get_or_init([] { return PyType_FromSpec(&kSpec); });
}

PyObject* chat_stream_into_py(std::shared_ptr<SharedStream> stream) {
  PyObject* type_obj = chat_stream_type();
  SORVANE_ASSERT(type_obj != nullptr, "the ChatStream type can be built");
  auto* type = reinterpret_cast<PyTypeObject*>(type_obj);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;  // `stream` is released on the way out
  ChatStreamObject* obj = as_stream(self);
  new (&obj->stream) std::shared_ptr<SharedStream>(std::move(stream));
  return self;
}

}  // namespace sorvane::py
