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
// router: text tasks join the text engine's batch, and images, which their
// engine runs whole, are run one at a time on a thread of the router's own
// that hands over at each denoising step (where the engine would wait out a
// pause, TaskControl::WaitWhilePaused): each Step advances the image under
// way by one denoising step, then steps the text engine. An image whose
// control says Held() stays where it stands, so the text batch, and text
// tasks that join it, go on through an owner's pause. The image thread and
// the thread running the Step take turns, so the engines still never run at
// once; the image thread is started by the Step that begins the image, and
// so computes at that thread's priority (the idle runner's for background
// work at idle priority). It is named "idlewick-image" and ends with its
// image; while it lives, the compute threads the image engine keeps for it
// (an OpenMP team) live too, and with more such threads than processors
// the text engine's team stops spinning at its barriers: text decodes at
// about half its rate while an image is in hand (SmolLM2-135M on 2 cores),
// where it waited for the whole image before. A waiting image asked to stop
// ends at the next Step with nothing made, as its engine would end it. An
// image in the interactive lane (TaskOptions::interactive) is not held by
// a pause; should it wait behind a held image under way, that one advances
// to its end all the same, since the engine begins no other image before.
//
// At most kImagesInHand images are in hand at once (under way or waiting),
// kMostImagesInHand while they are held: held images take no seat a text
// task would need (MaxInFlight counts them beside the text engine's own),
// and while they wait out a pause, during which the worker takes no
// background image, text tasks (and interactive images) still find room.
//
// A Step that throws (the text engine failed) fails every task the router
// holds: waiting images are forgotten, and an image under way, which its
// engine cannot stop, is run to its end first, its result dropped, so that
// the router is ready for the next task.
//
// Threads: as the engines'. Run, Submit, Discard, Start, Step and HasRoom run
// on the device's worker alone (Step perhaps on its idle runner), and the
// image thread runs only while the Step that handed it its turn waits, so
// the two engines never run at once; the degraded flag is an atomic that
// any thread may read or write.
#ifndef IDLEWICK_BACKENDS_KIND_ROUTER_H_
#define IDLEWICK_BACKENDS_KIND_ROUTER_H_

#include <atomic>
#include <cstddef>
#include <memory>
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
  // An image still under way is run to its end first.
  ~KindRouter() override;

  KindRouter(const KindRouter&) = delete;
  KindRouter& operator=(const KindRouter&) = delete;

  DeviceId device() const override { return text_->device(); }
  // "text engine+image engine".
  std::string name() const override;
  TaskResult Submit(const Task& task) override;
  TaskResult Run(const Task& task, TaskControl& control) override;
  void Discard(const Task& task) noexcept override;
  // The text engine's and kMostImagesInHand; 1 when the text engine serves
  // one task at a time.
  std::size_t MaxInFlight() const override;
  bool HasRoom() const override;
  void Start(const Task& task, TaskControl& control) override;
  void Step(std::vector<TaskResult>& finished) override;
  bool IsDegraded() const override;
  void SetDegraded(bool degraded) override;
  // Whether either engine takes `kind`.
  bool SupportsKind(TaskKind kind) const override;
  // Forgets the tasks started in the parent, the engines' as well as the
  // images in hand; the parent's image thread is not joined (it does not
  // exist here) and its handle is let go without being freed.
  void ResetInChildAfterFork() noexcept override;

  // Images in hand at once while they advance, and while they are held.
  static constexpr std::size_t kImagesInHand = 2;
  static constexpr std::size_t kMostImagesInHand = 4;

 private:
  IBackend& EngineFor(TaskKind kind) const;

  struct PendingImage {
    Task task;
    TaskControl* control;  // lent by the worker until the result is handed back
  };
  class ImageRun;  // an image under way on its own thread; in the source

  // Ends waiting images asked to stop, then begins or advances one image
  // by a denoising step, unless it is held.
  void StepImages(std::vector<TaskResult>& finished);
  // Runs the image under way to its end without its control, dropping its
  // result, and forgets every task in hand.
  void ForgetStarted() noexcept;
  // Hands the image engine the Discards held back while an image was under
  // way (its Run is not over then, and calls on one engine never overlap).
  void DiscardHeldBack() noexcept;

  IBackend* const text_;   // borrowed
  IBackend* const image_;  // borrowed
  // Serving several at once; worker only (or the thread running its Step).
  std::vector<PendingImage> pending_images_;  // waiting to begin, in order
  std::unique_ptr<ImageRun> image_run_;       // the image under way, if any
  std::vector<Task> held_back_discards_;      // for the image engine, once no image is under way
  std::size_t text_started_ = 0;  // text tasks started whose results are still to come
  // Written by the device's worker on failure and by callers that clear it;
  // a single flag with no data published through it, so sequentially
  // consistent exchange and load are more than enough.
  std::atomic<bool> degraded_{false};
};

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_KIND_ROUTER_H_
