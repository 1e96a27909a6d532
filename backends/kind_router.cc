#include "backends/kind_router.h"

#include <stdexcept>

namespace idlewick::backends {

KindRouter::KindRouter(IBackend* text, IBackend* image) : text_(text), image_(image) {
  if (text_ == nullptr || image_ == nullptr) {
    throw std::invalid_argument("KindRouter needs two engines");
  }
  if (text_->device() != image_->device()) {
    throw std::invalid_argument("KindRouter's engines must serve the same device");
  }
}

std::string KindRouter::name() const { return text_->name() + "+" + image_->name(); }

IBackend& KindRouter::EngineFor(TaskKind kind) const {
  return image_->SupportsKind(kind) ? *image_ : *text_;
}

TaskResult KindRouter::Submit(const Task& task) { return EngineFor(task.kind).Submit(task); }

TaskResult KindRouter::Run(const Task& task, TaskControl& control) {
  return EngineFor(task.kind).Run(task, control);
}

void KindRouter::Discard(const Task& task) noexcept { EngineFor(task.kind).Discard(task); }

bool KindRouter::IsDegraded() const { return degraded_.load(); }

void KindRouter::SetDegraded(bool degraded) { degraded_.exchange(degraded); }

bool KindRouter::SupportsKind(TaskKind kind) const {
  return text_->SupportsKind(kind) || image_->SupportsKind(kind);
}

}  // namespace idlewick::backends
