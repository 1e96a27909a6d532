// The vocabulary every layer speaks: what a task is, what its result is, and
// which kinds of work and which devices exist.
//
// Plain value types with no synchronisation of their own. A Task is moved from
// the enqueueing thread into a device lane and from there to that device's
// worker; a TaskResult is moved from the worker into the result store and out
// to whoever claims it.
#ifndef IDLEWICK_CORE_TASK_H_
#define IDLEWICK_CORE_TASK_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error_code.h"
#include "core/numeric_buffer.h"

namespace idlewick {

enum class TaskKind : std::uint8_t {
  kTextGeneration = 0,
  kEmbedding = 1,
  kImageGeneration = 2,
};

enum class DeviceId : std::uint8_t {
  kCpu = 0,
  kIgpu = 1,
  kDgpu = 2,
};

// Any value other than kOk is a failure; readers must test `== kOk`, never
// `== kFailed`. Whoever sets a failed status sets the result's ErrorCode
// with it (error_code.h): the status says whom the failure blames, the code
// why.
enum class TaskStatus : std::uint8_t {
  kOk = 0,
  kFailed = 1,
  // Failed for its input (too long for the context, empty after tokenizing,
  // settings out of range, a deadline that passed): the task fails alone
  // and its backend stays healthy. Reported as "failed" like kFailed.
  kRejected = 2,
};

// Stands for "no device" where a result was filed without a worker, such as
// the refusal of a task that no backend accepts. Outside the enumeration, so
// DeviceName calls it "unknown" and SlotFor maps it to the cpu slot.
inline constexpr DeviceId kNoDevice = static_cast<DeviceId>(0xff);

// "cpu", "igpu", "dgpu", or "unknown" for a value outside the enumeration.
std::string_view DeviceName(DeviceId device) noexcept;

// One unit of work. The device and lane are chosen at enqueue time and are
// not recorded here.
struct Task {
  std::uint64_t id = 0;  // unique per scheduler; set by whoever builds the task
  TaskKind kind = TaskKind::kTextGeneration;
  std::string text_input;  // UTF-8, may be empty
  NumericBuffer numeric_input;
};

// What a task asks of the scheduler beyond its record. Filed under the
// task's id when it is enqueued (Scheduler::EnqueueAdmitted) and taken by
// the worker that serves it; a task enqueued without options pays nothing
// for them.
struct TaskOptions {
  using Clock = std::chrono::steady_clock;
  // The task fails with kRejected when it is still queued at this moment, and
  // is stopped when it is still running. Clock::time_point::max(): none.
  Clock::time_point deadline = Clock::time_point::max();
  // Queued in the interactive lane whatever its kind: served first, never
  // held by a pause (unless the policy holds interactive work too), and not
  // run at idle priority. For work a client waits for, such as an
  // embedding a server answers. Not filed: the lane itself records it.
  bool interactive = false;
  // The backend's pieces of text are kept for Scheduler::TakePieces as they
  // come, and announced on the completion queue.
  bool stream = false;

  bool HasDeadline() const noexcept { return deadline != Clock::time_point::max(); }
  bool AsksForAnything() const noexcept { return stream || HasDeadline(); }
};

// A default-built result reads as failed, with no code: whoever fails a
// task sets both.
struct TaskResult {
  std::uint64_t id = 0;
  TaskStatus status = TaskStatus::kFailed;
  ErrorCode error_code = ErrorCode::kNone;  // kNone on success
  std::string text_output;
  NumericBuffer numeric_output;
  std::string error_message;  // empty on success
  double latency_ms = 0.0;
  double first_token_latency_ms = 0.0;
  std::uint64_t tokens_generated = 0;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
};

}  // namespace idlewick

#endif  // IDLEWICK_CORE_TASK_H_
