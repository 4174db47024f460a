#include "utilities/qvsignalarms.h"

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <mutex>
#include <set>

#include "utilities/platform/qvsignaldriven.h"
#include "utilities/qvsignalhandlermanager.h"

namespace Quorvane {

namespace {

// Numbers, not descriptors owned: a descriptor closed without its disarm
// keeps the dispatch in place, which costs the host nothing worse than before.
std::mutex& ArmsLock() {
  static std::mutex lock;
  return lock;
}
std::set<int>& Armed() {
  static std::set<int>* const armed = new std::set<int>;  // outlives every exit hook
  return *armed;
}
std::atomic<size_t> armedCount{0};

// The same numbers as bits, for the dispatch in signal context; a descriptor
// past them is taken for the host's.
constexpr int kMarkedWords = 1024;
std::atomic<uint64_t> marked[kMarkedWords];

void Mark(int fd, bool armed) {
  if (fd < 0 || fd >= kMarkedWords * 64) return;
  const uint64_t bit = uint64_t{1} << (fd % 64);
  if (armed) {
    marked[fd / 64].fetch_or(bit);
  } else {
    marked[fd / 64].fetch_and(~bit);
  }
}

// The manager is told after the count changed and outside this lock, so its
// own decision, taken under its lock, reads the count as it now is.
void Record(int fd, bool armed) {
  std::lock_guard<std::mutex> hold(ArmsLock());
  if (armed) {
    Armed().insert(fd);
  } else {
    Armed().erase(fd);
  }
  Mark(fd, armed);
  armedCount.store(Armed().size());
}

}  // namespace

bool QVArmForSignals(int fd) noexcept {
  try {
    Record(fd, true);
  } catch (...) {
    return false;
  }
  // The dispatch is in place before the first signal can come.
  QVSignalHandlerManager::signalArmsChanged();
  if (platform::ArmSignalDrivenInput(fd)) return true;
  const int saved = errno;
  QVDisarmForSignals(fd);
  errno = saved;
  return false;
}

bool QVDisarmForSignals(int fd) noexcept {
  const bool done = platform::DisarmSignalDrivenInput(fd);
  const int saved = errno;
  try {
    Record(fd, false);
  } catch (...) {
  }
  QVSignalHandlerManager::signalArmsChanged();
  errno = saved;
  return done;
}

bool QVSignalsArmedQ() noexcept { return armedCount.load() != 0; }

bool QVLibrarysSignalQ(const siginfo_t* info) noexcept {
  const int fd = platform::SignalDrivenInputSource(info);
  if (fd < 0 || fd >= kMarkedWords * 64) return false;
  return (marked[fd / 64].load() & (uint64_t{1} << (fd % 64))) != 0;
}

}  // namespace Quorvane
