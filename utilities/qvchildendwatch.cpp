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
  // The group outlives its leader by the moments its members take to die;
  // what they leave behind is swept only once they have.
  for (;;) {
    const bool ended = endedQ() && !(group && platform::ProcessGroupRunsQ(child_));
    if (ended || std::chrono::steady_clock::now() >= deadline) return ended;
    if (end_.valid() && !endedQ()) {
      platform::QVDescriptorWait entry{end_.get(), 0, false, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      platform::WaitForDescriptors(&entry, 1, left.count() > 0 ? static_cast<long>(left.count()) : 0);
    } else {
      std::this_thread::sleep_for(kLookEvery);
    }
  }
}

}  // namespace Quorvane
