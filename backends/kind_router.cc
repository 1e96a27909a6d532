#include "backends/kind_router.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "hw/thread_name.h"

namespace idlewick::backends {
namespace {

TaskResult EngineFailure(std::uint64_t id, const char* what) {
  TaskResult failed;
  failed.id = id;
  failed.status = TaskStatus::kFailed;
  failed.error_code = ErrorCode::kDeviceFailed;
  failed.error_message = std::string("image engine: ") + what;
  return failed;
}

// The image engine's Run, with what it throws as a failed result.
TaskResult RunImage(IBackend& engine, const Task& task, TaskControl& control) {
  try {
    return engine.Run(task, control);
  } catch (const std::exception& error) {
    return EngineFailure(task.id, error.what());
  } catch (...) {
    return EngineFailure(task.id, "unknown error");
  }
}

}  // namespace

// One image under way: the engine's Run on a thread of its own, which hands
// the turn back at each denoising step (WaitWhilePaused, which the engine
// calls between two of them), so that each router Step advances the image
// by one step and a held image waits outside any Step. The engine sees this
// object as its control, which passes through to the worker's.
class KindRouter::ImageRun final : public TaskControl {
 public:
  ImageRun(IBackend& engine, Task task, TaskControl& control)
      : engine_(engine), task_(std::move(task)), control_(&control) {}
  // The thread is joined (Finish) or, in the child of a fork, let go
  // unfreed before this is destroyed.
  ~ImageRun() override = default;

  ImageRun(const ImageRun&) = delete;
  ImageRun& operator=(const ImageRun&) = delete;

  // Starts the thread and waits for the image's first step, or its end.
  // Throws std::system_error when no thread can be started (nothing ran).
  void Begin() {
    thread_ = std::thread([this] { Body(); });
    Await();
  }
  // Lets the image run one more step, or to its end; returns once it hands
  // the turn back.
  void Advance() {
    {
      std::lock_guard lock(mutex_);
      turn_ = Turn::kImage;
    }
    changed_.notify_all();
    Await();
  }
  // Lets the image run to its end without yielding, its control forgotten,
  // and joins the thread.
  void RunToEndUnattended() noexcept {
    {
      std::lock_guard lock(mutex_);
      control_ = nullptr;
      turn_ = Turn::kImage;
    }
    changed_.notify_all();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    lock.unlock();
    thread_.join();
  }
  bool done() const noexcept { return done_; }
  // Once done: joins the thread and hands over the result.
  TaskResult Finish() {
    thread_.join();
    return std::move(result_);
  }
  // In the child of a fork: the thread does not exist there and is never
  // joined; the handle and the locks are left as they are, with the object.
  TaskControl& control() const noexcept { return *control_; }
  const Task& task() const noexcept { return task_; }

  bool StopRequested() const noexcept override {
    return control_ == nullptr || control_->StopRequested();
  }
  void Emit(std::string_view piece) override {
    if (control_ != nullptr) control_->Emit(piece);
  }
  bool Held() const noexcept override { return control_ != nullptr && control_->Held(); }
  // Between two denoising steps: the turn goes back to the Step that gave
  // it, and the image waits here, held or not, until the next Step gives
  // it again.
  void WaitWhilePaused() override {
    std::unique_lock lock(mutex_);
    if (control_ == nullptr) return;
    turn_ = Turn::kStep;
    changed_.notify_all();
    changed_.wait(lock, [&] { return turn_ == Turn::kImage; });
  }

 private:
  enum class Turn { kImage, kStep };

  void Body() {
    NameCurrentThread("idlewick-image");
    TaskResult result = RunImage(engine_, task_, *this);
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      done_ = true;
      turn_ = Turn::kStep;
    }
    changed_.notify_all();
  }
  void Await() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return turn_ == Turn::kStep; });
  }

  IBackend& engine_;
  const Task task_;
  // The worker's control; null once the image runs unattended. Written
  // under mutex_ only while the image thread waits for its turn, and read
  // by that thread after it took the turn under mutex_, so the hand-over
  // orders every access.
  TaskControl* control_;
  std::thread thread_;  // the router's: started in Begin, joined in Finish or RunToEndUnattended
  // Guards turn_, done_ and result_; the Step and the image thread pass the
  // turn under it, and whoever does not hold the turn waits on changed_.
  std::mutex mutex_;
  std::condition_variable changed_;
  Turn turn_ = Turn::kImage;
  bool done_ = false;
  TaskResult result_;
};

KindRouter::KindRouter(IBackend* text, IBackend* image) : text_(text), image_(image) {
  if (text_ == nullptr || image_ == nullptr) {
    throw std::invalid_argument("KindRouter needs two engines");
  }
  if (text_->device() != image_->device()) {
    throw std::invalid_argument("KindRouter's engines must serve the same device");
  }
}

KindRouter::~KindRouter() { ForgetStarted(); }

std::string KindRouter::name() const { return text_->name() + "+" + image_->name(); }

IBackend& KindRouter::EngineFor(TaskKind kind) const {
  return image_->SupportsKind(kind) ? *image_ : *text_;
}

TaskResult KindRouter::Submit(const Task& task) { return EngineFor(task.kind).Submit(task); }

TaskResult KindRouter::Run(const Task& task, TaskControl& control) {
  return EngineFor(task.kind).Run(task, control);
}

void KindRouter::Discard(const Task& task) noexcept {
  IBackend& engine = EngineFor(task.kind);
  if (&engine == image_ && image_run_ != nullptr) {
    try {
      held_back_discards_.push_back(task);
      return;
    } catch (...) {
      // Without room to hold it back, the engine lets the task go now: a
      // Discard touches only per-task settings, which are thread-safe.
    }
  }
  engine.Discard(task);
}

std::size_t KindRouter::MaxInFlight() const {
  const std::size_t text = text_->MaxInFlight();
  return text > 1 ? text + kMostImagesInHand : 1;
}

bool KindRouter::HasRoom() const {
  const std::size_t images = pending_images_.size() + (image_run_ != nullptr ? 1 : 0);
  if (images >= kMostImagesInHand) return false;
  if (images >= kImagesInHand) {
    // Held images (a paused lane) leave room for text tasks: the worker
    // takes no image while their lane is paused.
    const TaskControl& first =
        image_run_ != nullptr ? image_run_->control() : *pending_images_.front().control;
    if (!first.Held()) return false;
  }
  return text_->HasRoom();
}

void KindRouter::Start(const Task& task, TaskControl& control) {
  if (image_->SupportsKind(task.kind)) {
    pending_images_.push_back(PendingImage{task, &control});
    return;
  }
  text_->Start(task, control);
  ++text_started_;
}

void KindRouter::Step(std::vector<TaskResult>& finished) {
  try {
    StepImages(finished);
    if (text_started_ == 0) return;
    const std::size_t before = finished.size();
    text_->Step(finished);
    text_started_ -= std::min(text_started_, finished.size() - before);
  } catch (...) {
    // The worker fails every task the router holds: none may stay behind
    // with a control that is about to go.
    ForgetStarted();
    throw;
  }
}

void KindRouter::StepImages(std::vector<TaskResult>& finished) {
  // A waiting image asked to stop (a cancel, a deadline) ends now, with
  // nothing made, as its engine would end it before it begins: waiting
  // for its turn could take a whole pause of the image under way.
  for (auto it = pending_images_.begin(); it != pending_images_.end();) {
    if (!it->control->StopRequested()) {
      ++it;
      continue;
    }
    TaskResult stopped;
    stopped.id = it->task.id;
    stopped.status = TaskStatus::kOk;
    finished.push_back(std::move(stopped));
    Discard(it->task);
    it = pending_images_.erase(it);
  }
  if (image_run_ == nullptr) {
    const auto next =
        std::find_if(pending_images_.begin(), pending_images_.end(),
                     [](const PendingImage& image) { return !image.control->Held(); });
    if (next == pending_images_.end()) return;
    // Reserved first, so that nothing below can fail once the image left
    // the waiting list.
    finished.reserve(finished.size() + 1);
    auto run = std::make_unique<ImageRun>(*image_, std::move(next->task), *next->control);
    pending_images_.erase(next);
    try {
      run->Begin();
    } catch (const std::system_error&) {
      // No thread to be had: the image runs whole within this Step, as it
      // would alone (a pause between its steps then waits in here).
      finished.push_back(RunImage(*image_, run->task(), run->control()));
      return;
    }
    image_run_ = std::move(run);
  } else if (!image_run_->control().Held() ||
             std::any_of(pending_images_.begin(), pending_images_.end(),
                         [](const PendingImage& image) { return !image.control->Held(); })) {
    // A held image under way still advances while a waiting image may:
    // the engine makes one image at a time, so the waiting one (an
    // interactive image during a pause) could not begin before it ends.
    image_run_->Advance();
  }
  if (!image_run_->done()) return;
  finished.push_back(image_run_->Finish());
  image_run_.reset();
  DiscardHeldBack();
}

void KindRouter::DiscardHeldBack() noexcept {
  for (const Task& task : held_back_discards_) image_->Discard(task);
  held_back_discards_.clear();
}

void KindRouter::ForgetStarted() noexcept {
  if (image_run_ != nullptr) {
    image_run_->RunToEndUnattended();
    image_run_.reset();
  }
  for (const PendingImage& image : pending_images_) image_->Discard(image.task);
  pending_images_.clear();
  DiscardHeldBack();
  text_started_ = 0;
}

void KindRouter::ResetInChildAfterFork() noexcept {
  text_->ResetInChildAfterFork();
  image_->ResetInChildAfterFork();
  // The image thread lives in the parent only; its handle (joinable, so
  // never destroyed) and its locks, perhaps held there, stay unfreed.
  (void)image_run_.release();
  pending_images_.clear();
  held_back_discards_.clear();
  text_started_ = 0;
}

bool KindRouter::IsDegraded() const { return degraded_.load(); }

void KindRouter::SetDegraded(bool degraded) { degraded_.exchange(degraded); }

bool KindRouter::SupportsKind(TaskKind kind) const {
  return text_->SupportsKind(kind) || image_->SupportsKind(kind);
}

}  // namespace idlewick::backends
