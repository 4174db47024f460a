#include "utilities/qvchildreaper.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "utilities/platform/qvchildend.h"
#include "utilities/platform/qvpoll.h"
#include "utilities/qvchildendwatch.h"
#include "utilities/qvexception.h"
#include "utilities/qvthreadprimitives.h"

namespace Quorvane {

namespace {

struct Child {
  int pid;
  int descriptor;     // -1: the system gave none, so the child is looked at by id
  const void* owner;  // the keeper of the library's it was launched for; none once handed over
  bool keepEnd;       // how it ended is kept for endOf
  bool handed;        // the next settle waits for it
  QVChildReaper::End end;
};

using Children = std::vector<Child>;

// How often a child without a descriptor is looked at: only there does a
// wait poll.
constexpr long kSliceMicroseconds = 20000;

// Never destroyed: exit may come while the thread still waits.
struct State {
  std::mutex lock;
  std::condition_variable reaped;  // a round of the thread has reaped, or it has returned
  Children children;
  QVThread* thread = nullptr;
  bool threadReturned = false;  // it has ended and waits to be joined
  bool stopping = false;
  bool exiting = false;  // the exit hook has run: no thread starts again
  int wake[2] = {-1, -1};
  pid_t owner = 0;  // the process whose children and thread these are
};

State& Shared() {
  static State* state = [] {
    auto* made = new State;
    // A fork while another thread holds the lock would leave it held for
    // ever in the child.
    pthread_atfork([] { Shared().lock.lock(); }, [] { Shared().lock.unlock(); }, [] { Shared().lock.unlock(); });
    return made;
  }();
  return *state;
}

void CloseDescriptor(Child& child) {
  if (child.descriptor >= 0) close(child.descriptor);
  child.descriptor = -1;
}

void ForgetAll(Children& children) {
  for (Child& child : children) CloseDescriptor(child);
  children.clear();
}

// A forked child inherits the parent's list and thread pointer: they are the
// parent's children and the parent's thread, not this process's. Under the
// lock.
void LeaveWhatIsNotOurs(State& state) {
  const pid_t self = getpid();
  if (state.owner == self) return;
  if (state.owner != 0) {
    ForgetAll(state.children);
    state.thread = nullptr;  // no such thread here: never joined, never destroyed
    state.threadReturned = false;
    state.stopping = false;
    state.exiting = false;
    for (int& end : state.wake) {
      if (end >= 0) close(end);
      end = -1;
    }
  }
  state.owner = self;
}

// The latest record of the id: an earlier one is of a child that someone
// else reaped, whose id a later launch took. Under the lock.
Child* Find(State& state, int pid) {
  for (auto it = state.children.rbegin(); it != state.children.rend(); ++it) {
    if (it->pid == pid) return &*it;
  }
  return nullptr;
}

// Nobody asks after the child any more; handed, the next settle waits for it.
// Under the lock.
void LetGo(State& state, Child* child, bool handed) {
  if (child->end.ended) {
    std::erase_if(state.children, [child](const Child& c) { return &c == child; });
    return;
  }
  child->owner = nullptr;
  child->keepEnd = false;
  child->handed = child->handed || handed;
}

// Reaps the children that have ended; true when any was. Only the thread
// does it (and an ending process, the thread joined): it alone closes
// descriptors, so none that it waits on is closed under it. Under the lock.
bool ReapEnded(State& state) {
  bool any = false;
  std::erase_if(state.children, [&any](Child& child) {
    if (child.end.ended) return false;
    if (platform::ReapChildIfEnded(child.descriptor, child.pid, &child.end.killed, &child.end.value) ==
        platform::ChildEndState::running) {
      return false;
    }
    any = true;
    child.end.ended = true;
    QVChildEndWatch::childReaped(child.pid);
    CloseDescriptor(child);
    return !child.keepEnd;
  });
  return any;
}

bool AnyUnended(const State& state) {
  for (const Child& child : state.children) {
    if (!child.end.ended) return true;
  }
  return false;
}

bool AnyHanded(const State& state) {
  for (const Child& child : state.children) {
    if (child.handed) return true;
  }
  return false;
}

// Waits until one of the children may have ended or wakeFd is readable.
void AwaitAnEnd(const std::vector<int>& descriptors, bool someByIdOnly, int wakeFd) {
  std::vector<platform::QVDescriptorWait> entries;
  for (const int descriptor : descriptors) entries.push_back({descriptor, 0, false, 0});
  entries.push_back({wakeFd, 0, false, 0});
  platform::WaitForDescriptors(entries.data(), entries.size(), someByIdOnly ? kSliceMicroseconds : -1);
}

void Wake(const State& state) {
  if (state.wake[1] >= 0) (void)!write(state.wake[1], "w", 1);
}

void DrainWake(int fd) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

void ReaperThread() {
  QVThread::SetName("ChildReaper");
  State& state = Shared();
  std::unique_lock<std::mutex> hold(state.lock);
  for (;;) {
    if (ReapEnded(state)) state.reaped.notify_all();
    if (!AnyUnended(state) || state.stopping) {
      state.threadReturned = true;
      state.reaped.notify_all();
      return;
    }
    // Copies: the list may change meanwhile, but the descriptors stay open
    // until this thread itself reaps their children.
    std::vector<int> descriptors;
    bool someByIdOnly = false;
    for (const Child& child : state.children) {
      if (child.end.ended) continue;
      if (child.descriptor >= 0) {
        descriptors.push_back(child.descriptor);
      } else {
        someByIdOnly = true;
      }
    }
    const int wakeFd = state.wake[0];
    hold.unlock();
    AwaitAnEnd(descriptors, someByIdOnly, wakeFd);
    DrainWake(wakeFd);
    hold.lock();
  }
}

// A thread taken out of the state, joined and destroyed when this goes. Made
// before the lock is taken, so that it goes after the lock is let go: a
// returning thread may yet wait for a lock that a fork handler holds while
// it waits for the keeper's lock.
class Joiner {
 public:
  Joiner() = default;
  ~Joiner() {
    if (thread_ == nullptr) return;
    try {
      thread_->Join();
    } catch (const QVException&) {
    }
    delete thread_;
  }
  Joiner(const Joiner&) = delete;
  Joiner& operator=(const Joiner&) = delete;
  void take(QVThread* thread) { thread_ = thread; }

 private:
  QVThread* thread_ = nullptr;
};

// Exit must not meet the thread still running: it is stopped and joined, and
// none starts again. Children still running are left as they are.
void StopAtExit() {
  State& state = Shared();
  {
    Joiner stopped;
    std::lock_guard<std::mutex> hold(state.lock);
    LeaveWhatIsNotOurs(state);
    state.exiting = true;
    if (state.thread == nullptr) return;
    state.stopping = true;
    Wake(state);
    stopped.take(state.thread);
    state.thread = nullptr;
  }
  std::lock_guard<std::mutex> hold(state.lock);
  ForgetAll(state.children);
}

// The thread is joined as soon as it has returned: no process should end
// with it unjoined, and one that ends with _exit runs no exit hook. With no
// child left unended it has returned, for only it ends a child, and it lets
// go of the lock only in its wait, with a child to wait for, or on its
// return. Under the lock; the join comes once it is let go.
void JoinIfReturned(State& state, Joiner* joiner) {
  if (state.thread == nullptr || !state.threadReturned) return;
  joiner->take(state.thread);
  state.thread = nullptr;
}

// Has the thread wait for the children, starting it when none runs; false
// when it cannot start, or the process is ending. Under the lock.
bool EnsureThread(State& state, Joiner* joiner) {
  if (state.thread != nullptr && !state.threadReturned) {
    Wake(state);
    return true;
  }
  JoinIfReturned(state, joiner);
  if (state.exiting) return false;
  if (state.wake[0] < 0 && pipe2(state.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    state.wake[0] = state.wake[1] = -1;
    return false;
  }
  static bool hooked = false;  // under the lock; a forked child inherits the hook
  if (!hooked) {
    hooked = true;
    atexit(&StopAtExit);
  }
  state.threadReturned = false;
  state.stopping = false;
  try {
    state.thread = caught([] { ReaperThread(); });
  } catch (...) {
    state.thread = nullptr;
    return false;
  }
  return true;
}

}  // namespace

bool QVChildReaper::keep(int child, int descriptor, const void* owner, bool keepEnd) noexcept {
  if (child < 1 || descriptor < 0) return false;
  const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  try {
    State& state = Shared();
    Joiner returned;
    std::lock_guard<std::mutex> hold(state.lock);
    LeaveWhatIsNotOurs(state);
    // A record of the id is of a child that someone else reaped: nobody asks
    // after it any more.
    if (Child* earlier = Find(state, child)) LetGo(state, earlier, false);
    state.children.push_back(Child{child, copy, owner, keepEnd, false, End{}});
    if (EnsureThread(state, &returned)) return true;
    state.children.pop_back();
  } catch (...) {
  }
  close(copy);
  return false;
}

bool QVChildReaper::endOf(int child, End* end) noexcept {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.lock);
  LeaveWhatIsNotOurs(state);
  const Child* kept = Find(state, child);
  if (kept == nullptr) return false;
  *end = kept->end;
  return true;
}

void QVChildReaper::forget(int child) noexcept {
  State& state = Shared();
  Joiner returned;
  std::lock_guard<std::mutex> hold(state.lock);
  LeaveWhatIsNotOurs(state);
  if (Child* kept = Find(state, child)) LetGo(state, kept, false);
  JoinIfReturned(state, &returned);
}

void QVChildReaper::handOverAll(const void* owner) noexcept {
  if (owner == nullptr) return;
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.lock);
  LeaveWhatIsNotOurs(state);
  std::erase_if(state.children, [owner](const Child& child) { return child.owner == owner && child.end.ended; });
  for (Child& child : state.children) {
    if (child.owner == owner) LetGo(state, &child, true);
  }
}

void QVChildReaper::handOver(int child) noexcept {
  if (child < 1) return;
  State& state = Shared();
  {
    std::lock_guard<std::mutex> hold(state.lock);
    LeaveWhatIsNotOurs(state);
    if (Child* kept = Find(state, child)) {
      LetGo(state, kept, true);
      return;
    }
  }
  int err = 0;
  const int descriptor = platform::OpenChildEndDescriptor(child, &err);
  if (descriptor < 0 && err == ESRCH) return;
  try {
    Joiner returned;
    std::lock_guard<std::mutex> hold(state.lock);
    LeaveWhatIsNotOurs(state);
    state.children.push_back(Child{child, descriptor, nullptr, false, true, End{}});
    // A thread that cannot start now is tried again by the next settle.
    EnsureThread(state, &returned);
    return;
  } catch (...) {
  }
  if (descriptor >= 0) close(descriptor);
}

void QVChildReaper::settle(std::chrono::milliseconds bound) noexcept {
  try {
    State& state = Shared();
    Joiner returned;
    Joiner returnedSince;  // a thread the wait below saw start and return
    std::unique_lock<std::mutex> hold(state.lock);
    LeaveWhatIsNotOurs(state);
    if (AnyHanded(state) && (!AnyUnended(state) || EnsureThread(state, &returned))) {
      state.reaped.wait_for(hold, bound, [&state] { return !AnyHanded(state); });
      for (Child& child : state.children) child.handed = false;
    }
    // A thread left with no child to wait for returns at once: it is joined
    // here, not left to a later call or to the exit hook, which a program
    // that ends by _exit never runs.
    if (state.thread != nullptr && !state.threadReturned && !AnyUnended(state)) {
      Wake(state);
      state.reaped.wait_for(hold, bound, [&state] { return state.threadReturned; });
    }
    JoinIfReturned(state, &returnedSince);
  } catch (...) {
  }
}

}  // namespace Quorvane
