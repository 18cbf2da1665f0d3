// A process-lifetime object: constructed in place on first use, never destroyed.
//
// For the objects that threads may still use while the process exits (after static destructors
// have begun) or that fork() handlers reach: a static NoDestructor<T> is built like any function
// static (once, thread-safely) and its T is never torn down, so no exit-time order can leave a
// thread holding a destroyed object. It costs no heap allocation.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace sorvane {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // Leaves the T alone: it lives until the process ends.
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace sorvane
