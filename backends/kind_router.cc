#include "backends/kind_router.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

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

std::size_t KindRouter::MaxInFlight() const { return text_->MaxInFlight(); }

bool KindRouter::HasRoom() const { return pending_images_.empty() && text_->HasRoom(); }

void KindRouter::Start(const Task& task, TaskControl& control) {
  if (image_->SupportsKind(task.kind)) {
    pending_images_.push_back(PendingImage{task, &control});
    return;
  }
  text_->Start(task, control);
  ++text_started_;
}

void KindRouter::Step(std::vector<TaskResult>& finished) {
  // A held image waits for a later step; one under way waits out a pause
  // between its own steps (TaskControl::WaitWhilePaused).
  for (auto it = pending_images_.begin(); it != pending_images_.end();) {
    if (it->control->Held()) {
      ++it;
      continue;
    }
    try {
      finished.push_back(image_->Run(it->task, *it->control));
    } catch (const std::exception& error) {
      TaskResult failed;
      failed.id = it->task.id;
      failed.error_message = std::string("image engine: ") + error.what();
      finished.push_back(std::move(failed));
    }
    it = pending_images_.erase(it);
  }
  if (text_started_ == 0) return;
  const std::size_t before = finished.size();
  text_->Step(finished);
  text_started_ -= std::min(text_started_, finished.size() - before);
}

bool KindRouter::IsDegraded() const { return degraded_.load(); }

void KindRouter::SetDegraded(bool degraded) { degraded_.exchange(degraded); }

bool KindRouter::SupportsKind(TaskKind kind) const {
  return text_->SupportsKind(kind) || image_->SupportsKind(kind);
}

}  // namespace idlewick::backends
