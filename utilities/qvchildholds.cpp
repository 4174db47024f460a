#include "utilities/qvchildholds.h"

#include <atomic>
#include <mutex>

#include "utilities/platform/qvchildend.h"

namespace Quorvane {

namespace {

// A slot is one word: a turn count in the high bits, a signalling mark, and
// the held child's id in the low 32 bits (0 for none). Each end of a hold
// starts the slot's next turn, so a holder whose hold a reaper ended cannot
// end the next one. A reaper in signal context only reads them and ends
// them: plain atomics, no lock.
std::atomic<uint64_t> gSlots[QVChildHolds::kMostHeld];

constexpr uint64_t kChildBits = 0xFFFFFFFFu;
constexpr uint64_t kSignalling = uint64_t{1} << 32;
constexpr int kTurnShift = 33;

int ChildOf(uint64_t word) { return static_cast<int>(word & kChildBits); }
uint64_t NextTurn(uint64_t word) { return ((word >> kTurnShift) + 1) << kTurnShift; }

struct Wakers {
  static constexpr int kMost = 16;
  std::mutex lock;
  QVChildHolds::Waker wakers[kMost] = {};
  void* cookies[kMost] = {};
};

Wakers& TheWakers() {
  static Wakers* wakers = new Wakers;  // never destroyed: a release may come at exit
  return *wakers;
}

void WakeReapers() {
  Wakers& shared = TheWakers();
  std::lock_guard<std::mutex> hold(shared.lock);
  for (int i = 0; i < Wakers::kMost; ++i) {
    if (shared.wakers[i] != nullptr) shared.wakers[i](shared.cookies[i]);
  }
}

}  // namespace

QVChildHold QVChildHolds::hold(int child) noexcept {
  if (child < 1) return {};
  for (int slot = 0; slot < kMostHeld; ++slot) {
    uint64_t word = gSlots[slot].load();
    if (ChildOf(word) != 0) continue;
    const uint64_t held = word | static_cast<uint32_t>(child);
    if (gSlots[slot].compare_exchange_strong(word, held)) return QVChildHold{slot, held};
  }
  return {};
}

void QVChildHolds::release(QVChildHold& hold) noexcept {
  if (!hold.heldQ()) return;
  uint64_t word = hold.word;
  const bool ended = gSlots[hold.slot].compare_exchange_strong(word, NextTurn(word));
  hold = QVChildHold{};
  if (ended) WakeReapers();
}

bool QVChildHolds::endGroup(const QVChildHold& hold) noexcept {
  if (!hold.heldQ()) return false;
  uint64_t word = hold.word;
  if (!gSlots[hold.slot].compare_exchange_strong(word, word | kSignalling)) return false;
  // Still a child of this process: nobody collected it behind the holds
  // (the program's own reaping of every child would have).
  if (platform::LookAtChild(ChildOf(word)) != platform::ChildLook::notOurs) {
    platform::KillChildAndItsGroup(ChildOf(word));
  }
  gSlots[hold.slot].store(word);
  WakeReapers();  // one may have passed the child over while it was marked
  return true;
}

void QVChildHolds::letGo(int child) noexcept {
  if (child < 1) return;
  for (std::atomic<uint64_t>& slot : gSlots) {
    uint64_t word = slot.load();
    if (ChildOf(word) == child) slot.compare_exchange_strong(word, NextTurn(word));
  }
  WakeReapers();
}

bool QVChildHolds::reapableQ(int child) noexcept {
  if (child < 1) return true;
  bool held = false;
  for (const std::atomic<uint64_t>& slot : gSlots) {
    const uint64_t word = slot.load();
    if (ChildOf(word) != child) continue;
    if ((word & kSignalling) != 0) return false;
    held = true;
  }
  if (!held) return true;
  const platform::ChildLook look = platform::LookAtChild(child);
  if (look == platform::ChildLook::running) return false;
  if (look != platform::ChildLook::notOurs) platform::KillChildAndItsGroup(child);
  // A hold that a holder marks meanwhile keeps the child: that holder wakes
  // the reapers once done, and the next look lets it go.
  bool allEnded = true;
  for (std::atomic<uint64_t>& slot : gSlots) {
    uint64_t word = slot.load();
    if (ChildOf(word) != child) continue;
    if ((word & kSignalling) != 0 || !slot.compare_exchange_strong(word, NextTurn(word))) allEnded = false;
  }
  return allEnded;
}

bool QVChildHolds::addWaker(Waker waker, void* cookie) noexcept {
  Wakers& shared = TheWakers();
  std::lock_guard<std::mutex> hold(shared.lock);
  for (int i = 0; i < Wakers::kMost; ++i) {
    if (shared.wakers[i] == nullptr) {
      shared.wakers[i] = waker;
      shared.cookies[i] = cookie;
      return true;
    }
  }
  return false;
}

void QVChildHolds::removeWaker(Waker waker, void* cookie) noexcept {
  Wakers& shared = TheWakers();
  std::lock_guard<std::mutex> hold(shared.lock);
  for (int i = 0; i < Wakers::kMost; ++i) {
    if (shared.wakers[i] == waker && shared.cookies[i] == cookie) {
      shared.wakers[i] = nullptr;
      shared.cookies[i] = nullptr;
      return;
    }
  }
}

}  // namespace Quorvane
