#include "utilities/qvchildendwatch.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "utilities/platform/qvchildend.h"
#include "utilities/platform/qvpoll.h"
#include "utilities/platform/qvprocessend.h"

namespace Quorvane {

namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(2);
constexpr auto kGroupLookEvery = std::chrono::microseconds(100);
constexpr auto kReaperGrace = std::chrono::milliseconds(5);

}  // namespace

QVChildEndWatch::QVChildEndWatch(int child) noexcept : child_(child), hold_(QVChildHolds::hold(child)) {
  int err = 0;
  end_.reset(platform::OpenChildEndDescriptor(child, &err));
  goneAtStart_ = !end_.valid() && err == ESRCH;
  // Reaped already (by no reaper of ours): its id may name anyone by now.
  if (goneAtStart_) QVChildHolds::release(hold_);
}

QVChildEndWatch::~QVChildEndWatch() { QVChildHolds::release(hold_); }

bool QVChildEndWatch::endedQ() const noexcept {
  if (goneAtStart_) return true;
  if (end_.valid()) {
    platform::QVDescriptorWait entry{end_.get(), 0, false, 0};
    return platform::WaitForDescriptors(&entry, 1, 0) > 0 && entry.readable;
  }
  // By id, looked at as a child of ours: one that is no child any more was
  // reaped, so it ended; a process that took its id since is no child either.
  return platform::LookAtChild(child_) != platform::ChildLook::running;
}

bool QVChildEndWatch::endWithin(long milliseconds) const noexcept {
  // Without the hold (a reaper collected the child, its group ended first,
  // or none could be taken) only the descriptor names the child for sure.
  const bool group = QVChildHolds::endGroup(hold_);
  if (!group) platform::KillChild(end_.get());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  const auto left = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now < deadline ? std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count() : 0;
  };
  while (!endedQ()) {
    if (left() == 0) return false;
    if (end_.valid()) {
      platform::QVDescriptorWait entry{end_.get(), 0, false, 0};
      platform::WaitForDescriptors(&entry, 1, static_cast<long>(left()));
    } else {
      std::this_thread::sleep_for(kLookEvery);
    }
  }
  if (!group) return true;
  // The rest of the group outlives the child by the moments its members take
  // to die, and what they leave behind is swept only once they have. The
  // child goes to its reaper now: the group's id stays its own while any
  // member is left, and only a signal that does nothing asks after it.
  QVChildHolds::letGo(child_);
  // Mostly the child was the group's only member: the group is gone once
  // its reaper has collected it. Members that ended and wait for a reaper
  // that may never come (an orphan's, in some containers) still count
  // there: after a grace, the group's members are looked at one by one.
  const auto grace = std::chrono::steady_clock::now() + kReaperGrace;
  while (!platform::GroupGoneQ(child_)) {
    const bool graceOver = std::chrono::steady_clock::now() >= grace;
    if (graceOver && !platform::ProcessGroupRunsQ(child_)) return true;
    if (left() == 0) return false;
    std::this_thread::sleep_for(graceOver ? kLookEvery : kGroupLookEvery);
  }
  return true;
}

}  // namespace Quorvane
