// TaskSettingsTable: carries settings of one kind (how a text is generated,
// how an image is made) from the thread that enqueues a task to the device
// worker that serves it, so that the task record itself stays as it is.
// Tasks without settings of their own get the table's defaults.
//
// Threads: any thread may call any member; one mutex guards both the
// defaults and the per-task entries, and is never held while anything else
// is called (copying a Settings value aside). It is taken around every
// fork() (ForkSafeMutex), so that a child finds it free and the entries
// whole, whichever thread was putting one at that instant.
#ifndef IDLEWICK_BACKENDS_TASK_SETTINGS_TABLE_H_
#define IDLEWICK_BACKENDS_TASK_SETTINGS_TABLE_H_

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "backends/fork_safe_mutex.h"

namespace idlewick::backends {

template <typename Settings>
class TaskSettingsTable {
 public:
  Settings Defaults() const {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    return defaults_;
  }
  void SetDefaults(const Settings& settings) {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    defaults_ = settings;
  }

  // Settings for one task, taking precedence over the defaults when the task
  // is served. Put before the task is enqueued.
  void Put(std::uint64_t task_id, const Settings& settings) {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    per_task_[task_id] = settings;
  }
  // The task's own settings (removing them), or the current defaults.
  Settings Take(std::uint64_t task_id) {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    const auto found = per_task_.find(task_id);
    if (found == per_task_.end()) return defaults_;
    Settings settings = std::move(found->second);
    per_task_.erase(found);
    return settings;
  }

 private:
  mutable ForkSafeMutex mutex_;  // guards defaults_ and per_task_
  Settings defaults_{};
  std::unordered_map<std::uint64_t, Settings> per_task_;
};

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_TASK_SETTINGS_TABLE_H_
