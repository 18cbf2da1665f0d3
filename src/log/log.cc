/*
 * Keeps one process-wide sink and delivers events to it. set_sink changes the pointer and the
 * enabled flag together under the mutex; emit copies the pointer under it and calls the sink after
 * unlocking, so a sink may itself log or call set_sink without deadlock.
 */
#include "log/log.h"

#include <memory>
#include <mutex>

#include "base/fork_safe_mutex.h"
#include "base/no_destructor.h"

namespace sorvane::log {

std::atomic<bool> detail::g_enabled{false};

namespace {

// A runtime thread may be inside emit() when the process forks.
NoDestructor<ForkSafeMutex> g_mutex;
std::shared_ptr<const Sink> g_sink GUARDED_BY(*g_mutex);

}  // namespace

Sink set_sink(Sink sink) {
  MutexLock lock(*g_mutex);
  Sink previous = g_sink ? *g_sink : Sink{};
  if (sink) {
    g_sink = std::make_shared<const Sink>(std::move(sink));
    detail::g_enabled.store(true, std::memory_order_relaxed);
  } else {
    g_sink.reset();
    detail::g_enabled.store(false, std::memory_order_relaxed);
  }
  return previous;
}

void emit(std::string_view target, Level level, std::string_view message, std::initializer_list<FieldRef> fields) {
  std::shared_ptr<const Sink> sink;
  {
    MutexLock lock(*g_mutex);
    sink = g_sink;
  }
  // The flag is read without the lock, so the sink may have been removed since the caller saw it
  // set.
  if (!sink) return;
  Event event{target, level, std::string(message), {}};
  event.fields.reserve(fields.size());
  for (const FieldRef& f : fields) event.fields.push_back(Field{std::string(f.name), std::string(f.value)});
  (*sink)(event);
}

}  // namespace sorvane::log
