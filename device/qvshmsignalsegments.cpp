#include "device/qvshmsignalsegments.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <new>
#include <thread>

#include "utilities/platform/qvsignals.h"
#include "utilities/qvsignalsblocked.h"

namespace Quorvane::shmsignal {

namespace {

// An entry's life; each step is taken with one atomic exchange, so that the
// handler and the owner never both act on it.
enum State : uint32_t {
  kFree = 0,
  kFilling,    // the owner writes or takes back the entry
  kBusy,       // the owner makes or removes the segment: a handler waits
  kLive,       // the handler may take it
  kReleasing,  // the handler works on it
  kReleased,   // the handler is done: the owner finds its segment removed
};

// How long a handler waits for an owner's making or removal: a few system
// calls take microseconds; only an owner that is stuck (then its segment is
// left as it is) holds the process's end up this long.
constexpr auto kBusyWait = std::chrono::seconds(1);
// How long a segment's making waits for the end of a process whose handler
// has begun releasing: that handler's signal ends it once the handler
// returns, after its waits above.
constexpr auto kEndingWait = 2 * kBusyWait;

}  // namespace

struct Slot {
  std::atomic<uint32_t> state{kFree};
  std::atomic<long> owner{0};  // the thread in a busy step
  std::atomic<bool>* dead = nullptr;
  QVSegmentRemoval removal;
};

namespace {

// Blocks are chained and never freed, so the handler walks them without a
// lock while a thread adds one.
struct Block {
  static constexpr int kSlots = 64;
  Slot slots[kSlots];
  std::atomic<Block*> next{nullptr};
};

constinit Block gFirst;
// Set by the first handler before it walks: no segment is made after.
constinit std::atomic<bool> gReleasing{false};

Slot* TakeFreeSlot() noexcept {
  for (Block* block = &gFirst;;) {
    for (Slot& slot : block->slots) {
      uint32_t expected = kFree;
      if (slot.state.compare_exchange_strong(expected, kFilling)) return &slot;
    }
    Block* next = block->next.load();
    if (next == nullptr) {
      Block* fresh = new (std::nothrow) Block;
      if (fresh == nullptr) return nullptr;
      if (block->next.compare_exchange_strong(next, fresh)) {
        next = fresh;
      } else {
        delete fresh;  // another thread chained one first: next is it
      }
    }
    block = next;
  }
}

// The owner's busy step: a hang-up is kept from its thread from before the
// step begins until after it ends, so the handler never runs on it halfway,
// and a handler on another thread waits for it.
class BusyStep {
 public:
  BusyStep() noexcept : held_({SIGHUP}) {}
  ~BusyStep() = default;
  BusyStep(const BusyStep&) = delete;
  BusyStep& operator=(const BusyStep&) = delete;
  // Moves the slot from that state to busy; false when it was not in it.
  bool Begin(Slot& slot, uint32_t from) noexcept {
    slot.owner.store(platform::ThisThreadNumber());
    return slot.state.compare_exchange_strong(from, kBusy);
  }
  static void End(Slot& slot, uint32_t state) noexcept { slot.state.store(state); }

 private:
  SignalsBlocked held_;
};

// Signal context: waits (bounded) for another thread's busy step on the
// slot to end; never for this thread's own, which cannot go on meanwhile.
void AwaitOwner(Slot& slot) noexcept {
  if (slot.state.load() != kBusy || slot.owner.load() == platform::ThisThreadNumber()) return;
  const auto until = std::chrono::steady_clock::now() + kBusyWait;
  while (slot.state.load() == kBusy && std::chrono::steady_clock::now() < until) sched_yield();
}

// A fork while a handler on another thread works on an entry copies the
// entry in the middle of its release, and no handler finishes it in the
// child: its owner would wait for it for good. The child takes it as
// released, as the handler would have left it: the device dead, its segment
// the parent's to remove. A busy step of a thread the child does not have
// never ends there either; that device is no thread's in the child. Nor
// does that handler's signal end the child: it makes segments again.
void FinishStepsInChild() {
  gReleasing.store(false);
  for (Block* block = &gFirst; block != nullptr; block = block->next.load()) {
    for (Slot& slot : block->slots) {
      const uint32_t state = slot.state.load();
      if (state == kReleasing) {
        slot.dead->store(true);
        slot.state.store(kReleased);
      } else if (state == kBusy) {
        slot.state.store(kFree);
      }
    }
  }
}

void HandleForks() noexcept {
  static const bool handled = pthread_atfork(nullptr, nullptr, &FinishStepsInChild) == 0;
  (void)handled;
}

}  // namespace

int SegmentEntry::Make(QVSharedMemorySegment& segment, std::atomic<bool>* dead) noexcept {
  HandleForks();
  Leave();
  BusyStep step;
  Slot* slot = TakeFreeSlot();
  if (slot == nullptr || !step.Begin(*slot, kFilling)) return kSegmentFailed;
  // A handler that began before the step would not wait for it, and the
  // process ends by its signal in a moment: make nothing that no one would
  // remove, and wait for that end rather than fail an open meanwhile.
  if (gReleasing.load()) {
    BusyStep::End(*slot, kFree);
    std::this_thread::sleep_for(kEndingWait);
    return kSegmentFailed;
  }
  int made = kSegmentFailed;
  try {
    made = segment.create();
  } catch (...) {
  }
  const QVSegmentRemoval removal = made == kSegmentMapped ? segment.removalInSignal() : QVSegmentRemoval();
  if (removal.kind == 0) {
    // Nothing made, or nothing a handler could remove: its owner does.
    BusyStep::End(*slot, kFree);
    return made;
  }
  slot->dead = dead;
  slot->removal = removal;
  BusyStep::End(*slot, kLive);
  slot_ = slot;
  return made;
}

void SegmentEntry::Enter(const QVSharedMemorySegment& segment, std::atomic<bool>* dead) noexcept {
  HandleForks();
  if (slot_ != nullptr) return;
  const QVSegmentRemoval removal = segment.removalInSignal();
  if (removal.kind == 0) return;
  Slot* slot = TakeFreeSlot();
  if (slot == nullptr) return;
  slot->dead = dead;
  slot->removal = removal;
  slot->state.store(kLive);
  slot_ = slot;
}

void SegmentEntry::Remove(QVSharedMemorySegment& segment) noexcept {
  if (slot_ == nullptr) {
    segment.detachSegmentAndRemoveFromOS();
    return;
  }
  Slot& slot = *slot_;
  slot_ = nullptr;
  for (;;) {
    BusyStep step;
    if (step.Begin(slot, kLive)) {
      segment.detachSegmentAndRemoveFromOS();
      BusyStep::End(slot, kFree);
      return;
    }
    if (slot.state.load() == kReleased) {
      segment.detachSegment();
      slot.state.store(kFree);
      return;
    }
    // A handler on another thread is at work on it: it is brief, and it
    // still reads the device's flag.
    sched_yield();
  }
}

void SegmentEntry::Leave() noexcept {
  if (slot_ == nullptr) return;
  Slot& slot = *slot_;
  slot_ = nullptr;
  for (;;) {
    uint32_t expected = kLive;
    if (slot.state.compare_exchange_strong(expected, kFilling) || expected == kReleased) {
      slot.state.store(kFree);
      return;
    }
    sched_yield();  // a handler on another thread is at work on it
  }
}

void ReleaseAllInSignal() noexcept {
  gReleasing.store(true);
  for (Block* block = &gFirst; block != nullptr; block = block->next.load()) {
    for (Slot& slot : block->slots) {
      AwaitOwner(slot);
      uint32_t expected = kLive;
      if (!slot.state.compare_exchange_strong(expected, kReleasing)) continue;
      slot.dead->store(true);
      QVSharedMemorySegment::removeInSignal(slot.removal);
      slot.state.store(kReleased);
    }
  }
}

}  // namespace Quorvane::shmsignal
