// Windows loader: LoadLibraryA / GetProcAddress / FreeLibrary. Windows has
// no global symbol scope and binds a DLL's imports when it loads, which is
// what the contract asks of the other platforms' flags.
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max stay usable
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

#include "hw/dynamic_library.h"

namespace idlewick {
namespace {

// This thread's last failure. thread_local: each thread reads only what its
// own calls recorded, so no synchronization is needed; a fixed buffer, so
// that recording can neither allocate nor throw.
thread_local char last_error[512] = "";

// "error <code>: <system text>", the text converted to UTF-8. FormatMessageW
// rather than FormatMessageA: the A form answers in the ANSI code page, and
// localized system texts are not ASCII.
void RecordError(DWORD code) noexcept {
  int used = std::snprintf(last_error, sizeof last_error, "error %lu",
                           static_cast<unsigned long>(code));
  if (used < 0 || static_cast<std::size_t>(used) + 3 >= sizeof last_error) {
    return;
  }
  wchar_t text[256];
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
          FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, code, 0, text, sizeof text / sizeof text[0], nullptr);
  while (length > 0 && (text[length - 1] == L' ' || text[length - 1] == L'\r' ||
                        text[length - 1] == L'\n')) {
    --length;
  }
  if (length == 0) return;  // no system text for this code: the number alone
  char* out = last_error + used;
  *out++ = ':';
  *out++ = ' ';
  const int room = static_cast<int>(sizeof last_error) - used - 3;
  const int written =
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out,
                            room, nullptr, nullptr);
  if (written > 0) {
    out[written] = '\0';
  } else {
    last_error[used] = '\0';  // did not fit: the number alone
  }
}

}  // namespace

LibraryHandle LoadDynamicLibrary(const char* file_name) noexcept {
  if (file_name == nullptr) {
    RecordError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A missing dependency must fail the call, not open a dialog box in the
  // host process. The thread's mode is changed only for this call.
  DWORD previous_mode = 0;
  const BOOL mode_set = ::SetThreadErrorMode(
      SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
  HMODULE library = ::LoadLibraryA(file_name);
  const DWORD code = library == nullptr ? ::GetLastError() : ERROR_SUCCESS;
  if (mode_set) ::SetThreadErrorMode(previous_mode, nullptr);
  if (library == nullptr) RecordError(code);
  return reinterpret_cast<LibraryHandle>(library);
}

LibraryEntry FindLibraryEntry(LibraryHandle library,
                              const char* name) noexcept {
  if (library == nullptr || name == nullptr) {
    RecordError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const FARPROC entry =
      ::GetProcAddress(reinterpret_cast<HMODULE>(library), name);
  if (entry == nullptr) RecordError(::GetLastError());
  // Function pointers convert among themselves; the caller casts to the
  // entry's real type before calling it.
  return reinterpret_cast<LibraryEntry>(entry);
}

void FreeDynamicLibrary(LibraryHandle library) noexcept {
  if (library != nullptr) ::FreeLibrary(reinterpret_cast<HMODULE>(library));
}

const char* LastDynamicLibraryError() noexcept { return last_error; }

}  // namespace idlewick
