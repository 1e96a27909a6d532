/*
 * Defines the echo backend's methods. Submit builds a result from the task's id, either echoing
 * its payload or reporting a device failure while forced, and each setter and getter writes or
 * reads its own atomic flag, with no lock.
 */
#include "core/mock_backend.h"

#include <utility>

namespace idlewick::testing {

MockBackend::MockBackend(DeviceId device, std::string name)
    : device_(device), name_(std::move(name)) {}

TaskResult MockBackend::Submit(const Task& task) {
  TaskResult result;
  result.id = task.id;
  result.latency_ms = reported_latency_ms_;
  result.first_token_latency_ms = reported_latency_ms_;
  // Checked before any payload is copied, so a forced failure carries empty outputs and only the
  // id and latency fields.
  if (force_failure_.load()) {
    result.status = TaskStatus::kFailed;
    result.error_code = ErrorCode::kDeviceFailed;
    result.error_message = kForcedFailureMessage;
    return result;
  }
  result.status = TaskStatus::kOk;
  result.text_output = task.text_input;
  result.numeric_output = task.numeric_input;
  return result;
}

bool MockBackend::IsDegraded() const { return degraded_.load(); }

void MockBackend::SetDegraded(bool degraded) { degraded_.exchange(degraded); }

bool MockBackend::SupportsKind(TaskKind kind) const {
  // Every kind other than kTextGeneration reads the one shared flag.
  return kind == TaskKind::kTextGeneration ? supports_text_generation_.load()
                                           : supports_other_kinds_.load();
}

void MockBackend::SetForceFailure(bool fail) { force_failure_.exchange(fail); }

void MockBackend::SetSupportsKind(TaskKind kind, bool supported) {
  (kind == TaskKind::kTextGeneration ? supports_text_generation_
                                     : supports_other_kinds_)
      .exchange(supported);
}

}  // namespace idlewick::testing
