/*
 * Lets a get stopped by the link's yield function go back to its start, and marks a put stopped
 * after placing bytes. GetStart's constructor holds a queue place, or a full mark when
 * QVHoldPlace_ answers -1; Finish turns a stop seen in the code or in last_read_failure into a
 * return there. PlacedBefore is read before a put and handed to NoteStoppedPut after it.
 */
#include "api/qvstoppedcalls.h"

#include "api/qvstream.h"

namespace qvcall {

namespace {

constexpr long kLost = 1;
constexpr long kNothingArrives = 25;
constexpr long kYieldTerminated = 52;
constexpr long kNeedsFullMark = -1;

bool StopCode(long code) { return code == kNothingArrives || code == kYieldTerminated; }

}  // namespace

GetStart::GetStart(QVLink* link) noexcept : link_(link) {
  device_kebab* stack = link->deviceStack;
  // With no stack or a loopback link, held_ stays false, so Finish answers code unchanged.
  if (stack == nullptr || stack->loopback != 0) return;
  // Cleared so that Finish sees only a failure met by this get's own reads.
  stack->last_read_failure = 0;
  const long kept = QVHoldPlace_(&place_, &link->readState, &link->queueStack);
  if (kept != kNeedsFullMark) {
    held_ = kept == 0;
    return;
  }
  mark_.emplace();
  held_ = QVConstructMark_(&*mark_, &link->readState, &link->queueStack) == 0;
}

GetStart::~GetStart() { QVDropPlace_(&place_); }

long GetStart::Finish(long code) noexcept {
  if (code == 0 || !held_) return code;
  // The codec may have answered a stop it met inside a token as a lost
  // link; what the device last answered tells.
  const long met = link_->deviceStack->last_read_failure;
  // Example: code 1 with last_read_failure 52 goes back and answers 52.
  const long stop = StopCode(code) ? code : StopCode(met) ? met : 0;
  if (stop == 0) return code;
  const long back = mark_.has_value()
                        ? QVSeek_(&link_->readState, link_->deviceStack, &link_->queueStack, &*mark_, 0)
                        : QVBackToPlace_(&place_, &link_->readState, &link_->queueStack);
  if (back != 0) return kLost;
  return stop;
}

bool WentBack(QVLink* link) noexcept {
  QVLinkLockGuard guard(link);
  return link->deviceStack != nullptr && link->deviceStack->yield_set != 0 && StopCode(link->error);
}

uint64_t PlacedBefore(const QVLink* link) noexcept { return qvs__size(link->deviceStack); }

void NoteStoppedPut(QVLink* link, uint64_t placedBefore, long code) noexcept {
  // Equal sizes mean the put placed nothing, so its stop can still be cleared and the put called
  // again.
  if (StopCode(code) && qvs__size(link->deviceStack) != placedBefore) link->deviceStack->stop_kept = 1;
}

}  // namespace qvcall
