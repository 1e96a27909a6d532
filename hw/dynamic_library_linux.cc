#include <dlfcn.h>

#include <cstdio>

#include "hw/dynamic_library.h"

namespace idlewick {
namespace {

// This thread's last failure. thread_local: each thread reads only what its
// own calls recorded, so no synchronization is needed; a fixed buffer, so
// that recording can neither allocate nor throw.
thread_local char last_error[512] = "";

// dlerror()'s text is this thread's too, and is cleared by reading it.
void RecordDlError(const char* fallback) noexcept {
  const char* text = ::dlerror();
  std::snprintf(last_error, sizeof last_error, "%s",
                text != nullptr ? text : fallback);
}

}  // namespace

LibraryHandle LoadDynamicLibrary(const char* file_name) noexcept {
  if (file_name == nullptr) {
    std::snprintf(last_error, sizeof last_error, "no library file name");
    return nullptr;
  }
  // RTLD_LOCAL keeps a vendor library's symbols from resolving anyone
  // else's references; RTLD_NOW surfaces a broken library here rather than
  // as a crash at its first call.
  void* library = ::dlopen(file_name, RTLD_LOCAL | RTLD_NOW);
  if (library == nullptr) RecordDlError("cannot load the library");
  return static_cast<LibraryHandle>(library);
}

LibraryEntry FindLibraryEntry(LibraryHandle library,
                              const char* name) noexcept {
  if (library == nullptr || name == nullptr) {
    std::snprintf(last_error, sizeof last_error, "no library or entry name");
    return nullptr;
  }
  ::dlerror();  // a null entry is only an error if dlerror() says so
  void* entry = ::dlsym(library, name);
  if (entry == nullptr) RecordDlError("the entry resolves to null");
  // POSIX guarantees that a dlsym result converts to a function pointer.
  return reinterpret_cast<LibraryEntry>(entry);
}

void FreeDynamicLibrary(LibraryHandle library) noexcept {
  if (library != nullptr) ::dlclose(library);
}

const char* LastDynamicLibraryError() noexcept { return last_error; }

}  // namespace idlewick
