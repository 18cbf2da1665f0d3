// Shared libraries loaded the first time one of their functions is needed rather than with the
// module: a library the module links is loaded (with everything it depends on) and relocated at
// import, whether the program ever calls it or not. Such a library is reached through a table of
// its functions, bound by name once per process.
//
// A library that cannot be loaded (missing, broken, lacking a function) is an installation
// problem, not a defect: the attempt fails with the loader's reason and the next one tries again.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"

namespace sorvane {

// One shared library opened with dlopen (its symbols bound now, none made global), whose functions
// are bound one by one. Closed again when destroyed unless kept.
class LibraryBinding {
 public:
  // `what` names the library in the reason of a failure ("libidn2"), `file` is what the loader is
  // asked for ("libidn2.so.0").
  LibraryBinding(const char* what, const char* file);
  ~LibraryBinding();
  LibraryBinding(const LibraryBinding&) = delete;
  LibraryBinding& operator=(const LibraryBinding&) = delete;

  // Binds `fn` to the function `symbol` of the library (null when missing, and the failure is kept).
  template <class Fn>
  void bind(Fn*& fn, const char* symbol) {
    fn = reinterpret_cast<Fn*>(lookup(symbol));
  }

  // Whether the library is open with every function bound so far; else why not: "<what> (<file>)
  // cannot be loaded: " and the loader's reason or the first missing function.
  Result<void, std::string> status() const;

  // Leaves the library loaded for the life of the process (a table of its functions is in use).
  void keep() { keep_ = true; }

 private:
  void* lookup(const char* symbol);

  std::string prefix_;
  void* handle_ = nullptr;
  std::string failure_;  // empty while all is well
  bool keep_ = false;
};

// A table of functions of one or more libraries, filled the first time it is asked for and kept as
// long as this object (the library's own tables: for the life of the process). `fill` binds every function of the table through LibraryBindings, keeps
// them on success and says why not on failure; one attempt at a time, a failed one tried again the
// next time.
template <class Table>
class LazyLibrary {
 public:
  using Fill = Result<void, std::string> (*)(Table&);
  explicit LazyLibrary(Fill fill) : fill_(fill) {}

  // The table once loaded; null before.
  const Table* get() const { return loaded_.load(std::memory_order_acquire); }

  // The table, loaded now if it is not yet; or why it cannot be.
  Result<const Table*, std::string> load() {
    if (const Table* t = get()) return t;
    MutexLock lock(mutex_);
    if (const Table* t = loaded_.load(std::memory_order_relaxed)) return t;
    auto table = std::make_unique<Table>();
    if (auto filled = fill_(*table); !filled.ok()) return err(std::move(filled).error());
    owned_ = std::move(table);
    loaded_.store(owned_.get(), std::memory_order_release);
    return owned_.get();
  }

 private:
  Fill fill_;
  Mutex mutex_;
  std::unique_ptr<const Table> owned_ GUARDED_BY(mutex_);
  std::atomic<const Table*> loaded_{nullptr};  // owned_, once loaded
};

}  // namespace sorvane
