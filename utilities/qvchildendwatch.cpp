#include "utilities/qvchildendwatch.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "utilities/platform/qvchildend.h"
#include "utilities/platform/qvfamilyend.h"
#include "utilities/platform/qvpoll.h"

namespace Quorvane {

namespace {

// The watches without a descriptor: only a reap of the library's own tells
// them for sure that their child has ended.
struct Listed {
  std::mutex lock;
  std::vector<std::pair<int, std::atomic<bool>*>> watches;
};

Listed& TheListed() {
  static Listed* listed = new Listed;  // never destroyed: a reap may come at exit
  return *listed;
}

}  // namespace

QVChildEndWatch::QVChildEndWatch(int child) noexcept : child_(child) {
  int err = 0;
  end_.reset(platform::OpenChildEndDescriptor(child, &err));
  goneAtStart_ = !end_.valid() && err == ESRCH;
  if (end_.valid() || goneAtStart_) return;
  try {
    Listed& listed = TheListed();
    std::lock_guard<std::mutex> hold(listed.lock);
    listed.watches.emplace_back(child_, &reaped_);
    listed_ = true;
  } catch (...) {
    // Unlisted, the watch asks after the id alone.
  }
}

QVChildEndWatch::~QVChildEndWatch() {
  if (!listed_) return;
  Listed& listed = TheListed();
  std::lock_guard<std::mutex> hold(listed.lock);
  std::erase_if(listed.watches, [this](const auto& entry) { return entry.second == &reaped_; });
}

void QVChildEndWatch::childReaped(int child) noexcept {
  Listed& listed = TheListed();
  std::lock_guard<std::mutex> hold(listed.lock);
  // A watch made before this reap of its id: its child has ended, whether it
  // was this one or an earlier holder of the id.
  for (auto& [id, reaped] : listed.watches) {
    if (id == child) reaped->store(true);
  }
}

bool QVChildEndWatch::endedQ() const noexcept {
  if (goneAtStart_ || reaped_.load()) return true;
  if (end_.valid()) {
    platform::QVDescriptorWait entry{end_.get(), 0, false, 0};
    return platform::WaitForDescriptors(&entry, 1, 0) > 0 && entry.readable;
  }
  // By id, looked at as a child of this process: one that is no child any
  // more was reaped, so it ended.
  return platform::LookAtChild(child_) != platform::ChildLook::running;
}

bool QVChildEndWatch::endWithin(long milliseconds) const noexcept {
  if (goneAtStart_ || reaped_.load()) return true;
  if (!end_.valid()) return endedQ();
  return platform::EndChildAndDescendants(end_.get(), child_, milliseconds);
}

}  // namespace Quorvane
