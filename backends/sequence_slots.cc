/*
 * Manages a fixed pool of llama.cpp sequence slots, each owned by a session, kept as scratch, or
 * owned by nobody. A request reuses its session's slot; otherwise it takes the least recently used
 * slot that is not busy, preferring unowned ones. A logical clock stamps a slot each time it is
 * acquired. The forget_ callback receives a slot's sequence id whenever the tokens it holds are
 * discarded. Acquire only chooses a slot; Occupy marks it busy, which keeps Acquire, EvictIdle and
 * Drop away from it until Vacate, where a deferred Drop takes effect.
 */
#include "backends/sequence_slots.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace idlewick::backends {

// Fewer than one slot is rejected. Slot i gets sequence id i, so the ids run from 0 to count-1.
SequenceSlots::SequenceSlots(std::int32_t count, Forget forget) : forget_(std::move(forget)) {
  if (count < 1) throw std::invalid_argument("a context needs at least one sequence slot");
  slots_.resize(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) slots_[static_cast<std::size_t>(i)].sequence = i;
}

// forget_ is called only when tokens are held, since an empty slot has nothing to forget. Swapping
// with an empty vector frees parked's memory, which clear would keep.
void SequenceSlots::Release(SequenceSlot& slot) {
  if (!slot.tokens.empty()) forget_(slot.sequence);
  slot.tokens.clear();
  std::vector<std::uint8_t>().swap(slot.parked);
  slot.owner = SequenceSlot::Owner::kNobody;
  slot.session.clear();
}

std::size_t SequenceSlots::Acquire(const std::string& session) {
  SequenceSlot::Owner wanted =
      session.empty() ? SequenceSlot::Owner::kScratch : SequenceSlot::Owner::kSession;
  std::size_t chosen = slots_.size();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // An empty session matches a scratch slot with an empty session, so requests without a session
    // reuse one scratch slot while it is free.
    if (slots_[i].owner == wanted && slots_[i].session == session) {
      chosen = i;
      break;
    }
  }
  if (chosen < slots_.size() && slots_[chosen].busy) {
    // The session's own slot is in use by its other turn: this one runs
    // beside it from a slot of its own, kept for nobody.
    chosen = slots_.size();
    wanted = SequenceSlot::Owner::kScratch;
  }
  if (chosen == slots_.size()) {
    // An unowned slot before any owned one; among those alike, the least
    // recently used (a never-used slot has stamp 0). Busy slots are out.
    const auto rank = [](const SequenceSlot& slot) {
      // The owned flag compares first and last_used second, so an unowned slot stamped 9 outranks
      // an owned slot stamped 2.
      return std::pair(slot.owner != SequenceSlot::Owner::kNobody, slot.last_used);
    };
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      // Only a strictly smaller rank replaces the current choice, so ties keep the lower index.
      if (!slots_[i].busy && (chosen == slots_.size() || rank(slots_[i]) < rank(slots_[chosen]))) {
        chosen = i;
      }
    }
    // Returns slots_.size() when every slot is busy.
    if (chosen == slots_.size()) return chosen;
    SequenceSlot& slot = slots_[chosen];
    // Only a slot that held an owner's tokens counts as an eviction; reusing an unowned or empty
    // slot does not.
    if (slot.owner != SequenceSlot::Owner::kNobody && !slot.tokens.empty()) ++evictions_;
    Release(slot);
    slot.owner = wanted;
    slot.session = wanted == SequenceSlot::Owner::kSession ? session : std::string();
  }
  // The pre-increment makes the first stamp 1, distinct from 0, the stamp of a slot never used.
  slots_[chosen].last_used = ++clock_;
  return chosen;
}

void SequenceSlots::Occupy(std::size_t index) { slots_[index].busy = true; }

void SequenceSlots::Vacate(std::size_t index) {
  SequenceSlot& slot = slots_[index];
  slot.busy = false;
  // exchange reads the flag and clears it in one step, so a deferred drop releases the slot once.
  if (std::exchange(slot.drop_when_vacated, false)) Release(slot);
}

std::size_t SequenceSlots::busy() const {
  return static_cast<std::size_t>(std::count_if(
      slots_.begin(), slots_.end(), [](const SequenceSlot& slot) { return slot.busy; }));
}

bool SequenceSlots::EvictIdle() {
  SequenceSlot* victim = nullptr;
  for (SequenceSlot& slot : slots_) {
    // Parked slots are passed over; the function returns false when no idle slot holds tokens.
    if (slot.busy || slot.tokens.empty() || !slot.parked.empty()) continue;
    if (victim == nullptr || slot.last_used < victim->last_used) victim = &slot;
  }
  if (victim == nullptr) return false;
  Release(*victim);
  ++evictions_;
  return true;
}

void SequenceSlots::Drop(const std::string& session) {
  // An empty session names scratch slots, which Drop never releases.
  if (session.empty()) return;
  for (SequenceSlot& slot : slots_) {
    if (slot.owner != SequenceSlot::Owner::kSession || slot.session != session) continue;
    if (slot.busy) {
      slot.drop_when_vacated = true;
    } else {
      Release(slot);
    }
  }
}

// Unlike Release, Reset calls forget_ even when no tokens are held, and it keeps owner, session
// and busy unchanged.
void SequenceSlots::Reset(std::size_t index) {
  SequenceSlot& slot = slots_[index];
  forget_(slot.sequence);
  slot.tokens.clear();
  std::vector<std::uint8_t>().swap(slot.parked);
}

std::uint64_t SequenceSlots::sessions() const {
  return static_cast<std::uint64_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const SequenceSlot& slot) {
        return slot.owner == SequenceSlot::Owner::kSession;
      }));
}

// For held {1,2,3} and prompt {1,2,4,5}, the result is 2.
std::size_t CommonPrefix(const std::vector<std::int32_t>& held,
                         const std::vector<std::int32_t>& prompt) {
  const std::size_t limit = std::min(held.size(), prompt.size());
  std::size_t length = 0;
  while (length < limit && held[length] == prompt[length]) ++length;
  return length;
}

}  // namespace idlewick::backends
