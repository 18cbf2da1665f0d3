/*
 * Opens a library and looks up its functions, remembering the first failure so that a caller can
 * bind a whole table and check status() once.
 */
#include "base/dynamic_library.h"

#include <dlfcn.h>

namespace sorvane {

LibraryBinding::LibraryBinding(const char* what, const char* file)
    : prefix_(std::string(what) + " (" + file + ") cannot be loaded: ") {
  handle_ = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = ::dlerror();
    failure_ = reason ? reason : "the dynamic loader gave no reason";
  }
}

LibraryBinding::~LibraryBinding() {
  // Functions bound from here may dangle once the library is closed, so keep() must come first if
  // they outlive this object.
  if (handle_ != nullptr && !keep_) ::dlclose(handle_);
}

void* LibraryBinding::lookup(const char* symbol) {
  if (handle_ == nullptr) return nullptr;
  void* fn = ::dlsym(handle_, symbol);
  if (fn == nullptr && failure_.empty()) failure_ = std::string("it has no ") + symbol;
  return fn;
}

Result<void, std::string> LibraryBinding::status() const {
  if (!failure_.empty()) return err(prefix_ + failure_);
  return {};
}

}  // namespace sorvane
