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
// Threads: as the engines'. Run, Submit and Discard run on the device's
// worker alone, so the two engines never run at once; the degraded flag is
// an atomic that any thread may read or write.
#ifndef IDLEWICK_BACKENDS_KIND_ROUTER_H_
#define IDLEWICK_BACKENDS_KIND_ROUTER_H_

#include <atomic>
#include <string>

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
  bool IsDegraded() const override;
  void SetDegraded(bool degraded) override;
  // Whether either engine takes `kind`.
  bool SupportsKind(TaskKind kind) const override;

 private:
  IBackend& EngineFor(TaskKind kind) const;

  IBackend* const text_;   // borrowed
  IBackend* const image_;  // borrowed
  // Written by the device's worker on failure and by callers that clear it;
  // a single flag with no data published through it, so sequentially
  // consistent exchange and load are more than enough.
  std::atomic<bool> degraded_{false};
};

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_KIND_ROUTER_H_
