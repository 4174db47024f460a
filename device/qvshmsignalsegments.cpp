#include "device/qvshmsignalsegments.h"

#include <sched.h>

#include <cstdint>
#include <new>

namespace Quorvane::shmsignal {

namespace {

// An entry's life; each step is taken with one atomic exchange, so that the
// handler and the owner never both act on it.
enum State : uint32_t {
  kFree = 0,
  kFilling,    // the owner writes or takes back the entry
  kLive,       // the handler may take it
  kReleasing,  // the handler works on it
  kReleased,   // the handler is done: the owner finds its segment removed
};

}  // namespace

struct Slot {
  std::atomic<uint32_t> state{kFree};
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

}  // namespace

void SegmentEntry::Enter(const QVSharedMemorySegment& segment, std::atomic<bool>* dead) noexcept {
  Leave();
  const QVSegmentRemoval removal = segment.removalInSignal();
  if (removal.kind == 0) return;
  Slot* slot = TakeFreeSlot();
  if (slot == nullptr) return;
  slot->dead = dead;
  slot->removal = removal;
  slot->state.store(kLive);
  slot_ = slot;
}

bool SegmentEntry::Leave() noexcept {
  if (slot_ == nullptr) return true;
  Slot& slot = *slot_;
  slot_ = nullptr;
  for (;;) {
    uint32_t expected = kLive;
    if (slot.state.compare_exchange_strong(expected, kFilling)) {
      slot.state.store(kFree);
      return true;
    }
    if (expected == kReleased) {
      slot.state.store(kFree);
      return false;
    }
    // A handler on another thread is at work on it: it is brief, and it
    // still reads the device's flag.
    sched_yield();
  }
}

void ReleaseAllInSignal() noexcept {
  for (Block* block = &gFirst; block != nullptr; block = block->next.load()) {
    for (Slot& slot : block->slots) {
      uint32_t expected = kLive;
      if (!slot.state.compare_exchange_strong(expected, kReleasing)) continue;
      slot.dead->store(true);
      QVSharedMemorySegment::removeInSignal(slot.removal);
      slot.state.store(kReleased);
    }
  }
}

}  // namespace Quorvane::shmsignal
