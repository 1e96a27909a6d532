// Why a task failed, as a code a program can act on without reading the
// message: set with the failed status, where the failure is decided (the
// backend that refuses or fails a task, the scheduler for a deadline), and
// never worked out from the message afterwards. The names are stable: a
// client may store them, and an HTTP server maps them to its statuses.
#ifndef IDLEWICK_CORE_ERROR_CODE_H_
#define IDLEWICK_CORE_ERROR_CODE_H_

#include <array>
#include <cstdint>
#include <string_view>

namespace idlewick {

enum class ErrorCode : std::uint8_t {
  // The task succeeded (or its result says nothing yet).
  kNone = 0,
  // Still queued at its deadline, or stopped while running past it.
  kDeadlineExceeded = 1,
  // The prompt, or the tokens asked for, do not fit the model's context.
  kContextLengthExceeded = 2,
  // The input cannot be served as given: empty after tokenizing, settings
  // out of range, a NUL in a prompt, an image size the model cannot make,
  // text too large to tokenize.
  kInvalidInput = 3,
  // No backend of the scheduler takes the task's kind (an image with no
  // image model).
  kUnsupported = 4,
  // The backend or its device failed; the device is marked degraded.
  kDeviceFailed = 5,
  // The device cannot hold the task beside the work it runs now (the KV
  // cells of a llama.cpp device); the same task may fit later.
  kCapacityExceeded = 6,
};

// Every code a failed task may carry, in the enumeration's order (kNone
// is not one of them).
inline constexpr std::array<ErrorCode, 6> kErrorCodes = {
    ErrorCode::kDeadlineExceeded, ErrorCode::kContextLengthExceeded, ErrorCode::kInvalidInput,
    ErrorCode::kUnsupported,      ErrorCode::kDeviceFailed,          ErrorCode::kCapacityExceeded,
};

// The code's stable name, such as "deadline_exceeded"; "" for kNone and
// for a value outside the enumeration.
constexpr std::string_view ErrorCodeName(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::kNone:
      return "";
    case ErrorCode::kDeadlineExceeded:
      return "deadline_exceeded";
    case ErrorCode::kContextLengthExceeded:
      return "context_length_exceeded";
    case ErrorCode::kInvalidInput:
      return "invalid_input";
    case ErrorCode::kUnsupported:
      return "unsupported";
    case ErrorCode::kDeviceFailed:
      return "device_failed";
    case ErrorCode::kCapacityExceeded:
      return "capacity_exceeded";
  }
  return "";
}

}  // namespace idlewick

#endif  // IDLEWICK_CORE_ERROR_CODE_H_
