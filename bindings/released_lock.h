// Running native code with the interpreter lock released.
//
// Why not a scoped guard: at shutdown, Python 3.12 ends a daemon thread that
// asks for the lock back by unwinding it (pthread_exit-style forced
// unwinding). A guard takes the lock back in its destructor, which is
// noexcept, and unwinding out of a noexcept function ends the process. Here
// the lock is taken back in plain code, so the unwinding passes through
// frames that let it, and the process exits normally.
//
// Threads: call with the interpreter lock held; `fn` runs without it and
// must not touch Python objects.
#ifndef IDLEWICK_BINDINGS_RELEASED_LOCK_H_
#define IDLEWICK_BINDINGS_RELEASED_LOCK_H_

#include <Python.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace idlewick::python {

// Returns what `fn` returns; an exception from `fn` propagates after the
// lock has been taken back.
template <typename Fn>
auto WithoutInterpreterLock(Fn&& fn) -> std::invoke_result_t<Fn&> {
  using Result = std::invoke_result_t<Fn&>;
  PyThreadState* const state = PyEval_SaveThread();
  if constexpr (std::is_void_v<Result>) {
    try {
      fn();
    } catch (...) {
      PyEval_RestoreThread(state);
      throw;
    }
    PyEval_RestoreThread(state);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(fn());
    } catch (...) {
      PyEval_RestoreThread(state);
      throw;
    }
    PyEval_RestoreThread(state);
    return std::move(*result);
  }
}

}  // namespace idlewick::python

#endif  // IDLEWICK_BINDINGS_RELEASED_LOCK_H_
