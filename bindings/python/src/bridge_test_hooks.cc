// Test builds only: the bridge's private probes (bridge_test_hooks.h).
#ifdef SORVANE_BINDING_TEST_HOOKS

#include "bridge_test_hooks.h"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string_view>

#include "bridge.h"
#include "loop_bridge.h"
#include "runtime/completion.h"

namespace sorvane::py {
namespace {

std::atomic<long> g_started{0};
std::atomic<long> g_finished{0};
std::atomic<long> g_abandoned{0};

// Counts a probe's frame that is destroyed before the probe reached its end.
struct AbandonWatch {
  bool finished = false;
  ~AbandonWatch() {
    if (!finished) ++g_abandoned;
  }
};

// Waits for a job that raises a defect with `text`, run on the blocking pool or on a loop, through
// the completion the job is posted with; the defect is rethrown here.
runtime::Task<void> job_that_raises(bool on_pool, std::string text) {
  auto failure = std::make_shared<std::exception_ptr>();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&](auto handler) {
        auto completion = std::make_shared<runtime::Completion>(std::move(handler));
        runtime::Done done = [completion, failure](std::exception_ptr e) {
          *failure = std::move(e);
          completion->post({});
        };
        auto job = [text] { raise_defect(text); };
        if (on_pool) {
          runtime::post_blocking(job, std::move(done));
        } else {
          runtime::run_after(runtime::here(), std::chrono::nanoseconds(0), job, std::move(done));
        }
      },
      asio::use_awaitable);
  if (*failure) std::rethrow_exception(std::exchange(*failure, nullptr));
}

// Waits `delay` seconds on the runtime, then ends as `outcome` says: "text" (the text), "none"
// (the absent value), "error" (the text as the error record) or "defect" (a defect with the text);
// "pool defect" and "loop defect" wait for a job on the blocking pool or on a loop that raises the
// defect. For `_probe_async`, "throwing value" ends with the text, whose Python value then cannot
// be made.
Work<std::optional<std::string>> probe(std::string outcome, double delay, std::string text) {
  ++g_started;
  AbandonWatch watch;
  if (delay > 0) co_await runtime::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::duration<double>(delay)));
  watch.finished = true;
  ++g_finished;
  if (outcome == "defect") raise_defect(text);
  if (outcome == "pool defect" || outcome == "loop defect") co_await job_that_raises(outcome == "pool defect", text);
  if (outcome == "error") co_return err(std::move(text));
  if (outcome == "none") co_return std::nullopt;
  co_return std::optional<std::string>(std::move(text));
}

bool probe_arguments(PyObject* args, std::string* outcome, double* delay, std::string* text) {
  const char* o = nullptr;
  const char* t = nullptr;
  Py_ssize_t tn = 0;
  if (!PyArg_ParseTuple(args, "sds#", &o, delay, &t, &tn)) return false;
  *outcome = o;
  text->assign(t, static_cast<std::size_t>(tn));
  if (*outcome != "text" && *outcome != "none" && *outcome != "error" && *outcome != "defect" &&
      *outcome != "pool defect" && *outcome != "loop defect" && *outcome != "throwing value") {
    PyErr_Format(PyExc_ValueError, "unknown probe outcome '%s'", o);
    return false;
  }
  return true;
}

PyObject* probe_block(PyObject*, PyObject* args) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::string outcome, text;
    double delay = 0;
    if (!probe_arguments(args, &outcome, &delay, &text)) return nullptr;
    return block_on_work(probe(outcome, delay, text), runtime::next_placement(), ValueHandoff{optional_text_to_py});
  });
}

PyObject* probe_async(PyObject*, PyObject* args) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::string outcome, text;
    double delay = 0;
    if (!probe_arguments(args, &outcome, &delay, &text)) return nullptr;
    if (outcome == "throwing value") {
      // Work that ends well, whose Python value cannot be made: the converter throws.
      return start_awaitable(
          Start::kOnLoop, probe("text", delay, text), runtime::next_placement(),
          ValueHandoff{[](std::optional<std::string> value) -> PyObject* { throw std::runtime_error(*value); }});
    }
    return start_awaitable(Start::kOnLoop, probe(outcome, delay, text), runtime::next_placement(),
                           ValueHandoff{optional_text_to_py});
  });
}

// (started, finished, abandoned): how many probes began running, reached their end, or were
// dropped before it.
PyObject* probe_counts(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return Py_BuildValue("(lll)", g_started.load(), g_finished.load(), g_abandoned.load());
  });
}

// Posts a handler that raises a defect with the text to a loop, with no completion to take it: the
// runtime reports it (an error log event).
PyObject* probe_unheard(PyObject*, PyObject* arg) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::string_view text;
    if (!str_argument("text", arg, &text)) return nullptr;
    asio::post(runtime::executor(runtime::next_placement()), [text = std::string(text)] { raise_defect(text); });
    Py_RETURN_NONE;
  });
}

// The wake-up descriptor of the bridge registered for the loop, or -1.
PyObject* loop_bridge_fd(PyObject*, PyObject* loop) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return PyLong_FromLong(loop_bridge_descriptor(loop)); });
}

// How many runs the loop watches itself (room taken on its bridge), or -1.
PyObject* watched_runs_of(PyObject*, PyObject* loop) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return PyLong_FromLong(loop_watched_runs(loop)); });
}

PyMethodDef kHooks[] = {
    {"_probe_block", probe_block, METH_VARARGS, "_probe_block(outcome, delay, text)\n--\n\n"},
    {"_probe_async", probe_async, METH_VARARGS, "_probe_async(outcome, delay, text)\n--\n\n"},
    {"_probe_counts", probe_counts, METH_NOARGS, "_probe_counts()\n--\n\n"},
    {"_loop_bridge_fd", loop_bridge_fd, METH_O, "_loop_bridge_fd(loop)\n--\n\n"},
    {"_loop_watched_runs", watched_runs_of, METH_O, "_loop_watched_runs(loop)\n--\n\n"},
    {"_probe_unheard", probe_unheard, METH_O, "_probe_unheard(text)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_bridge_test_hooks(PyObject* module) {
  for (PyMethodDef* def = kHooks; def->ml_name; ++def) {
    PyObject* fn = PyCFunction_NewEx(def, module, nullptr);
    if (!fn) return false;
    int set = PyObject_SetAttrString(module, def->ml_name, fn);
    Py_DECREF(fn);
    if (set < 0) return false;
  }
  return true;
}

}  // namespace sorvane::py

#endif  // SORVANE_BINDING_TEST_HOOKS
