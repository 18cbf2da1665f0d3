#include "log/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace sorvane::log {
namespace {

std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;  // guarded by g_mutex
std::atomic<bool> g_enabled{false};

}  // namespace

Sink set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  Sink previous = g_sink ? *g_sink : Sink{};
  if (sink) {
    g_sink = std::make_shared<const Sink>(std::move(sink));
    g_enabled.store(true, std::memory_order_release);
  } else {
    g_sink.reset();
    g_enabled.store(false, std::memory_order_release);
  }
  return previous;
}

bool enabled() { return g_enabled.load(std::memory_order_acquire); }

void emit(std::string_view target, Level level, std::string message, std::vector<Field> fields) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (!sink) return;
  Event event{target, level, std::move(message), std::move(fields)};
  (*sink)(event);
}

}  // namespace sorvane::log
