#include "utilities/qvchildendwatch.h"

#include <cerrno>

#include "utilities/platform/qvchildend.h"
#include "utilities/platform/qvfamilyend.h"
#include "utilities/platform/qvpoll.h"

namespace Quorvane {

namespace {

// The watches without a descriptor, where a reaper can mark them from a
// signal handler: one word each, the id with a generation of the entry, so
// that a mark meant for one watch never lands on a later one in its slot;
// 0 is a free slot. Only a reap of the library's tells such a watch for sure
// that its child has ended.
constexpr int kListedSlots = 4096;
constexpr uint64_t kReapedBit = uint64_t{1} << 32;
constexpr uint64_t kIdMask = 0xffffffffULL;
constexpr int kGenerationShift = 33;

std::atomic<uint64_t> gListed[kListedSlots];
std::atomic<uint64_t> gGenerations{0};

uint64_t WordOf(int child) {
  const uint64_t generation = (gGenerations.fetch_add(1) % ((uint64_t{1} << 31) - 1)) + 1;
  return (generation << kGenerationShift) | static_cast<uint32_t>(child);
}

}  // namespace

QVChildEndWatch::QVChildEndWatch(int child, int descriptor) noexcept : child_(child), end_(descriptor) {
  if (end_.valid() || child < 1) return;
  const uint64_t word = WordOf(child);
  for (int slot = 0; slot < kListedSlots; ++slot) {
    uint64_t expected = 0;
    if (gListed[slot].compare_exchange_strong(expected, word)) {
      listedSlot_ = slot;
      listedWord_ = word;
      return;
    }
  }
  // Unlisted (every slot taken), the watch asks after the id alone.
}

QVChildEndWatch::~QVChildEndWatch() {
  if (listedSlot_ >= 0) gListed[listedSlot_].store(0);
}

void QVChildEndWatch::childReaped(int child) noexcept {
  // A watch made before this reap of its id: its child has ended, whether it
  // was this one or an earlier holder of the id.
  for (std::atomic<uint64_t>& slot : gListed) {
    uint64_t word = slot.load();
    while (word != 0 && (word & kIdMask) == static_cast<uint32_t>(child) && (word & kReapedBit) == 0) {
      if (slot.compare_exchange_weak(word, word | kReapedBit)) break;
    }
  }
}

bool QVChildEndWatch::endedQ() const noexcept {
  if (end_.valid()) {
    platform::QVDescriptorWait entry{end_.get(), 0, false, 0};
    return platform::WaitForDescriptors(&entry, 1, 0) > 0 && entry.readable;
  }
  if (listedSlot_ >= 0 && gListed[listedSlot_].load() == (listedWord_ | kReapedBit)) return true;
  // By id, looked at as a child of this process: one that is no child any
  // more was reaped, so it ended.
  return platform::LookAtChild(child_) != platform::ChildLook::running;
}

bool QVChildEndWatch::endWithin(long milliseconds) const noexcept {
  if (!end_.valid()) return endedQ();
  return platform::EndChildAndDescendants(end_.get(), child_, milliseconds);
}

}  // namespace Quorvane
