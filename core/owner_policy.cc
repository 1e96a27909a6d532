/*
 * Validates an owner policy, words a paused device's reason for people, and runs the gate that
 * pauses a device when other programs' load rises above suspend_above_pct and resumes it after the
 * load has stayed below resume_below_pct for resume_after_s. Observe takes one reading at a time,
 * and paused_, overridden_, busy_pct_ and quiet_since_ carry state between readings.
 */
#include "core/owner_policy.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace idlewick {

std::optional<std::string> CheckOwnerPolicy(const OwnerPolicy& policy) {
  const auto finite = [](double value) { return std::isfinite(value); };
  // isfinite rejects a NaN threshold, which every comparison below would otherwise let through.
  if (!finite(policy.suspend_above_pct) || !finite(policy.resume_below_pct) ||
      policy.resume_below_pct < 0.0 || policy.suspend_above_pct > 100.0 ||
      policy.resume_below_pct > policy.suspend_above_pct) {
    return "the owner policy needs 0 <= resume_below_pct <= suspend_above_pct <= 100";
  }
  if (!finite(policy.resume_after_s) || policy.resume_after_s < 0.0) {
    return "the owner policy's resume_after_s must be a number of seconds >= 0";
  }
  if (!finite(policy.user_idle_after_s) || policy.user_idle_after_s < 0.0) {
    return "the owner policy's user_idle_after_s must be a number of seconds >= 0";
  }
  return std::nullopt;
}

std::string PauseReason(const OwnerState& state) {
  std::string reason;
  const auto add = [&](const char* part) {
    if (!reason.empty()) reason += "; ";
    reason += part;
  };
  if (state.for_owner) {
    char owner[80];
    std::snprintf(owner, sizeof owner, "owner busy: %.0f %% processor use by other programs",
                  state.owner_busy_pct);
    add(owner);
  }
  if (state.for_user) add("user active: background work keeps off the GPUs meanwhile");
  if (state.by_hand) add("paused by hand");
  return reason;
}

bool OwnerGate::Observe(double others_pct, Clock::time_point now,
                        const OwnerPolicy& policy) noexcept {
  if (std::isnan(others_pct)) return false;
  if (!paused_) {
    // A reading at or below the threshold ends a hand override, so the next rise above it pauses
    // again.
    if (others_pct <= policy.suspend_above_pct) {
      overridden_ = false;
      return false;
    }
    if (overridden_) return false;
    paused_ = true;
    busy_pct_ = others_pct;
    quiet_since_.reset();
    return true;
  }
  // Example with the defaults: readings of 30, 12 and 8 pause at 30, keep waiting at 12, and start
  // the quiet clock at 8.
  if (others_pct >= policy.resume_below_pct) {
    busy_pct_ = others_pct;
    quiet_since_.reset();
    return false;
  }
  if (!quiet_since_) quiet_since_ = now;
  const std::chrono::duration<double> quiet = now - *quiet_since_;
  if (quiet.count() < policy.resume_after_s) return false;
  Reset();
  return true;
}

}  // namespace idlewick
