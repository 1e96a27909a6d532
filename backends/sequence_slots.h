// Which of a generation context's sequences holds whose conversation.
//
// A llama.cpp context with several sequences keeps each one's decoded state
// (its KV cells) until it is removed. A slot is one sequence plus the exact
// tokens its cells hold, the session it belongs to (or the shared scratch of
// plain tasks, or nobody) and when it was last used. A task reuses the
// longest common prefix of its prompt and its slot's tokens and decodes only
// the rest. When sessions outnumber slots, or the cells run out, the least
// recently used slot's state is forgotten: its session rebuilds it at its
// next turn, correct but slower.
//
// The table keeps the cells and the bookkeeping in step: whenever it drops a
// slot's tokens it calls `forget` for that sequence first, so a caller only
// has to keep `tokens` equal to what it decodes into the sequence. A caller
// may park an idle slot's state: copy it out of the cells into `parked` and
// remove the cells, keeping `tokens`; the state goes back into cells before
// the slot's next task. Dropping a slot's tokens drops its parked state too.
//
// Slots in use by a started task are busy: the caller marks them with
// Occupy and frees them with Vacate. A busy slot is never handed to another
// task nor evicted, and a session dropped while its turn is running is
// dropped when the turn ends. A session whose slot is busy (two turns at
// once) gets another slot for the newcomer, whose state is not kept.
//
// Not thread-safe: owned and used by the one thread that decodes (the
// device's worker). Plain C++ types, so it is tested without a model.
#ifndef IDLEWICK_BACKENDS_SEQUENCE_SLOTS_H_
#define IDLEWICK_BACKENDS_SEQUENCE_SLOTS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace idlewick::backends {

struct SequenceSlot {
  enum class Owner : std::uint8_t { kNobody, kScratch, kSession };

  std::int32_t sequence = 0;  // the context's sequence id; fixed
  Owner owner = Owner::kNobody;
  std::string session;  // the session's key when owner == kSession
  // Exactly the tokens of the sequence's state, at positions 0, 1, ...: in
  // its cells, or in `parked` when that is not empty.
  std::vector<std::int32_t> tokens;
  // The state copied out of the cells while the slot is idle (see above);
  // empty while it is in the cells.
  std::vector<std::uint8_t> parked;
  std::uint64_t last_used = 0;  // a stamp from the table's counter; 0: never
  bool busy = false;            // a started task decodes into it
  bool drop_when_vacated = false;  // its session was dropped while busy
};

class SequenceSlots {
 public:
  // Removes every cell of one sequence. Must not fail.
  using Forget = std::function<void(std::int32_t sequence)>;

  // `count` slots (at least 1) for sequences 0 .. count-1, all empty.
  SequenceSlots(std::int32_t count, Forget forget);

  // The slot for a task of `session` (empty: a plain task, served by a
  // scratch slot): the one it already holds, else an unowned one, else the
  // least recently used one, whose state is forgotten (an eviction); never
  // a busy one. Marks the slot used now and returns its index; size() when
  // every slot is busy.
  std::size_t Acquire(const std::string& session);
  // Marks `index` busy, or no longer busy (a session dropped meanwhile is
  // dropped now).
  void Occupy(std::size_t index);
  void Vacate(std::size_t index);
  std::size_t busy() const;

  // Forgets the state of the least recently used slot that is not busy and
  // holds any tokens in cells (a parked state holds none), releasing it, so
  // that the cells it held serve the busy ones; counts an eviction. False
  // when there is none.
  bool EvictIdle();

  // Forgets `session`'s state and releases its slot (once it is not busy);
  // nothing when the session holds none or `session` is empty.
  void Drop(const std::string& session);

  // Forgets `index`'s state (its tokens no longer match its cells after a
  // failed decode), keeping its owner.
  void Reset(std::size_t index);

  SequenceSlot& operator[](std::size_t index) { return slots_[index]; }
  const SequenceSlot& operator[](std::size_t index) const { return slots_[index]; }
  std::size_t size() const { return slots_.size(); }

  // Slots a session holds now.
  std::uint64_t sessions() const;
  // States forgotten to make room since construction (by Acquire and
  // EvictIdle; Drop and Reset are not evictions).
  std::uint64_t evictions() const { return evictions_; }

 private:
  void Release(SequenceSlot& slot);

  std::vector<SequenceSlot> slots_;
  Forget forget_;
  std::uint64_t clock_ = 0;  // last stamp handed out
  std::uint64_t evictions_ = 0;
};

// Length of the longest common prefix of `held` and `prompt`.
std::size_t CommonPrefix(const std::vector<std::int32_t>& held,
                         const std::vector<std::int32_t>& prompt);

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_SEQUENCE_SLOTS_H_
