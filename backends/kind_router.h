// KindRouter: one device served by two engines, each for the kinds of task
// it takes (llama.cpp for text generation and embeddings, stable-diffusion.cpp
// for images), behind the one backend the scheduler holds per device.
//
// A task goes to the image engine when that engine takes its kind, and to
// the text engine otherwise; so do Discard and the settings it frees. The
// device has one degraded flag, the router's own: a failure of either
// engine keeps routing away from the whole device until it is readmitted,
// as with any other backend.
//
// When the text engine serves several tasks at once (backend.h), so does the
// router: text tasks join the text engine's batch, and an image task, which
// its engine runs whole, is run at the next Step, before the text engine's
// own step. The batch then waits for the image, and no further task is taken
// while one is pending.
//
// Threads: as the engines'. Run, Submit, Discard, Start, Step and HasRoom run
// on the device's worker alone, so the two engines never run at once; the
// degraded flag is an atomic that any thread may read or write.
#ifndef IDLEWICK_BACKENDS_KIND_ROUTER_H_
#define IDLEWICK_BACKENDS_KIND_ROUTER_H_

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "core/backend.h"

namespace idlewick::backends {

class KindRouter final : public IBackend {
 public:
  // Both engines are borrowed, must serve the same device and outlive the
  // router. Throws std::invalid_argument when either is null or their
  // devices differ.
  KindRouter(IBackend* text, IBackend* image);

  DeviceId device() const override { return text_->device(); }
  // "text engine+image engine".
  std::string name() const override;
  TaskResult Submit(const Task& task) override;
  TaskResult Run(const Task& task, TaskControl& control) override;
  void Discard(const Task& task) noexcept override;
  // The text engine's; 1 when neither engine serves several tasks at once.
  std::size_t MaxInFlight() const override;
  bool HasRoom() const override;
  void Start(const Task& task, TaskControl& control) override;
  void Step(std::vector<TaskResult>& finished) override;
  bool IsDegraded() const override;
  void SetDegraded(bool degraded) override;
  // Whether either engine takes `kind`.
  bool SupportsKind(TaskKind kind) const override;

 private:
  IBackend& EngineFor(TaskKind kind) const;

  struct PendingImage {
    Task task;
    TaskControl* control;  // lent by the worker until the result is handed back
  };

  IBackend* const text_;   // borrowed
  IBackend* const image_;  // borrowed
  // Serving several at once; worker only.
  std::vector<PendingImage> pending_images_;
  std::size_t text_started_ = 0;  // text tasks started whose results are still to come
  // Written by the device's worker on failure and by callers that clear it;
  // a single flag with no data published through it, so sequentially
  // consistent exchange and load are more than enough.
  std::atomic<bool> degraded_{false};
};

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_KIND_ROUTER_H_
