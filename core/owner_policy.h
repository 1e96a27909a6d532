// Owner first: when background work gives way to the machine's own use.
//
// The measure is the share of a device that other programs use (for the
// processor: the machine's use minus this process's, which includes every
// compute thread idlewick starts). Above `suspend_above_pct` the device
// stops taking background-lane tasks and holds running ones between two
// steps; it resumes once the share has stayed below `resume_below_pct` for
// `resume_after_s`. The gap between the two thresholds and the wait keep a
// load that hovers near one threshold from pausing and resuming the device
// over and over. Interactive tasks are held too only with
// `hold_interactive`. Where the platform tells whether a person is at the
// machine, `pause_gpu_while_user_active` keeps background work off the GPU
// devices until `user_idle_after_s` have passed without input.
// `idle_priority` runs background compute at the system's idle priority
// (thread_priority.h), so that it gives way between two samples too.
#ifndef IDLEWICK_CORE_OWNER_POLICY_H_
#define IDLEWICK_CORE_OWNER_POLICY_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace idlewick {

struct OwnerPolicy {
  double suspend_above_pct = 25.0;
  double resume_below_pct = 10.0;
  double resume_after_s = 3.0;
  bool hold_interactive = false;
  bool pause_gpu_while_user_active = true;
  double user_idle_after_s = 60.0;
  bool idle_priority = true;
};

// What is wrong with `policy`, or nullopt when it is sound.
std::optional<std::string> CheckOwnerPolicy(const OwnerPolicy& policy);

// One device's owner-first state, as the scheduler reports it.
struct OwnerState {
  bool paused = false;
  bool by_hand = false;
  bool for_owner = false;  // other programs use the machine
  bool for_user = false;   // a person is at the machine (GPU devices)
  double owner_busy_pct = 0.0;  // the reading behind for_owner
  std::uint64_t pauses = 0;     // times the device went from running to paused
};

// Why the device is paused, for people ("" while it runs), e.g.
// "owner busy: 71 % processor use by other programs".
std::string PauseReason(const OwnerState& state);

// One device's pause for the owner's load: the hysteresis above, fed one
// reading at a time. Not thread-safe (the poller's thread feeds it).
class OwnerGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the share of the device that other programs used up to `now`.
  // True when this reading paused or resumed the gate. A reading that is
  // not a number changes nothing.
  bool Observe(double others_pct, Clock::time_point now, const OwnerPolicy& policy) noexcept;
  bool paused() const noexcept { return paused_; }
  // Resumes by hand: the gate stays open, whatever the readings, until one
  // at or below suspend_above_pct; the next crossing above it pauses again.
  void Override() noexcept {
    Reset();
    overridden_ = true;
  }
  // While paused: the latest reading at or above resume_below_pct, which is
  // what the pause is waiting out.
  double busy_pct() const noexcept { return busy_pct_; }
  // Running, with no history.
  void Reset() noexcept { *this = OwnerGate{}; }

 private:
  bool paused_ = false;
  bool overridden_ = false;  // resumed by hand while the load was high
  double busy_pct_ = 0.0;
  // While paused: when the share last fell below resume_below_pct and has
  // stayed there since.
  std::optional<Clock::time_point> quiet_since_;
};

}  // namespace idlewick

#endif  // IDLEWICK_CORE_OWNER_POLICY_H_
